#pragma once

#include <filesystem>
#include <string>

namespace nivro::platform {

// The current user's launch-at-login entry named `name` that starts `executable`
// without arguments: the Run value on Windows, an XDG autostart entry elsewhere
// (`config_base`/autostart/<name>.desktop). Returns whether the change took effect.
bool set_launch_at_login(bool on, const std::string& name, const std::filesystem::path& executable,
                         const std::filesystem::path& config_base);

}  // namespace nivro::platform
