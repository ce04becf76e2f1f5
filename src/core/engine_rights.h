#pragma once

#include <nlohmann/json.hpp>

#include "core/core_commands.h"

namespace nivro {

// Whether running `config` needs network-administrator rights: it brings traffic in
// through a TUN interface (an inbound of type "tun").
bool config_needs_rights(const nlohmann::json& config);

// {"ok":false,"error":"tunnel_needs_rights"}: the engine cannot run such a configuration.
nlohmann::json tunnel_needs_rights_result();

// The body of `grant_engine_rights`: gives the program folder's engine its network rights
// with the user's consent. {"ok":true} | {"ok":false,"error":"rights_refused" |
// "rights_unavailable" | "rights_failed: <why>"}.
nlohmann::json grant_engine_rights_command(const CoreConfig& config);

}  // namespace nivro
