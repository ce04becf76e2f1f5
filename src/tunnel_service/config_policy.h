#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace nivro::tunnel_service {

// The service runs the engine as SYSTEM on a configuration a user sent, so a configuration
// must not be able to make the engine read or write a file, serve a page or download
// anything outside the tunnel. Returns the path of the first member that could
// ("experimental", "route.rule_set[0]", "log.output", "inbounds[0].tls.certificate_path"),
// or nothing when every member may be run. The rules are one table in config_policy.cpp.
// Names are compared as the engine matches them, ignoring case ("Path" is "path"). "First"
// is in the order of a walk that takes the members of an object in the order the value
// keeps them (by name) and looks at a member before what it holds.
std::optional<std::string> refused_member(const nlohmann::json& config);

}  // namespace nivro::tunnel_service
