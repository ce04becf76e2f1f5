#include "core/connect.h"

#include <chrono>

#include "core/service_request.h"
#include "core/supervisor.h"
#include "core/tunnel_config.h"

namespace nivro {

using nlohmann::json;

namespace {
constexpr std::chrono::milliseconds engine_settle_time{500};
}  // namespace

json connect_tunnel(const CoreConfig& config, AppState& state, const ConnectArgs& args) {
    auto fetched = fetch_tunnel_config(config.service, args);
    if (!fetched.accepted) return std::move(fetched.value);

    auto program_dir = absolute_folder(config.program_dir);
    auto config_path = write_tunnel_config(program_dir, fetched.value);
    if (!config_path) return config_write_failed_result();

    stop_tunnel(state, program_dir, config.engine_image);
    const auto started_at = std::chrono::steady_clock::now();
    EngineRole role;
    if (args.killswitch) role.kill_switch_from = fetched.value;
    if (auto error = start_tunnel(state, program_dir, config.engine_image, *config_path,
                                  std::move(role))) {
        return json{{"ok", false}, {"error", "tunnel_start_failed: " + error->text()}};
    }
    const auto generation = tunnel_generation(state);

    json report = request_service(config.service, "POST", "/connect", json{{"route", args.route}});
    // An engine that refuses its configuration ends within moments of its start: it is
    // given that long, overlapped with the report, before success is claimed.
    if (auto reason = settle_tunnel(state, generation, started_at + engine_settle_time)) {
        // What it may have left behind (a detached successor) goes too.
        stop_tunnel(state, program_dir, config.engine_image);
        return json{{"ok", false}, {"error", "tunnel_exited: " + *reason}};
    }
    return json{{"ok", true},
                {"tunnel", true},
                {"route", member_or(report, "route", args.route)},
                {"ping", member_or(report, "ping", 0)},
                {"was", member_or(report, "was", 0)}};
}

json disconnect_tunnel(const CoreConfig& config, AppState& state) {
    stop_tunnel(state, config.program_dir, config.engine_image);
    return json{{"ok", true}};
}

}  // namespace nivro
