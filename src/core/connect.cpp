#include "core/connect.h"

#include <chrono>

#include "core/engine_rights.h"
#include "core/kill_switch.h"
#include "core/service_request.h"
#include "core/supervisor.h"
#include "core/tunnel_config.h"
#include "platform/engine_rights.h"

namespace nivro {

using nlohmann::json;

namespace {
constexpr std::chrono::milliseconds engine_settle_time{500};
}  // namespace

json connect_tunnel(const CoreConfig& config, AppState& state, const ConnectArgs& args) {
    auto fetched = fetch_tunnel_config(config.service, args);
    if (!fetched.accepted) return std::move(fetched.value);

    auto program_dir = absolute_folder(config.program_dir);
    // An engine without the rights its configuration needs would end at once: the running
    // tunnel and its file stay as they are, and the user learns what is missing.
    if (config_needs_rights(fetched.value) &&
        !platform::engine_has_network_rights(program_dir / config.engine_image)) {
        return tunnel_needs_rights_result();
    }
    auto config_path = write_tunnel_config(program_dir, fetched.value);
    if (!config_path) return config_write_failed_result();

    const bool replacing = tunnel_generation(state) != 0;
    stop_tunnel(state, program_dir, config.engine_image);
    // A move or reconnect with the kill-switch on had the traffic guarded: when the new
    // engine fails, the block takes over on the new configuration's inbounds.
    const auto failed = [&](json result) {
        if (!args.killswitch || !replacing) return result;
        if (auto why = start_block(state, fetched.value, args.route, program_dir, config.engine_image)) {
            result["killswitch_failed"] = *why;
        } else {
            result["blocked"] = true;
        }
        return result;
    };
    const auto started_at = std::chrono::steady_clock::now();
    EngineRole role;
    if (args.killswitch) role.kill_switch_from = fetched.value;
    role.config = fetched.value;
    role.route = args.route;
    if (auto error = start_tunnel(state, program_dir, config.engine_image, *config_path,
                                  std::move(role))) {
        return failed(json{{"ok", false}, {"error", "tunnel_start_failed: " + error->text()}});
    }
    const auto generation = tunnel_generation(state);

    json report = request_service(config.service, "POST", "/connect", json{{"route", args.route}});
    // An engine that refuses its configuration ends within moments of its start: it is
    // given until it says it is up, or that long, overlapped with the report, before
    // success is claimed.
    if (auto reason = settle_tunnel(state, generation, started_at + engine_settle_time)) {
        // What it may have left behind (a detached successor) goes too.
        stop_tunnel(state, program_dir, config.engine_image);
        return failed(json{{"ok", false}, {"error", "tunnel_exited: " + *reason}});
    }
    const json route = member_or(report, "route", args.route);
    if (route.is_string()) set_tunnel_route(state, generation, route.get<std::string>());
    return json{{"ok", true},
                {"tunnel", true},
                {"route", route},
                {"ping", member_or(report, "ping", 0)},
                {"was", member_or(report, "was", 0)}};
}

json disconnect_tunnel(const CoreConfig& config, AppState& state) {
    stop_tunnel(state, config.program_dir, config.engine_image);
    return json{{"ok", true}};
}

namespace {
const char* kind_text(TunnelState::Kind kind) {
    switch (kind) {
        case TunnelState::Kind::connected: return "connected";
        case TunnelState::Kind::blocked: return "blocked";
        case TunnelState::Kind::none: break;
    }
    return "none";
}
}  // namespace

json get_tunnel_state(AppState& state) {
    const auto now = tunnel_state(state);
    if (now.kind == TunnelState::Kind::none)
        return json{{"ok", true}, {"tunnel", "none"}, {"route", nullptr}, {"since", nullptr}, {"killswitch", false}};
    return json{{"ok", true},
                {"tunnel", kind_text(now.kind)},
                {"route", now.route},
                {"since", now.since_ms},
                {"killswitch", now.kill_switch}};
}

json set_killswitch_command(const CoreConfig& config, AppState& state, bool on) {
    set_tunnel_kill_switch(state, on, absolute_folder(config.program_dir), config.engine_image);
    return json{{"ok", true}, {"tunnel", kind_text(tunnel_state(state).kind)}};
}

}  // namespace nivro
