#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "core/core_commands.h"

namespace nivro {

// The start-minimized flag file inside the application data folder, which is created on
// the way (failures ignored). Nothing when there is no data base.
std::optional<std::filesystem::path> start_minimized_path(const std::optional<std::filesystem::path>& data_base,
                                                          const std::string& app_id);

// Whether the start-minimized flag is set: something of any kind exists at the flag path.
bool start_minimized_flag(const std::optional<std::filesystem::path>& data_base, const std::string& app_id);

// Writes the single byte "1", or deletes the flag (read-only too). Whether the flag is now
// as asked: without a data base none can be written, and none is there to delete.
bool set_start_minimized_command(const CoreConfig& config, bool on);

// Adds or removes the launch-at-login entry; whether the change took effect.
bool set_autostart_command(const CoreConfig& config, bool on);

}  // namespace nivro
