#include "core/connect.h"

#include "core/engine_api.h"
#include "core/engine_readings.h"
#include "core/engine_rights.h"
#include "core/engine_version.h"
#include "core/kill_switch.h"
#include "core/service_request.h"
#include "core/supervisor.h"
#include "core/tunnel_config.h"
#include "core/tunnel_launch.h"
#include "platform/network_rights.h"

namespace nivro {

using nlohmann::json;

namespace {
// The tunnel service's answer as a command result: its protocol version dropped, and the
// engine API an older service still hands over, which is never used nor shown.
json service_result(json answer) {
    if (answer.is_object()) {
        answer.erase("version");
        answer.erase("api");
    }
    return answer;
}

// Whether the service runs a tunnel for us, as its answer says, for the figures.
json note_service_tunnel(AppState& state, json answer, bool fresh = false) {
    const auto tunnel = answer.is_object() ? answer.find("tunnel") : answer.end();
    set_service_tunnel(state, tunnel != answer.end() && *tunnel == "connected", fresh);
    return answer;
}

// What the tunnel service runs, when one answers.
std::optional<json> service_state(const CoreConfig& config, AppState& state) {
    if (!config.tunnel_service) return std::nullopt;
    auto answer = config.tunnel_service->request(json{{"request", "status"}});
    if (!answer || !answer->is_object() || !answer->contains("tunnel")) return std::nullopt;
    return note_service_tunnel(state, service_result(std::move(*answer)));
}

bool runs_something(const json& state) {
    const auto tunnel = state.find("tunnel");
    return tunnel != state.end() && tunnel->is_string() && *tunnel != "none";
}

// The connect through the tunnel service, which runs the engine with the rights a tunnel
// needs; nothing when no service answered, and the engine is to be NIVRO's own.
std::optional<json> connect_through_service(const CoreConfig& config, AppState& state, const ConnectArgs& args,
                                            const json& tunnel_config) {
    if (!config.tunnel_service) return std::nullopt;
    // The service runs the delay tests itself, to the Service API's host as NIVRO's own do.
    auto answer = config.tunnel_service->request(json{{"request", "start"},
                                                      {"config", without_experimental(tunnel_config)},
                                                      {"killswitch", args.killswitch},
                                                      {"route", args.route},
                                                      {"delay_url", delay_test_url(config.service.base_url)}});
    if (!answer) {
        set_service_tunnel(state, false);
        return std::nullopt;
    }
    auto result = note_service_tunnel(state, service_result(std::move(*answer)), true);
    const bool succeeded = result.is_object() && result.contains("ok") && result["ok"] == true;
    if (!succeeded) {
        if (!result.is_object() || !result.contains("error")) return json{{"ok", false}, {"error", "tunnel_service_failed"}};
        return result;
    }
    // An engine of NIVRO's own from before the service answered would run beside it.
    stop_tunnel(state, absolute_folder(config.program_dir), config.engine_image);
    json report = request_service(config.service, "POST", "/connect", json{{"route", args.route}});
    return json{{"ok", true},
                {"tunnel", true},
                {"route", member_or(report, "route", args.route)},
                {"ping", member_or(report, "ping", 0)},
                {"was", member_or(report, "was", 0)}};
}
}  // namespace

json connect_tunnel(const CoreConfig& config, AppState& state, const ConnectArgs& args) {
    auto fetched = fetch_tunnel_config(config.service, args);
    if (!fetched.accepted) return std::move(fetched.value);
    if (auto through_service = connect_through_service(config, state, args, fetched.value)) {
        return std::move(*through_service);
    }

    auto program_dir = absolute_folder(config.program_dir);
    // An engine that is missing or cannot take the configuration is not started: what runs
    // stays as it is, and the user learns what is wrong instead of the system's error.
    if (auto failure = engine_check_failure(check_engine(program_dir / config.engine_image))) {
        return std::move(*failure);
    }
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
    launch.cancel = config.service.cancel;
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
    if (config.tunnel_service) {
        config.tunnel_service->request(json{{"request", "stop"}});
        set_service_tunnel(state, false);
    }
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

json get_tunnel_state(const CoreConfig& config, AppState& state) {
    std::optional<json> from_service;
    // The service's tunnel outlives a NIVRO that crashed: a new one learns of it here.
    if (tunnel_generation(state) == 0) from_service = service_state(config, state);
    json answer;
    const auto now = tunnel_state(state);
    if (from_service && runs_something(*from_service)) {
        answer = *from_service;
    } else if (now.kind == TunnelState::Kind::none) {
        answer = json{{"ok", true},
                      {"tunnel", "none"},
                      {"route", nullptr},
                      {"since", nullptr},
                      {"killswitch", false}};
    } else {
        answer = json{{"ok", true},
                      {"tunnel", kind_text(now.kind)},
                      {"route", now.route},
                      {"since", now.since_ms},
                      {"killswitch", now.kill_switch}};
    }
    // The engine that a connect would run: the service's own while one answers.
    if (from_service && from_service->contains("engine") && tunnel_generation(state) == 0) {
        answer["engine"] = (*from_service)["engine"];
    } else {
        answer["engine"] =
            engine_report(check_engine(absolute_folder(config.program_dir) / config.engine_image));
    }
    return answer;
}

json set_killswitch_command(const CoreConfig& config, AppState& state, bool on) {
    // Without an engine of NIVRO's own, the service's tunnel (if any) is the one to switch;
    // its answer says what runs afterwards, so no status is asked first.
    if (tunnel_generation(state) == 0 && config.tunnel_service) {
        auto answer = config.tunnel_service->request(json{{"request", "killswitch"}, {"on", on}});
        if (answer && answer->is_object() && answer->contains("tunnel")) {
            if ((*answer)["tunnel"] != "connected") set_service_tunnel(state, false);
            return service_result(std::move(*answer));
        }
    }
    set_tunnel_kill_switch(state, on, absolute_folder(config.program_dir), config.engine_image);
    return json{{"ok", true}, {"tunnel", kind_text(tunnel_state(state).kind)}};
}

}  // namespace nivro
