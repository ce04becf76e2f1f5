#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "core/app_state.h"
#include "platform/process.h"

namespace nivro {

// Starts `engine_image` from the program folder as "run -c <config_path>", working
// folder the program folder, and puts the child into the slot. The slot is left
// untouched when the process cannot be created.
std::optional<platform::SystemError> start_tunnel(AppState& state,
                                                  const std::filesystem::path& program_dir,
                                                  const std::string& engine_image,
                                                  const std::filesystem::path& config_path);

// Ends and reaps the held engine, if any, then every process of the current user that
// runs `engine_image` from `program_dir`, so an engine left by an earlier run cannot
// survive. An engine of that name run from anywhere else is not ours and is left alone.
// Never fails.
void stop_tunnel(AppState& state, const std::filesystem::path& program_dir,
                 const std::string& engine_image);

}  // namespace nivro
