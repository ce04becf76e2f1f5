#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "core/app_state.h"
#include "core/engine_api.h"

namespace nivro {

// How long a busy machine may take to bring the engine up: its start fails after that.
inline constexpr std::chrono::milliseconds engine_start_limit{10000};

// Whether the engine, run on `config`, writes its "sing-box started" line where NIVRO reads
// it: its log is not disabled, goes to the standard streams and lets INFO through.
bool config_shows_started_line(const nlohmann::json& config);

// One engine started on a finished configuration: what NIVRO's own connect and the
// Windows tunnel service both do once they hold a configuration they may run.
struct TunnelLaunch {
    std::filesystem::path program_dir;  // absolute
    std::string engine_image;
    nlohmann::json config;
    std::string route;
    bool kill_switch = false;
    std::chrono::milliseconds start_limit = engine_start_limit;
    // Set from another thread to give up a start that is still waiting (the program ends).
    const std::atomic<bool>* cancel = nullptr;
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

// Waits until the launched engine is up: until it says so, when its configuration lets that
// line through, else until its web API answers after a short settle. An engine that ends
// first, or is not up within `start_limit`, fails the start ("tunnel_exited: " and why, or
// "tunnel_start_failed: " and the limit) and leaves nothing running. Nothing when it is up;
// else the failed result, as launch_tunnel's.
std::optional<nlohmann::json> settle_launch(AppState& state, const TunnelLaunch& launch);

}  // namespace nivro
