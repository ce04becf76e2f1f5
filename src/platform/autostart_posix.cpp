#include <fstream>
#include <optional>
#include <string>
#include <system_error>

#include <unistd.h>

#include "platform/autostart.h"

namespace nivro::platform {

namespace {

// The Exec value for one program without arguments: the path always quoted, with the
// quoting of the Exec key first and then the escaping of a desktop-entry string value.
std::optional<std::string> exec_value(const std::string& program) {
    std::string quoted = "\"";
    for (char c : program) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return std::nullopt;
        if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
        if (c == '%') quoted += '%';
        quoted += c;
    }
    quoted += '"';
    std::string value;
    for (char c : quoted) {
        if (c == '\\') value += '\\';
        value += c;
    }
    return value;
}

}  // namespace

bool set_launch_at_login(bool on, const std::string& name, const std::filesystem::path& executable,
                         const std::filesystem::path& config_base) {
    if (config_base.empty() || name.empty() || name.find('/') != std::string::npos) return false;
    const std::filesystem::path folder = config_base / "autostart";
    const std::filesystem::path entry = folder / (name + ".desktop");
    std::error_code ec;
    if (!on) {
        std::filesystem::remove(entry, ec);
        return !ec;
    }
    if (executable.empty()) return false;
    auto exec = exec_value(executable.string());
    if (!exec) return false;
    std::filesystem::create_directories(folder, ec);
    if (ec) return false;

    // Written beside the entry and renamed over it, so a session starting up never reads half a file.
    const std::filesystem::path partial = folder / ("." + name + ".desktop." + std::to_string(getpid()));
    {
        std::ofstream out(partial, std::ios::binary | std::ios::trunc);
        out << "[Desktop Entry]\n"
            << "Type=Application\n"
            << "Name=" << name << "\n"
            << "Exec=" << *exec << "\n"
            << "Terminal=false\n"
            << "X-GNOME-Autostart-enabled=true\n";
        out.close();
        if (!out) {
            std::filesystem::remove(partial, ec);
            return false;
        }
    }
    std::filesystem::rename(partial, entry, ec);
    if (ec) {
        std::error_code ignored;
        std::filesystem::remove(partial, ignored);
        return false;
    }
    return true;
}

}  // namespace nivro::platform
