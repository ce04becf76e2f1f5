#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nivro::devservice {

struct Route {
    std::string id;  // short upper-case code; the page maps it to a flag ("UK" to gb)
    std::string name;
    std::string city;
    int ping = 0;  // milliseconds through the tunnel
    int was = 0;   // milliseconds without it, reported after a connect
    bool best = false;
    std::string server;  // the point of presence's host in the engine configuration
    int server_port = 0;
};

// The fixed development route list, in display order.
const std::vector<Route>& route_table();

// Exact, case-sensitive match on the id.
std::optional<Route> find_route(std::string_view id);

}  // namespace nivro::devservice
