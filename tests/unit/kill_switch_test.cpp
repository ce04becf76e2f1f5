// The kill-switch's blocking configuration: what the last tunnel captured stays captured,
// and nothing in it can reach the network.
#include "core/kill_switch.h"

#include <gtest/gtest.h>

namespace nivro {
namespace {

using nlohmann::json;

// Every key anywhere in `value`, outside the inbounds, that could name a way out.
void expect_no_way_out(const json& value, const std::string& where) {
    // These names are matched exactly and at any depth, so a key such as "outbounds" is caught
    // even inside a route rule. The first case below uses each of them at least once, which gives
    // every entry something to catch.
    static const std::vector<std::string> ways_out = {
        "outbounds", "outbound", "endpoints", "detour", "dns", "servers", "server",
        "rule_set", "final", "services", "experimental", "download_detour", "default_domain_resolver"};
    if (value.is_object()) {
        for (const auto& [key, item] : value.items()) {
            // The path is empty only at the root, so just the top-level inbounds are skipped. An
            // "inbounds" key deeper down is still walked.
            if (where.empty() && key == "inbounds") continue;
            for (const auto& way : ways_out) EXPECT_NE(key, way) << "at " << where;
            // The path grows as the walk descends, so a failure shows its place: a key inside a
            // route rule is reported at "/route/rules[]".
            expect_no_way_out(item, where + "/" + key);
        }
    } else if (value.is_array()) {
        for (const auto& item : value) expect_no_way_out(item, where + "[]");
    }
}

// One rule without any condition, so it applies to all traffic. The test compares the whole route
// with this value, so an added "final" or a second rule fails it too.
const json drop_everything = {{"rules", json::array({{{"action", "reject"}, {"method", "drop"}}})}};

TEST(BlockingTunnelConfig, KeepsTheInboundsAndDropsEverythingThatLeadsOut) {
    const json tun_in = {{"type", "tun"},
                         {"tag", "tun-in"},
                         {"address", json::array({"172.19.0.1/30"})},
                         {"auto_route", true},
                         {"strict_route", true}};
    const json mixed_in = {{"type", "mixed"}, {"tag", "mixed-in"}, {"listen", "127.0.0.1"}, {"listen_port", 2080}};
    struct Case {
        const char* name;
        json last;
        json inbounds;  // null: none kept
        json log;       // null: none kept
    };
    // Each case pairs a last configuration with the inbounds and log that must survive. For the
    // log, "warn" becomes "info" while "debug" stays, and "disabled" and "output" are gone, since
    // either could hide the block's messages.
    const std::vector<Case> cases = {
        {"a full service configuration",
         {{"log", {{"level", "warn"}}},
          {"dns",
           {{"servers", json::array({{{"type", "https"}, {"tag", "remote"}, {"server", "1.1.1.1"}, {"detour", "proxy"}}})},
            {"final", "remote"}}},
          {"inbounds", json::array({tun_in, mixed_in})},
          {"outbounds",
           json::array({{{"type", "vless"}, {"tag", "proxy"}, {"server", "se.pop.nivro.invalid"}, {"server_port", 443}},
                        {{"type", "direct"}, {"tag", "direct"}}})},
          {"endpoints", json::array({{{"type", "wireguard"}, {"tag", "wg"}}})},
          {"route",
           {{"rules", json::array({{{"process_name", json::array({"cs2.exe"})}, {"outbound", "proxy"}},
                                   {{"action", "hijack-dns"}, {"protocol", "dns"}}})},
            {"rule_set", json::array({{{"tag", "geo"}, {"type", "remote"}, {"url", "https://rules.invalid/geo.srs"}, {"download_detour", "proxy"}}})},
            {"final", "direct"},
            {"default_domain_resolver", "remote"},
            {"auto_detect_interface", true}}},
          {"services", json::array({{{"type", "resolved"}}})},
          {"experimental", {{"clash_api", {{"external_controller", "127.0.0.1:9090"}}}}}},
         json::array({tun_in, mixed_in}),
         // Raised so that the block says when it is up.
         {{"level", "info"}}},
        {"a log the block must still show",
         {{"log", {{"level", "debug"}, {"timestamp", true}, {"disabled", true}, {"output", "box.log"}}},
          {"inbounds", json::array({tun_in})}},
         json::array({tun_in}),
         {{"level", "debug"}, {"timestamp", true}}},
        {"no log", {{"inbounds", json::array({tun_in})}, {"outbounds", json::array()}}, json::array({tun_in}), nullptr},
        {"no inbounds", {{"outbounds", json::array({{{"type", "direct"}}})}}, nullptr, nullptr},
        {"not an object", json::array({1, 2}), nullptr, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const json block = blocking_tunnel_config(c.last);
        // The value() calls below throw on anything but an object, so the test stops here if the
        // result is not one, even for the array input.
        ASSERT_TRUE(block.is_object());
        // A missing key reads as null here, which is how the null expectations in the cases check
        // that nothing was kept.
        EXPECT_EQ(block.value("inbounds", json()), c.inbounds);
        EXPECT_EQ(block.value("log", json()), c.log);
        EXPECT_EQ(block.at("route"), drop_everything);
        // This allows only known top-level keys, while the walk below searches the nested values.
        // A new top-level key fails here even if ways_out does not list it.
        for (const auto& [key, item] : block.items()) {
            EXPECT_TRUE(key == "inbounds" || key == "log" || key == "route") << key;
        }
        expect_no_way_out(block, "");
    }
}

}  // namespace
}  // namespace nivro
