/*
 * Fills a CoreConfig from build-time values and the running process, and binds each command body
 * to the function that does its work. The bodies hold references, so they read the configuration
 * as it is when a command runs, not as it was when they were made.
 */
#include "core/core_commands.h"

#include "build_config.h"
#include "core/connect.h"
#include "core/engine_rights.h"
#include "core/running_command.h"
#include "core/settings_store.h"
#include "platform/paths.h"

namespace nivro {

// Leaves tunnel_service null; unless the caller sets it, a connect goes straight to NIVRO's own
// engine.
CoreConfig default_core_config() {
    CoreConfig config;
    config.service.base_url = build::service_base_url;
    // Looks at the first character, so an empty text leaves extra_ca as it was constructed.
    if (*build::service_extra_ca) config.service.extra_ca = build::service_extra_ca;
    config.program_dir = platform::program_folder();
    config.engine_image = build::engine_image;
    config.data_base = platform::app_data_base();
    config.app_id = build::app_id;
    config.product_name = build::product_name;
    // An unknown path becomes an empty one instead of stopping start-up.
    config.executable = platform::executable_path().value_or(std::filesystem::path());
    return config;
}

CommandBodies make_command_bodies(const CoreConfig& config, AppState& state) {
    CommandBodies bodies;
    bodies.get_routes = [&config] { return request_service(config.service, "GET", "/routes"); };
    bodies.connect = [&config, &state](const ConnectArgs& args) { return connect_tunnel(config, state, args); };
    bodies.disconnect = [&config, &state] { return disconnect_tunnel(config, state); };
    bodies.set_autostart = [&config](bool on) { return set_autostart_command(config, on); };
    bodies.set_start_minimized = [&config](bool on) { return set_start_minimized_command(config, on); };
    bodies.get_running = [](const std::vector<std::string>& procs) { return get_running_command(procs); };
    bodies.grant_engine_rights = [&config] { return grant_engine_rights_command(config); };
    bodies.get_state = [&config, &state] { return get_tunnel_state(config, state); };
    bodies.set_killswitch = [&config, &state](bool on) { return set_killswitch_command(config, state, on); };
    return bodies;
}

}  // namespace nivro
