#pragma once

#include <nlohmann/json.hpp>

#include "core/app_state.h"
#include "core/command_surface.h"
#include "core/core_commands.h"

namespace nivro {

// Fetches and writes the configuration for the selection, then replaces the running
// engine and reports the connection. A refused or unwritable configuration leaves any
// running engine alone; a failed start, or an engine that ends at once, leaves none.
nlohmann::json connect_tunnel(const CoreConfig& config, AppState& state, const ConnectArgs& args);

// Stops the engine and any stray one; always {"ok":true}. The service is not told.
nlohmann::json disconnect_tunnel(const CoreConfig& config, AppState& state);

}  // namespace nivro
