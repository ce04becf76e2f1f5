#include "core/settings_store.h"

#include <fstream>
#include <system_error>

#include "platform/autostart.h"

namespace nivro {

std::optional<std::filesystem::path> start_minimized_path(const std::optional<std::filesystem::path>& data_base,
                                                          const std::string& app_id) {
    if (!data_base || data_base->empty()) return std::nullopt;
    std::filesystem::path folder = *data_base / app_id;
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    return folder / "start_minimized";
}

namespace {

bool something_at(const std::filesystem::path& path) {
    std::error_code ec;
    // symlink_status: a dangling link the user left there still counts as "something exists".
    return std::filesystem::exists(std::filesystem::symlink_status(path, ec)) && !ec;
}

}  // namespace

bool start_minimized_flag(const std::optional<std::filesystem::path>& data_base, const std::string& app_id) {
    auto path = start_minimized_path(data_base, app_id);
    return path && something_at(*path);
}

bool set_start_minimized_command(const CoreConfig& config, bool on) {
    auto path = start_minimized_path(config.data_base, config.app_id);
    if (!path) return !on;
    if (on) {
        std::ofstream out(*path, std::ios::binary | std::ios::trunc);
        out << '1';
        out.close();
        return !out.fail();
    }
    std::error_code ec;
    if (std::filesystem::remove(*path, ec) || !ec) return true;
    // A read-only file refuses deletion on Windows; give it the write bit and try once more.
    std::filesystem::permissions(*path, std::filesystem::perms::owner_write, std::filesystem::perm_options::add, ec);
    std::filesystem::remove(*path, ec);
    // Judged as start-up reads the flag: a path below a file, say, holds none.
    return !something_at(*path);
}

bool set_autostart_command(const CoreConfig& config, bool on) {
    return platform::set_launch_at_login(on, config.product_name, config.executable,
                                         config.data_base.value_or(std::filesystem::path()));
}

}  // namespace nivro
