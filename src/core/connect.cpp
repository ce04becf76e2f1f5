#include "core/connect.h"

#include "core/service_request.h"
#include "core/supervisor.h"
#include "core/tunnel_config.h"

namespace nivro {

using nlohmann::json;

json connect_tunnel(const CoreConfig& config, AppState& state, const ConnectArgs& args) {
    auto fetched = fetch_tunnel_config(config.service, args);
    if (!fetched.accepted) return std::move(fetched.value);

    auto program_dir = absolute_folder(config.program_dir);
    auto config_path = write_tunnel_config(program_dir, fetched.value);
    if (!config_path) return config_write_failed_result();

    stop_tunnel(state, program_dir, config.engine_image);
    if (auto error = start_tunnel(state, program_dir, config.engine_image, *config_path)) {
        return json{{"ok", false}, {"error", "tunnel_start_failed: " + error->text()}};
    }

    json report = request_service(config.service, "POST", "/connect", json{{"route", args.route}});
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
