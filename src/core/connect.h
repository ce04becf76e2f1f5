#pragma once

#include <nlohmann/json.hpp>

#include "core/app_state.h"
#include "core/command_surface.h"
#include "core/core_commands.h"

namespace nivro {

// Fetches and writes the configuration for the selection, then replaces the running
// engine and reports the connection. A refused or unwritable configuration, or an engine
// that is missing or too old, leaves any running engine alone; a failed start, or an
// engine that ends at once, leaves none.
nlohmann::json connect_tunnel(const CoreConfig& config, AppState& state, const ConnectArgs& args);

// Stops the engine and any stray one, and the tunnel service's tunnel; always {"ok":true}.
// The Service API is not told.
nlohmann::json disconnect_tunnel(const CoreConfig& config, AppState& state);

// What runs now: {"ok":true,"tunnel":"none"|"connected"|"blocked","route","since","killswitch"},
// "since" the engine's start in milliseconds since the epoch; route and since null for none;
// "engine" the engine a connect would run, as engine_report tells it.
nlohmann::json get_tunnel_state(const CoreConfig& config, AppState& state);

// The kill-switch of the running engine, switched at once; a block switched off ends.
// {"ok":true,"tunnel":…} as it is afterwards.
nlohmann::json set_killswitch_command(const CoreConfig& config, AppState& state, bool on);

}  // namespace nivro
