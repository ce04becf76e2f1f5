#include "route_table.h"

#include <algorithm>

namespace nivro::devservice {

const std::vector<Route>& route_table() {
    // Placeholder hosts under .invalid: a real engine dropped in starts on these
    // configurations but never reaches a server we do not own.
    static const std::vector<Route> routes = {
        {"SE", "Sweden", "Stockholm", 24, 88, true, "se.pop.nivro.invalid", 8388},
        {"DE", "Germany", "Frankfurt", 28, 79, false, "de.pop.nivro.invalid", 8388},
        {"NL", "Netherlands", "Amsterdam", 31, 83, false, "nl.pop.nivro.invalid", 8388},
        {"FI", "Finland", "Helsinki", 33, 97, false, "fi.pop.nivro.invalid", 8388},
        {"FR", "France", "Paris", 35, 91, false, "fr.pop.nivro.invalid", 8388},
        {"UK", "United Kingdom", "London", 38, 102, false, "uk.pop.nivro.invalid", 8388},
        {"PL", "Poland", "Warsaw", 41, 110, false, "pl.pop.nivro.invalid", 8388},
        {"TR", "Turkey", "Istanbul", 47, 134, false, "tr.pop.nivro.invalid", 8388},
    };
    return routes;
}

std::optional<Route> find_route(std::string_view id) {
    const auto& routes = route_table();
    auto it =
        std::find_if(routes.begin(), routes.end(), [&](const Route& r) { return r.id == id; });
    if (it == routes.end()) return std::nullopt;
    return *it;
}

}  // namespace nivro::devservice
