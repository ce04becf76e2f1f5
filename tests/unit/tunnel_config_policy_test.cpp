// The tunnel service's configuration policy, row by row of its table, with the engine's
// own member names, and against what the dev service sends.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tunnel_service/config_policy.h"
#include "tunnel_service/line_protocol.h"

// The dev service's own generator, built in here: the unit suite does not link the dev
// service's library.
#include "../../devservice/engine_config.cpp"
#include "../../devservice/route_table.cpp"

namespace nivro::tunnel_service {
namespace {

using nlohmann::json;

struct Row {
    const char* config;
    const char* refused;  // nullptr: accepted
};

void expect_rows(const std::vector<Row>& rows) {
    for (const auto& row : rows) {
        SCOPED_TRACE(row.config);
        const json config = json::parse(row.config);
        const auto refused = refused_member(config);
        if (row.refused) {
            EXPECT_EQ(refused, std::optional<std::string>(row.refused));
        } else {
            EXPECT_EQ(refused, std::nullopt);
        }
    }
}

TEST(TunnelConfigPolicy, EveryRuleRefusesItsMembers) {
    expect_rows({
        // experimental, at the top only
        {R"({"experimental":{"cache_file":{"enabled":true}}})", "experimental"},
        {R"({"experimental":{}})", "experimental"},
        {R"({"route":{"experimental":{}}})", nullptr},
        // output
        {R"({"log":{"level":"info","output":"C:\\Windows\\win.ini"}})", "log.output"},
        {R"({"log":{"output_format":"json","outputs":1}})", nullptr},
        // path
        {R"({"route":{"rule_set":[{"tag":"a","rules":[]},{"tag":"b","path":"b.srs"}]}})",
         "route.rule_set[1].path"},
        {R"({"route":{"geoip":{"path":"geoip.db"}}})", "route.geoip.path"},
        {R"({"dns":{"servers":[{"type":"hosts","tag":"h","path":["C:\\hosts"]}]}})",
         "dns.servers[0].path"},
        {R"({"outbounds":[{"type":"vmess","transport":{"type":"ws","path":"/ws"}}]})",
         "outbounds[0].transport.path"},
        {R"({"x":{"paths":[],"pathname":"","filepath_like":1}})", nullptr},
        // *_path
        {R"({"inbounds":[{"type":"trojan","tls":{"enabled":true,"certificate_path":"c.pem"}}]})",
         "inbounds[0].tls.certificate_path"},
        {R"({"inbounds":[{"type":"trojan","tls":{"key_path":"k.pem"}}]})",
         "inbounds[0].tls.key_path"},
        {R"({"outbounds":[{"type":"trojan","tls":{"ech":{"enabled":true,"config_path":"e"}}}]})",
         "outbounds[0].tls.ech.config_path"},
        {R"({"outbounds":[{"type":"ssh","private_key_path":"id"}]})",
         "outbounds[0].private_key_path"},
        {R"({"outbounds":[{"type":"tor","executable_path":"C:\\x.exe"}]})",
         "outbounds[0].executable_path"},
        {R"({"certificate":{"store":"system","certificate_directory_path":["C:\\"]}})",
         "certificate.certificate_directory_path"},
        {R"({"route":{"rules":[{"process_path":["C:\\game.exe"],"outbound":"proxy"}]}})",
         "route.rules[0].process_path"},
        {R"({"route":{"rules":[{"process_path_regex":["^C:"],"outbound":"proxy"}]}})", nullptr},
        // directory and *_directory
        {R"({"inbounds":[{"directory":"C:\\"}]})", "inbounds[0].directory"},
        {R"({"outbounds":[{"type":"tor","data_directory":"C:\\t"}]})",
         "outbounds[0].data_directory"},
        {R"({"endpoints":[{"type":"tailscale","state_directory":"C:\\t"}]})",
         "endpoints[0].state_directory"},
        {R"({"x":{"directory_name":1}})", nullptr},
        // *_file, *_files
        {R"({"clash_api":{"cache_file":"cache.db"}})", "clash_api.cache_file"},
        {R"({"services":[{"type":"derp","mesh_psk_file":"psk"}]})", "services[0].mesh_psk_file"},
        {R"({"route":{"dhcp_lease_files":["C:\\leases"]}})", "route.dhcp_lease_files"},
        {R"({"x":{"file":1,"profile":2,"files_x":3}})", nullptr},
        // external_ui and downloads
        {R"({"clash_api":{"external_ui":"ui"}})", "clash_api.external_ui"},
        {R"({"clash_api":{"external_ui_download_url":"https://x/ui.zip"}})",
         "clash_api.external_ui_download_url"},
        {R"({"clash_api":{"external_ui_download_detour":"proxy"}})",
         "clash_api.external_ui_download_detour"},
        {R"({"route":{"geosite":{"download_url":"https://x/geosite.db"}}})",
         "route.geosite.download_url"},
        {R"({"route":{"geoip":{"download_detour":"direct"}}})", "route.geoip.download_detour"},
        {R"({"outbounds":[{"type":"urltest","url":"https://x/generate_204"}]})", nullptr},
        // rule sets: only inline ones
        {R"({"route":{"rule_set":[{"type":"inline","tag":"a"},{"type":"local","tag":"b","format":"binary"}]}})",
         "route.rule_set[1]"},
        {R"({"route":{"rule_set":[{"type":"remote","tag":"r","format":"binary","url":"https://x/r.srs","download_detour":"proxy"}]}})",
         "route.rule_set[0]"},
        {R"({"route":{"rule_set":[{"type":"local","tag":"b","path":"b.srs"}]}})",
         "route.rule_set[0]"},
        {R"({"route":{"rule_set":[{"type":"Local","tag":"b"}]}})", "route.rule_set[0]"},
        {R"({"route":{"rule_set":[{"type":"inline","TYPE":"remote","tag":"b"}]}})",
         "route.rule_set[0]"},
        {R"({"route":{"rule_set":[{"type":7,"tag":"b"}]}})", "route.rule_set[0]"},
        {R"({"route":{"rule_set":[{"type":"inline","tag":"a","rules":[{"process_name":["x.exe"]}]},
                                  {"tag":"b"},{"type":null,"tag":"c"},{"type":"","tag":"d"}],
                      "rules":[{"rule_set":["a","b"],"outbound":"proxy"}]}})",
         nullptr},
        {R"({"dns":{"rules":[{"rule_set":"a","server":"s"}]}})", nullptr},
        // acme, masquerade, Tor's options and arguments
        {R"({"inbounds":[{"type":"trojan","tls":{"acme":{"domain":["x"],"email":"a@x"}}}]})",
         "inbounds[0].tls.acme"},
        {R"({"inbounds":[{"type":"hysteria2","masquerade":"file:///C:/"}]})",
         "inbounds[0].masquerade"},
        {R"({"inbounds":[{"type":"hysteria2","masquerade":{"type":"proxy","url":"https://x"}}]})",
         "inbounds[0].masquerade"},
        {R"({"outbounds":[{"type":"tor","torrc":{"Log":"notice file C:\\x"}}]})",
         "outbounds[0].torrc"},
        {R"({"outbounds":[{"type":"tor","extra_args":["-f","C:\\torrc"]}]})",
         "outbounds[0].extra_args"},
    });
}

TEST(TunnelConfigPolicy, NamesCompareAsTheEngineMatchesThem) {
    // The engine's JSON decoding takes a member for a field ignoring case, with Unicode
    // folding: ſ is s, the Kelvin sign k, İ and ı are i.
    expect_rows({
        {R"({"Experimental":{}})", "Experimental"},
        {R"({"LOG":{"Output":"x"}})", "LOG.Output"},
        {R"({"route":{"rule_set":[{"tag":"b","PATH":"b.srs"}]}})", "route.rule_set[0].PATH"},
        {R"({"inbounds":[{"tls":{"Certificate_Path":"c"}}]})", "inbounds[0].tls.Certificate_Path"},
        {R"({"exper\u0131mental":{}})", "exper\u0131mental"},
        {R"({"inbounds":[{"ma\u017fquerade":"file:///C:/"}]})", "inbounds[0].ma\u017fquerade"},
        {R"({"inbounds":[{"d\u0130rectory":"C:\\"}]})", "inbounds[0].d\u0130rectory"},
        {R"({"Route":{"Rule_Set":[{"Type":"local","tag":"b"}]}})", "Route.Rule_Set[0]"},
        {R"({"route":{"rule_\u017fet":[{"type":"remote"}]}})", "route.rule_\u017fet[0]"},
        // Letters that only look alike stay apart.
        {R"({"log":{"outpu\u0442":"x"},"p\u0430th":1})", nullptr},
    });
}

TEST(TunnelConfigPolicy, FirstRefusedMemberInTheWalksOrder) {
    // Members by name, a member before what it holds.
    expect_rows({
        {R"({"route":{"geoip":{"path":"x"}},"log":{"output":"y"}})", "log.output"},
        {R"({"route":{"rule_set":[{"type":"local","path":"x"}]}})", "route.rule_set[0]"},
        {R"({"inbounds":[{"tls":{"acme":{"data_directory":"x"}}}]})", "inbounds[0].tls.acme"},
        {R"({"inbounds":[{},{"a":[1,{"path":2}]}]})", "inbounds[1].a[1].path"},
    });
    EXPECT_EQ(refused_member(json::array({json::object(), {{"output", 1}}})),
              std::optional<std::string>("[1].output"));
    EXPECT_EQ(refused_member(json("path")), std::nullopt);
}

TEST(TunnelConfigPolicy, DeepValuesAreWalkedWithoutRecursion) {
    json value = {{"path", "x"}};
    constexpr std::size_t depth = 200000;
    for (std::size_t i = 0; i < depth; ++i) value = json::array({std::move(value)});
    const auto refused = refused_member(value);
    ASSERT_TRUE(refused.has_value());
    EXPECT_EQ(refused->size(), depth * 3 + 5);
    EXPECT_EQ(refused->substr(refused->size() - 8), "[0].path");
}

TEST(TunnelConfigPolicy, WhatTheDevServiceSendsPassesUnchanged) {
    using devservice::TrafficSelection;
    const std::vector<TrafficSelection> selections = {
        {true, {}},
        {false, {"cs2.exe", "League of Legends.exe", "Игра.exe"}},
        {false, {"dota2.exe"}},
        {false, {}},
    };
    const std::string key = devservice::make_proxy_key();
    ASSERT_FALSE(key.empty());
    for (const auto& route : devservice::route_table()) {
        for (const auto& selection : selections) {
            const json config = devservice::engine_config(route, selection, key);
            SCOPED_TRACE(config.dump());
            EXPECT_EQ(refused_member(config), std::nullopt);

            const json start = {{"request", "start"},
                                {"config", config},
                                {"killswitch", true},
                                {"route", route.id}};
            ParsedLine parsed = parse_request_line(start.dump());
            ASSERT_TRUE(parsed.request.has_value()) << parsed.answer.dump();
            EXPECT_EQ(parsed.request->kind, TunnelRequest::Kind::start);
            EXPECT_EQ(parsed.request->config, config);
            EXPECT_EQ(parsed.request->route, route.id);
        }
    }
}

}  // namespace
}  // namespace nivro::tunnel_service
