/*
 * Answers the development service's endpoints from the fixed route table. Api::handle picks an
 * endpoint by exact path, then by method, and passes on the raw query or the body;
 * read_config_query turns a query into a ConfigQuery or into a text saying what is wrong with it.
 * Refusals leave by two ways: a well-formed id that is not in the table gets 200 through
 * unknown_route, unreadable input gets 400 through bad_request. The handlers are const and share
 * just the proxy key set at construction, so no request changes what the next one sees.
 */
#include "api.h"

#include <variant>

#include "engine_config.h"
#include "query.h"
#include "route_table.h"

namespace nivro::devservice {

using nlohmann::json;

namespace {

// These limits count bytes after percent-decoding, so "S%45" counts as two bytes, not four.
constexpr std::size_t max_route_bytes = 32;
constexpr std::size_t max_name_bytes = 255;
constexpr std::size_t max_names = 256;

ApiReply bad_request(const std::string& detail) {
    return {400, {{"error", "bad_request"}, {"detail", detail}}};
}

ApiReply unknown_route() {
    return {200, {{"error", "unknown_route"}}};
}

// The modes are read so that a bad value is still refused, but Api::config does not pass them to
// engine_config.
struct ConfigQuery {
    std::string route;
    TrafficSelection selection;
    NetworkModes modes;
};

// "1" or "0" into `flag`; false when the value is neither.
bool read_flag(const std::optional<std::string>& raw, bool& flag) {
    // An absent parameter is no error: the flag keeps its default, false. An empty value
    // ("system=") is present and fails the next check.
    if (!raw) return true;
    if (*raw != "1" && *raw != "0") return false;
    flag = *raw == "1";
    return true;
}

// Reads route, system, procs, racing and bonding; other parameters are ignored, a
// repeated one is ambiguous and refused.
std::variant<ConfigQuery, std::string> read_config_query(const std::string& raw) {
    std::optional<std::string> route_raw, system_raw, procs_raw, racing_raw, bonding_raw;
    for (auto& [name, value] : split_query(raw)) {
        std::optional<std::string>* slot = nullptr;
        if (name == "route") slot = &route_raw;
        if (name == "system") slot = &system_raw;
        if (name == "procs") slot = &procs_raw;
        if (name == "racing") slot = &racing_raw;
        if (name == "bonding") slot = &bonding_raw;
        if (!slot) continue;
        // A slot counts as filled even when its value was empty, so "system=&system=1" is refused
        // as repeated too.
        if (*slot) return "repeated parameter " + name;
        *slot = value;
    }

    ConfigQuery query;
    if (!route_raw) return std::string("route is missing");
    auto route = percent_decode(*route_raw);
    // Decoding comes first so that the length and text checks see the real id: "%00SE" is refused
    // for its control character, while "SE%20" passes here and fails later in find_route.
    if (!route || route->empty() || route->size() > max_route_bytes || !is_plain_text(*route)) {
        return std::string("route is not a route id");
    }
    query.route = std::move(*route);

    if (!read_flag(system_raw, query.selection.system)) return std::string("system must be 1 or 0");
    if (!read_flag(racing_raw, query.modes.racing)) return std::string("racing must be 1 or 0");
    if (!read_flag(bonding_raw, query.modes.bonding)) return std::string("bonding must be 1 or 0");

    if (procs_raw) {
        // Split on the literal separator first: an encoded "," belongs to its name.
        std::string_view rest = *procs_raw;
        // Runs once more than there are commas: "a.exe," gives "a.exe" and then an empty name,
        // which is refused, as is the single empty name of "procs=".
        while (true) {
            auto comma = rest.find(',');
            auto name = percent_decode(rest.substr(0, comma));
            if (!name || name->empty() || name->size() > max_name_bytes || !is_plain_text(*name)) {
                return std::string("procs holds a name that cannot be read");
            }
            // Checked before adding, so the 256th name is still accepted and the 257th is refused.
            if (query.selection.procs.size() == max_names) return std::string("too many procs");
            query.selection.procs.push_back(std::move(*name));
            if (comma == std::string_view::npos) break;
            rest.remove_prefix(comma + 1);
        }
        // The whole system wins over a list, as the client sends it.
        if (query.selection.system) query.selection.procs.clear();
    }
    return query;
}

}  // namespace

Api::Api(std::string proxy_key) : proxy_key_(std::move(proxy_key)) {}

ApiReply Api::handle(const ApiRequest& request) const {
    const std::string base = api_base;
    struct Endpoint {
        const char* path;
        const char* method;
    };
    static constexpr Endpoint endpoints[] = {
        {"/routes", "GET"}, {"/config", "GET"}, {"/connect", "POST"}};
    for (const auto& endpoint : endpoints) {
        // The path is compared undecoded and whole: "/routes/" and "/%72outes" match nothing and
        // end as 404.
        if (request.path != base + endpoint.path) continue;
        bool get_like = request.method == "GET" || request.method == "HEAD";
        bool allowed =
            std::string(endpoint.method) == "GET" ? get_like : request.method == endpoint.method;
        if (!allowed) return {405, {{"error", "method_not_allowed"}}};
        if (request.path == base + "/routes") return routes();
        if (request.path == base + "/config") return config(request.query);
        return connect(request.body);
    }
    return {404, {{"error", "not_found"}}};
}

ApiReply Api::routes() const {
    json list = json::array();
    for (const auto& route : route_table()) {
        json item = {
            {"id", route.id}, {"name", route.name}, {"city", route.city}, {"ping", route.ping}};
        // Written only when true; clients must read an absent "best" as false.
        if (route.best) item["best"] = true;
        list.push_back(std::move(item));
    }
    return {200, std::move(list)};
}

ApiReply Api::config(const std::string& raw_query) const {
    auto read = read_config_query(raw_query);
    if (auto* problem = std::get_if<std::string>(&read)) return bad_request(*problem);
    const auto& query = std::get<ConfigQuery>(read);
    auto route = find_route(query.route);
    if (!route) return unknown_route();
    // The modes are carried out on the network's own servers: the client's engine runs the
    // same configuration with them or without.
    return {200, engine_config(*route, query.selection, proxy_key_)};
}

ApiReply Api::connect(const std::string& body) const {
    // With exceptions turned off, a syntax error or an empty body comes back as a discarded value
    // instead of a throw.
    json value = json::parse(body, nullptr, false);
    if (value.is_discarded() || !value.is_object()) return bad_request("body is not a JSON object");
    auto it = value.find("route");
    if (it == value.end() || !it->is_string()) return bad_request("route is not a text");
    auto route = find_route(it->get<std::string>());
    if (!route) return unknown_route();
    return {200, {{"route", route->id}, {"ping", route->ping}, {"was", route->was}}};
}

}  // namespace nivro::devservice
