#pragma once

#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "core/command_surface.h"
#include "core/service_request.h"

namespace nivro {

inline constexpr const char* tunnel_config_name = "nivro-tunnel.json";

// "/config?route=…" then "&system=1", or "&procs=" with the names joined by ",", then
// "&racing=1" and "&bonding=1" for the modes that are on.
// The route and each name are percent-encoded on their own, so no character inside
// one of them can add a parameter or split a name.
std::string config_request_path(const ConnectArgs& args);

// Accepted: a JSON object with a member "outbounds", whatever its value.
bool config_accepted(const nlohmann::json& answer);

// {"ok":false,"offline","status","error"} copied whole from a refused answer, with
// the defaults false, null and "config_failed".
nlohmann::json config_failed_result(const nlohmann::json& answer);

nlohmann::json config_write_failed_result();

// The service's configuration for the selection, or the "config_failed" result.
struct FetchedConfig {
    bool accepted = false;
    nlohmann::json value;
};
FetchedConfig fetch_tunnel_config(const ServiceEndpoint& service, const ConnectArgs& args);

// Writes the configuration as compact JSON, keys in ascending order, to
// "nivro-tunnel.json" in the program folder. Returns the file's full path.
std::optional<std::filesystem::path> write_tunnel_config(const std::filesystem::path& program_dir,
                                                         const nlohmann::json& config);

// The program folder as an absolute path: the engine runs with it as working folder,
// so a relative one would no longer name the same place there.
std::filesystem::path absolute_folder(const std::filesystem::path& folder);

}  // namespace nivro
