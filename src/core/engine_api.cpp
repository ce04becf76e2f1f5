/*
 * Prepares the engine's web API settings and works out from a configuration which outbound carries
 * the tunnel's traffic. new_engine_api makes the address, secret and outbound tag that
 * with_engine_api then writes into the configuration. proxy_outbound starts from
 * selected_outbound's choice and walks its groups to confirm that each way out is a proxy.
 */
#include "core/engine_api.h"

#include <array>
#include <map>
#include <set>

#include "platform/loopback_port.h"
#include "platform/random_bytes.h"

namespace nivro {

using nlohmann::json;

namespace {
constexpr std::size_t secret_bytes = 32;
// Stands in for a tag that occurs twice: having no type, it makes only_proxies answer false.
const json null_outbound = json::object();

std::string hex(const unsigned char* bytes, std::size_t size) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string text;
    text.reserve(size * 2);
    for (std::size_t i = 0; i < size; ++i) {
        // High half first, so 0x2f becomes "2f" and 32 bytes become 64 characters.
        text += digits[bytes[i] >> 4];
        text += digits[bytes[i] & 15];
    }
    return text;
}

std::string string_member(const json& object, const char* name) {
    if (!object.is_object()) return {};
    auto it = object.find(name);
    return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}
}  // namespace

std::optional<EngineApi> new_engine_api(const json& config) {
    auto port = platform::free_loopback_port();
    std::array<unsigned char, secret_bytes> secret{};
    if (!port || !platform::random_bytes(secret.data(), secret.size())) return std::nullopt;
    return EngineApi{"127.0.0.1:" + std::to_string(*port), hex(secret.data(), secret.size()), selected_outbound(config)};
}

json with_engine_api(json config, const EngineApi& api) {
    if (!config.is_object()) return config;
    config["experimental"] = json{{"clash_api", {{"external_controller", api.controller}, {"secret", api.secret}}}};
    return config;
}

json without_experimental(json config) {
    if (config.is_object()) config.erase("experimental");
    return config;
}

std::string selected_outbound(const json& config) {
    if (!config.is_object()) return {};
    std::set<std::string> passes;  // outbounds that do not carry traffic through the tunnel
    std::string first_carrier;
    if (auto outbounds = config.find("outbounds"); outbounds != config.end() && outbounds->is_array()) {
        for (const auto& outbound : *outbounds) {
            const auto tag = string_member(outbound, "tag");
            const auto type = string_member(outbound, "type");
            if (tag.empty()) continue;
            if (type == "direct" || type == "block" || type == "dns") {
                passes.insert(tag);
            } else if (first_carrier.empty()) {
                first_carrier = tag;
            }
        }
    }
    // A tag that no outbound declares also counts as carrying, since passes holds declared ones
    // only; proxy_outbound rejects it later, when the lookup fails.
    const auto carries = [&](const std::string& tag) { return !tag.empty() && !passes.count(tag); };
    auto route = config.find("route");
    if (route == config.end() || !route->is_object()) return first_carrier;
    // With final "direct" and rules leading to "direct" and then "proxy-a", a proxy type, final
    // and the first rule are passed over and "proxy-a" is returned.
    if (auto final_tag = string_member(*route, "final"); carries(final_tag)) return final_tag;
    if (auto rules = route->find("rules"); rules != route->end() && rules->is_array()) {
        for (const auto& rule : *rules) {
            if (auto tag = string_member(rule, "outbound"); carries(tag)) return tag;
        }
    }
    return first_carrier;
}

namespace {
// Groups nest a few levels at most; deeper or circular ones are not followed.
constexpr int max_group_depth = 8;

bool only_proxies(const std::map<std::string, const json*>& by_tag, const std::string& tag, int depth) {
    auto found = by_tag.find(tag);
    // The selected outbound is depth 0 and depth 8 is still examined. Two groups that name each
    // other reach depth 9 and end in false instead of recursing forever.
    if (found == by_tag.end() || depth > max_group_depth) return false;
    const json& outbound = *found->second;
    const auto type = string_member(outbound, "type");
    if (type == "direct" || type == "block" || type == "dns" || type.empty()) return false;
    if (type != "selector" && type != "urltest") return true;
    auto members = outbound.find("outbounds");
    // Without the check for an empty group the loop would find nothing to object to, and the group
    // would pass as a proxy.
    if (members == outbound.end() || !members->is_array() || members->empty()) return false;
    for (const auto& member : *members) {
        if (!member.is_string() || !only_proxies(by_tag, member.get<std::string>(), depth + 1)) return false;
    }
    return true;
}
}  // namespace

std::string proxy_outbound(const json& config) {
    const auto selected = selected_outbound(config);
    auto outbounds = config.find("outbounds");
    if (selected.empty() || outbounds == config.end() || !outbounds->is_array()) return {};
    std::map<std::string, const json*> by_tag;
    for (const auto& outbound : *outbounds) {
        // The engine refuses two outbounds of one tag; should one come, neither is trusted.
        const auto tag = string_member(outbound, "tag");
        if (tag.empty()) continue;
        // emplace keeps the first entry when the tag is taken, so that entry is overwritten here;
        // a third outbound of the same tag changes nothing more.
        if (!by_tag.emplace(tag, &outbound).second) by_tag[tag] = &null_outbound;
    }
    return only_proxies(by_tag, selected, 0) ? selected : std::string();
}

}  // namespace nivro
