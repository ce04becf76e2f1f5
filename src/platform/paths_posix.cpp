/*
 * Finds the program's folder through the /proc/self/exe link and the settings base from
 * environment variables; failures come back as an empty result or ".", not as exceptions.
 */
#include <unistd.h>

#include <cstdlib>
#include <system_error>

#include "platform/paths.h"

namespace nivro::platform {

std::optional<std::filesystem::path> executable_path() {
    std::error_code ec;
    auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec || path.empty()) return std::nullopt;
    return path;
}

std::filesystem::path program_folder() {
    auto exe = executable_path();
    if (!exe || !exe->has_parent_path()) return ".";
    return exe->parent_path();
}

std::optional<std::filesystem::path> app_data_base() {
    // A relative or empty value is passed over: "conf" with HOME=/home/u gives /home/u/.config.
    if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && *xdg == '/') return xdg;
    if (const char* home = std::getenv("HOME"); home && *home) {
        return std::filesystem::path(home) / ".config";
    }
    return std::nullopt;
}

}  // namespace nivro::platform
