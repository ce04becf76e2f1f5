#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "core/app_state.h"
#include "core/command_surface.h"
#include "core/service_request.h"
#include "core/tunnel_service_link.h"

namespace nivro {

// Everything the command bodies depend on, passed in so that tests and tools can
// point them at loopback services, temporary folders and stand-in engines.
struct CoreConfig {
    ServiceEndpoint service;
    std::filesystem::path program_dir;      // holds the engine and nivro-tunnel.json
    std::string engine_image;               // "sing-box.exe" on Windows, "sing-box" elsewhere
    std::optional<std::filesystem::path> data_base;  // APPDATA or its counterpart
    std::string app_id;
    std::string product_name;
    std::filesystem::path executable;       // registered for launch at login
    std::filesystem::path pkexec = "/usr/bin/pkexec";  // asks the user for the engine's rights
    // The Windows tunnel service, when this build may use one; it runs the engine whenever
    // it answers, else the engine is NIVRO's own child.
    std::shared_ptr<TunnelServiceLink> tunnel_service;
};

// The configuration of this build and this process (build-time values, the running
// executable's folder and the environment's data base).
CoreConfig default_core_config();

// The real bodies of the commands, bound to `config` and `state` (both must
// outlive the returned value).
CommandBodies make_command_bodies(const CoreConfig& config, AppState& state);

}  // namespace nivro
