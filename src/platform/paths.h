#pragma once

#include <filesystem>
#include <optional>

namespace nivro::platform {

// Full path of the running executable, if the system can tell it.
std::optional<std::filesystem::path> executable_path();

// The folder of the running executable; "." when it cannot be had.
std::filesystem::path program_folder();

// The per-user application data base: APPDATA on Windows; XDG_CONFIG_HOME, else
// ~/.config, elsewhere. Nothing when the environment does not name one.
std::optional<std::filesystem::path> app_data_base();

}  // namespace nivro::platform
