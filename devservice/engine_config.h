#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "route_table.h"

namespace nivro::devservice {

// What the client asks of the network for its tunnel (packet racing, channel bonding).
struct NetworkModes {
    bool racing = false;
    bool bonding = false;
};

// What the tunnel carries: the whole system, the named processes, or nothing yet.
struct TrafficSelection {
    bool system = false;
    std::vector<std::string> procs;
};

// A tunnel engine configuration in the engine's published JSON format: a tun inbound,
// the route's server as the proxy outbound, and routing by process name (or all
// traffic but private addresses for the whole system).
nlohmann::json engine_config(const Route& route, const TrafficSelection& selection,
                             const std::string& proxy_key);

// A fresh random key for the proxy outbound, made once per service run so that no
// secret is built into the program.
std::string make_proxy_key();

}  // namespace nivro::devservice
