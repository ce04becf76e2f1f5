#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "core/app_state.h"
#include "core/engine_api.h"

namespace nivro {

// One engine started on a finished configuration: what NIVRO's own connect and the
// Windows tunnel service both do once they hold a configuration they may run.
struct TunnelLaunch {
    std::filesystem::path program_dir;  // absolute
    std::string engine_image;
    nlohmann::json config;
    std::string route;
    bool kill_switch = false;
    // Set by launch_tunnel.
    std::optional<EngineApi> api;  // the web API the engine serves, when one could be set up
    bool replacing = false;
    std::uint64_t generation = 0;
    std::chrono::steady_clock::time_point started_at;
};

// Writes the configuration as the tunnel file, with the engine's web API set up in it (and
// nothing else of "experimental"), ends what runs and starts the engine on it. Nothing when it runs; else the failed result, after the block took over when the
// kill-switch guarded a running tunnel.
std::optional<nlohmann::json> launch_tunnel(AppState& state, TunnelLaunch& launch);

// Gives the launched engine until it says it is up, or half a second after its start, to
// end. Nothing when it stays; else the failed result, as launch_tunnel's.
std::optional<nlohmann::json> settle_launch(AppState& state, const TunnelLaunch& launch);

}  // namespace nivro
