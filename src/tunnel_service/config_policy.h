#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace nivro::tunnel_service {

// The service runs the engine as SYSTEM on a configuration a user sent, so it runs only
// configurations made of what a tunnel needs: every member must be on the allow-list
// (config_allow_list.cpp) at its position, of a type the list gives, and every "type" one
// the list knows. Returns the path of the first member that is not ("experimental",
// "outbounds[1].type", "route.rule_set[0]", "inbounds[0].tls"), or nothing when every
// member may be run.
//
// Names compare as the engine's decoder matches them, ignoring case ("Path" is "path"),
// and two members of one object that the engine would take for one are refused (the
// second). The service writes the file itself from this value, so escapes and repeated
// names are already as the engine will read them. "First" is in the order of a walk that
// takes the members of an object in the order the value keeps them (by name) and looks at
// a member before what it holds.
std::optional<std::string> refused_member(const nlohmann::json& config);

// A member name as the engine's decoder compares it with a field's.
std::string folded_name(std::string_view key);

}  // namespace nivro::tunnel_service
