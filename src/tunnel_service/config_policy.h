#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace nivro::tunnel_service {

// The service runs the engine as SYSTEM on a configuration a user sent, so a configuration
// must not be able to make the engine read or write a file, serve a page or download
// anything outside the tunnel. Returns the path of the first member that could
// ("experimental", "route.rule_set[0].path", "log.output"), or nothing when every member
// may be run.
std::optional<std::string> refused_member(const nlohmann::json& config);

}  // namespace nivro::tunnel_service
