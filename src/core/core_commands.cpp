#include "core/core_commands.h"

#include "build_config.h"
#include "platform/paths.h"

namespace nivro {

CoreConfig default_core_config() {
    CoreConfig config;
    config.service.base_url = build::service_base_url;
    if (*build::service_extra_ca) config.service.extra_ca = build::service_extra_ca;
    config.program_dir = platform::program_folder();
    config.engine_image = build::engine_image;
    config.data_base = platform::app_data_base();
    config.app_id = build::app_id;
    config.product_name = build::product_name;
    config.executable = platform::executable_path().value_or(std::filesystem::path());
    return config;
}

CommandBodies make_command_bodies(const CoreConfig& config, AppState& state) {
    (void)state;
    CommandBodies bodies;
    bodies.get_routes = [&config] { return request_service(config.service, "GET", "/routes"); };
    return bodies;
}

}  // namespace nivro
