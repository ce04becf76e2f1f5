#include "core/tunnel_launch.h"

#include "core/kill_switch.h"
#include "core/supervisor.h"
#include "core/tunnel_config.h"

namespace nivro {

using nlohmann::json;

namespace {
constexpr std::chrono::milliseconds engine_settle_time{500};

// A move or reconnect with the kill-switch on had the traffic guarded: when the new engine
// fails, the block takes over on the new configuration's inbounds.
json failed(AppState& state, const TunnelLaunch& launch, json result) {
    if (!launch.kill_switch || !launch.replacing) return result;
    if (auto why = start_block(state, launch.config, launch.route, launch.program_dir, launch.engine_image)) {
        result["killswitch_failed"] = *why;
    } else {
        result["blocked"] = true;
    }
    return result;
}
}  // namespace

std::optional<json> launch_tunnel(AppState& state, TunnelLaunch& launch) {
    launch.api = new_engine_api(launch.config);
    auto config_path = write_tunnel_config(launch.program_dir, launch.api ? with_engine_api(launch.config, *launch.api)
                                                                          : without_experimental(launch.config));
    if (!config_path) return config_write_failed_result();

    launch.replacing = tunnel_generation(state) != 0;
    stop_tunnel(state, launch.program_dir, launch.engine_image);
    launch.started_at = std::chrono::steady_clock::now();
    EngineRole role;
    if (launch.kill_switch) role.kill_switch_from = launch.config;
    role.config = launch.config;
    role.route = launch.route;
    role.api = launch.api;
    if (auto error = start_tunnel(state, launch.program_dir, launch.engine_image, *config_path, std::move(role))) {
        return failed(state, launch, json{{"ok", false}, {"error", "tunnel_start_failed: " + error->text()}});
    }
    launch.generation = tunnel_generation(state);
    return std::nullopt;
}

std::optional<json> settle_launch(AppState& state, const TunnelLaunch& launch) {
    // An engine that refuses its configuration ends within moments of its start.
    auto reason = settle_tunnel(state, launch.generation, launch.started_at + engine_settle_time);
    if (!reason) return std::nullopt;
    // What it may have left behind (a detached successor) goes too.
    stop_tunnel(state, launch.program_dir, launch.engine_image);
    return failed(state, launch, json{{"ok", false}, {"error", "tunnel_exited: " + *reason}});
}

}  // namespace nivro
