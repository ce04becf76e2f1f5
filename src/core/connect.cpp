#include "core/connect.h"

#include "core/engine_rights.h"
#include "core/kill_switch.h"
#include "core/service_request.h"
#include "core/supervisor.h"
#include "core/tunnel_config.h"
#include "core/tunnel_launch.h"
#include "platform/engine_rights.h"

namespace nivro {

using nlohmann::json;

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
    TunnelLaunch launch;
    launch.program_dir = program_dir;
    launch.engine_image = config.engine_image;
    launch.config = std::move(fetched.value);
    launch.route = args.route;
    launch.kill_switch = args.killswitch;
    if (auto failure = launch_tunnel(state, launch)) return std::move(*failure);

    json report = request_service(config.service, "POST", "/connect", json{{"route", args.route}});
    // The engine's settling overlaps the report, before success is claimed.
    if (auto failure = settle_launch(state, launch)) return std::move(*failure);
    const json route = member_or(report, "route", args.route);
    if (route.is_string()) set_tunnel_route(state, launch.generation, route.get<std::string>());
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
