#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace nivro::tunnel_service {

inline constexpr const wchar_t* service_name = L"NIVROTunnel";
inline constexpr const wchar_t* service_display_name = L"NIVRO Tunnel";
inline constexpr const wchar_t* engine_file_name = L"sing-box.exe";

// Creates the service `name` to run `command_line` (or brings an existing one to these
// settings): LocalSystem, its own process, automatic start after the others (delayed),
// restarted by the service manager when it fails, startable and queryable by interactive
// users; then starts it, or restarts it when it ran, and waits until it runs. Why not,
// or nothing.
std::optional<std::string> install_service(const std::wstring& name,
                                           const std::wstring& command_line);

// Stops and deletes the service `name` (none is success), then ends every engine run from
// `program_dir`. Why not, or nothing.
std::optional<std::string> uninstall_service(const std::wstring& name,
                                             const std::filesystem::path& program_dir);

}  // namespace nivro::tunnel_service
