/*
 * Builds the tunnel engine's JSON configuration for one route and one traffic selection, and makes
 * the random key shared with the proxy outbound. The two outbounds are the same in each case; the
 * selection changes only the rules and the final tag, which refer to the outbounds by their tags.
 */
#include "engine_config.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <array>

namespace nivro::devservice {

using nlohmann::json;

namespace {
constexpr const char* proxy_tag = "proxy";
constexpr const char* direct_tag = "direct";
}  // namespace

json engine_config(const Route& route, const TrafficSelection& selection,
                   const std::string& proxy_key) {
    json tun = {
        {"type", "tun"},
        {"tag", "tun-in"},
        {"interface_name", "nivro-tun"},
        {"address", {"172.19.0.1/30", "fdfe:dcba:9876::1/126"}},
        {"mtu", 1500},
        {"auto_route", true},
        {"strict_route", true},
        {"stack", "mixed"},
    };
    json proxy = {
        {"type", "shadowsocks"},
        {"tag", proxy_tag},
        {"server", route.server},
        {"server_port", route.server_port},
        {"method", "2022-blake3-aes-128-gcm"},
        {"password", proxy_key},
    };

    json rules = json::array();
    // Traffic no rule matches goes to the final tag. With neither system nor procs set, the rules
    // stay empty and everything goes direct; with procs {"a"}, only that process uses the proxy.
    std::string final_tag = direct_tag;
    if (selection.system) {
        // Needed because final now points to the proxy: without this rule, local network addresses
        // would go there too.
        rules.push_back({{"ip_is_private", true}, {"outbound", direct_tag}});
        final_tag = proxy_tag;
    } else if (!selection.procs.empty()) {
        rules.push_back({{"process_name", selection.procs}, {"outbound", proxy_tag}});
    }

    return {
        {"log", {{"level", "info"}, {"timestamp", true}}},
        {"inbounds", json::array({tun})},
        {"outbounds", json::array({proxy, {{"type", "direct"}, {"tag", direct_tag}}})},
        {"route", {{"rules", rules}, {"final", final_tag}, {"auto_detect_interface", true}}},
    };
}

// Returns an empty string when no randomness is available, and the caller must test for it. 16
// bytes are the 128-bit key of the method named in engine_config.
std::string make_proxy_key() {
    std::array<unsigned char, 16> raw{};
    if (RAND_bytes(raw.data(), static_cast<int>(raw.size())) != 1) return {};
    std::array<unsigned char, 32> text{};  // base64 of 16 bytes: 24 characters and a NUL
    // The count leaves out the NUL: 16 bytes make six groups of three, the last one padded, so 6 *
    // 4 = 24.
    int n = EVP_EncodeBlock(text.data(), raw.data(), static_cast<int>(raw.size()));
    return std::string(reinterpret_cast<const char*>(text.data()), static_cast<std::size_t>(n));
}

}  // namespace nivro::devservice
