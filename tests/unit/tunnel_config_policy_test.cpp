// The tunnel service's allow-list: what a SYSTEM engine must never be handed (each row a
// member of the engine's own option structures that reads, writes, runs, loads, listens,
// serves, keeps state or changes the machine), and the configurations real services send.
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

// One row of a policy table: a label for failure output, a configuration as JSON text, and the one
// answer refused_member must give for it. The answer is compared as a whole string, so a row
// checks which member is blamed, not just that something was refused.
struct Row {
    const char* why;
    // A borrowed pointer. Rows built with with_outbound(...).c_str() point into a temporary string
    // that lives until the end of the full expression, which includes the expect_rows call around
    // the table. Storing such a table in a named vector first and passing it afterwards would
    // leave these pointers dangling.
    const char* config;
    const char* refused;  // the member path; nullptr: accepted
};

// Parses each row's text, runs refused_member on the result and compares the answer with the row.
// It has to return void because ASSERT_FALSE leaves the function with a plain return. A mismatch
// is reported by EXPECT_EQ and the loop goes on, so one run shows all the rows that disagree.
void expect_rows(const std::vector<Row>& rows) {
    for (const auto& row : rows) {
        // The label becomes a std::string first because two character pointers cannot be joined
        // with +. The trace lasts for one pass of the loop, so a failure names its own row only.
        SCOPED_TRACE(std::string(row.why) + ": " + row.config);
        // The arguments mean no parser callback and no exceptions: malformed text yields a
        // discarded value instead of throwing.
        const json config = json::parse(row.config, nullptr, false);
        // A typing error in a row's JSON is caught here as a mistake in the table, before it could
        // be taken for a verdict of the policy. It ends expect_rows, so the rows after it are not
        // tried.
        ASSERT_FALSE(config.is_discarded());
        const auto refused = refused_member(config);
        if (row.refused) {
            // Wrapping the text in an optional makes an accepted configuration (nullopt) unequal
            // to any path. The branch is also what keeps a null pointer out of the std::string
            // constructor, where it would be undefined behaviour.
            EXPECT_EQ(refused, std::optional<std::string>(row.refused));
        } else {
            // Comparing with nullopt, rather than asking has_value(), lets a failure print the
            // path that was refused.
            EXPECT_EQ(refused, std::nullopt);
        }
    }
}

// An outbound of the given members inside an otherwise allowed configuration.
std::string with_outbound(const std::string& outbound) {
    // The outbound under test comes first, so its paths start with outbounds[0]; the plain direct
    // one behind it is acceptable and adds no refusal of its own. The text is spliced in unchecked
    // and must be one complete JSON object: {"type":"tor","tag":"t"} becomes
    // {"outbounds":[{"type":"tor","tag":"t"},{"type":"direct","tag":"direct"}]}.
    return R"({"outbounds":[)" + outbound + R"(,{"type":"direct","tag":"direct"}]})";
}

// The expected path shows how deep the blame goes. A section that is refused whole is named itself
// ("ntp", not "ntp.server"), a type that is present but unacceptable gives "outbounds[0].type",
// and a type that is missing gives only "outbounds[0]", as there is no member to name. Just one
// path comes back, so adding a second refusable member to a row may change the answer. The raw
// strings leave escapes to the JSON parser: the four backslashes before host in the plugin
// certificate row reach the policy as two.
TEST(TunnelConfigPolicy, RefusesWhatMakesTheEngineActForTheSender) {
    expect_rows({
        // the system's settings
        {"ntp sets the system clock", R"({"ntp":{"enabled":true,"server":"time.example","write_to_system":true}})",
         "ntp"},
        {"tun's platform proxy", R"({"inbounds":[{"type":"tun","platform":{"http_proxy":{"enabled":true,"server":"127.0.0.1","server_port":1}}}]})",
         "inbounds[0].platform"},
        {"nftables redirects", R"({"inbounds":[{"type":"tun","auto_redirect":true}]})",
         "inbounds[0].auto_redirect"},
        // programs and libraries
        {"tor runs tor from PATH", with_outbound(R"({"type":"tor","tag":"t"})").c_str(), "outbounds[0].type"},
        {"naive loads libcronet", with_outbound(R"({"type":"naive","tag":"n","server":"x","server_port":443})").c_str(),
         "outbounds[0].type"},
        {"unknown outbound type", with_outbound(R"({"type":"wireguard","tag":"w"})").c_str(), "outbounds[0].type"},
        {"types compare exactly", with_outbound(R"({"type":"Shadowsocks","tag":"s"})").c_str(), "outbounds[0].type"},
        {"an outbound without a type", R"({"outbounds":[{"tag":"x"}]})", "outbounds[0]"},
        {"a type that is not text", R"({"outbounds":[{"type":1}]})", "outbounds[0].type"},
        // files read or written
        {"log file", R"({"log":{"level":"info","output":"C:\\Windows\\win.ini"}})", "log.output"},
        {"plugin cert names a file",
         with_outbound(R"({"type":"shadowsocks","tag":"p","server":"x","server_port":1,"method":"aes-128-gcm","password":"k","plugin":"v2ray-plugin","plugin_opts":"tls;cert=\\\\host\\share\\c.pem"})").c_str(),
         "outbounds[0].plugin_opts"},
        {"plugin option the table does not know",
         with_outbound(R"({"type":"shadowsocks","tag":"p","plugin":"obfs-local","plugin_opts":"obfs=http;fast-open"})").c_str(),
         "outbounds[0].plugin_opts"},
        {"plugin options the engine cannot read",
         with_outbound(R"({"type":"shadowsocks","tag":"p","plugin":"obfs-local","plugin_opts":"obfs=http\\"})").c_str(),
         "outbounds[0].plugin_opts"},
        {"plugin options without a plugin",
         with_outbound(R"({"type":"shadowsocks","tag":"p","plugin_opts":"cert=c.pem"})").c_str(),
         "outbounds[0].plugin_opts"},
        {"an unknown plugin", with_outbound(R"({"type":"shadowsocks","tag":"p","plugin":"simple-obfs"})").c_str(),
         "outbounds[0].plugin"},
        {"TLS certificate file",
         with_outbound(R"({"type":"trojan","tag":"t","tls":{"enabled":true,"certificate_path":"c.pem"}})").c_str(),
         "outbounds[0].tls.certificate_path"},
        {"TLS client key file",
         with_outbound(R"({"type":"vless","tag":"v","tls":{"enabled":true,"client_key_path":"k.pem"}})").c_str(),
         "outbounds[0].tls.client_key_path"},
        {"ECH configuration file",
         with_outbound(R"({"type":"trojan","tag":"t","tls":{"ech":{"enabled":true,"config_path":"e"}}})").c_str(),
         "outbounds[0].tls.ech.config_path"},
        {"a socket to protect through", with_outbound(R"({"type":"direct","tag":"d","protect_path":"/x"})").c_str(),
         "outbounds[0].protect_path"},
        {"a network namespace file", with_outbound(R"({"type":"socks","tag":"s","netns":"/run/netns/x"})").c_str(),
         "outbounds[0].netns"},
        {"a certificate store folder", R"({"certificate":{"store":"system","certificate_directory_path":["C:\\"]}})",
         "certificate"},
        {"local rule set", R"({"route":{"rule_set":[{"type":"local","tag":"b","path":"b.srs"}]}})",
         "route.rule_set[0].type"},
        {"remote rule set",
         R"({"route":{"rule_set":[{"type":"remote","tag":"r","url":"https://x/r.srs","download_detour":"direct"}]}})",
         "route.rule_set[0].type"},
        {"a rule set's path without a type", R"({"route":{"rule_set":[{"tag":"b","path":"b.srs"}]}})",
         "route.rule_set[0].path"},
        {"a rule set's format", R"({"route":{"rule_set":[{"tag":"b","format":"binary"}]}})",
         "route.rule_set[0].format"},
        {"geoip database", R"({"route":{"geoip":{"path":"geoip.db","download_url":"https://x/g.db"}}})",
         "route.geoip"},
        {"geosite matcher", R"({"route":{"rules":[{"geosite":["x"],"outbound":"direct"}]}})",
         "route.rules[0].geosite"},
        {"DHCP lease files", R"({"route":{"dhcp_lease_files":["C:\\leases"]}})", "route.dhcp_lease_files"},
        {"hosts file server", R"({"dns":{"servers":[{"type":"hosts","tag":"h","path":["C:\\hosts"]}]}})",
         "dns.servers[0].type"},
        {"a DNS server in the old format", R"({"dns":{"servers":[{"tag":"d","address":"https://1.1.1.1/dns-query"}]}})",
         "dns.servers[0]"},
        // listeners, served APIs, shared state
        {"the engine's APIs and cache", R"({"experimental":{"cache_file":{"enabled":true}}})", "experimental"},
        {"a mixed proxy that sets the system proxy",
         R"({"inbounds":[{"type":"mixed","listen":"0.0.0.0","listen_port":1080,"set_system_proxy":true}]})",
         "inbounds[0].type"},
        {"a listener on a tun", R"({"inbounds":[{"type":"tun","listen":"0.0.0.0"}]})", "inbounds[0].listen"},
        {"endpoints", R"({"endpoints":[{"type":"tailscale","state_directory":"C:\\t"}]})", "endpoints"},
        {"services", R"({"services":[{"type":"derp","listen_port":1}]})", "services"},
        {"a route action with a dialer of its own",
         R"({"route":{"rules":[{"process_name":["x.exe"],"action":"direct","netns":"/x"}]}})",
         "route.rules[0].action"},
        // what the list does not name
        {"an unknown top-level member", R"({"x":{}})", "x"},
        {"a schema member", R"({"$schema":"https://x"})", "$schema"},
        {"an unknown member deep inside",
         with_outbound(R"({"type":"vmess","tag":"v","transport":{"type":"ws","path":"/","fetch":"x"}})").c_str(),
         "outbounds[0].transport.fetch"},
        {"an unknown transport", with_outbound(R"({"type":"vmess","tag":"v","transport":{"type":"kcp"}})").c_str(),
         "outbounds[0].transport.type"},
        {"a member of another type's shape",
         with_outbound(R"({"type":"block","tag":"b","server":"x"})").c_str(), "outbounds[0].server"},
        {"an unknown log level", R"({"log":{"level":"verbose"}})", "log.level"},
        // values of a type the list does not give
        {"an object for text", with_outbound(R"({"type":"direct","tag":{"path":"x"}})").c_str(), "outbounds[0].tag"},
        {"TLS as text", with_outbound(R"({"type":"trojan","tag":"t","tls":"on"})").c_str(), "outbounds[0].tls"},
        {"inbounds as an object", R"({"inbounds":{"type":"tun"}})", "inbounds"},
        {"a null outbound", R"({"outbounds":[null]})", "outbounds[0]"},
        {"a number where the engine wants a whole one", R"({"inbounds":[{"type":"tun","mtu":1500.5}]})",
         "inbounds[0].mtu"},
        {"a header that is an object",
         with_outbound(R"({"type":"vless","tag":"v","transport":{"type":"ws","headers":{"Host":{"x":1}}}})").c_str(),
         "outbounds[0].transport.headers"},
    });
}

TEST(TunnelConfigPolicy, NamesCompareAsTheEngineMatchesThem) {
    // The engine takes a member for a field ignoring case, with Unicode folding (ſ is s,
    // the Kelvin sign k, İ and ı are i), and two members it would take for one field are
    // not for us to choose between.
    expect_rows({
        {"case", R"({"Experimental":{}})", "Experimental"},
        {"folded letters", R"({"exper\u0131mental":{}})", "exper\u0131mental"},
        {"folded inside", R"({"LOG":{"Output":"x"}})", "LOG.Output"},
        {"folded, and allowed", R"({"LOG":{"Level":"info","TimeStamp":true},"Inbounds":[{"TYPE":"tun","\u212Aey":1}]})",
         "Inbounds[0].\u212Aey"},
        {"folded allowed members", R"({"Inbounds":[{"TYPE":"tun","Auto_Route":true,"\u0130nterface_name":"t"}]})",
         nullptr},
        {"two members that are one field", R"({"log":{"level":"info","Level":"debug"}})", "log.level"},
        {"two types", R"({"outbounds":[{"type":"direct","TYPE":"tor"}]})", "outbounds[0].type"},
        {"a repeated type of a rule set", R"({"route":{"rule_set":[{"type":"inline","TYPE":"remote","tag":"b"}]}})",
         "route.rule_set[0].type"},
        {"a type value in another case", R"({"inbounds":[{"type":"TUN"}]})", "inbounds[0].type"},
        // Letters that only look alike stay apart.
        {"look-alike letters", R"({"l\u043eg":{}})", "l\u043eg"},
    });
}

// All rows expect nullptr, and one refused member anywhere fails its row, so a row can cover many
// shapes at once. Several members appear in more than one accepted form: udp_over_tcp as an object
// or true, alpn as a list or a single text, a header value as text or a list, ports as numbers or
// text. A rule set without a type passes when it carries inline rules. Line breaks inside the raw
// strings are plain JSON whitespace, and the plugin path reaches the policy as /a\;b, with one
// backslash before the semicolon.
TEST(TunnelConfigPolicy, AcceptsWhatRealServicesSend) {
    expect_rows({
        {"vless over WebSocket with a URL path",
         R"({"outbounds":[{"type":"vless","tag":"proxy","server":"pop.example","server_port":443,
             "uuid":"bf000d23-0752-40b4-affe-68f7707a9661","flow":"","packet_encoding":"xudp",
             "tls":{"enabled":true,"server_name":"pop.example","utls":{"enabled":true,"fingerprint":"chrome"}},
             "transport":{"type":"ws","path":"/download/ws?ed=2048","headers":{"Host":"pop.example","X-Download-Id":["1"]},
                          "max_early_data":2048,"early_data_header_name":"Sec-WebSocket-Protocol"}}]})",
         nullptr},
        {"vmess over HTTPUpgrade",
         R"({"outbounds":[{"type":"vmess","tag":"proxy","server":"pop.example","server_port":80,
             "uuid":"bf000d23-0752-40b4-affe-68f7707a9661","security":"auto","alter_id":0,
             "transport":{"type":"httpupgrade","host":"pop.example","path":"/up"},
             "multiplex":{"enabled":true,"protocol":"h2mux","max_streams":8,"padding":true}}]})",
         nullptr},
        {"trojan over gRPC with REALITY",
         R"({"outbounds":[{"type":"trojan","tag":"proxy","server":"198.51.100.7","server_port":443,"password":"p",
             "tls":{"enabled":true,"server_name":"cdn.example","alpn":["h2"],
                    "reality":{"enabled":true,"public_key":"jNXHt1yRo0vDuchQlIP6Z0ZvjT3KtzVI-T4E7RoLJS0","short_id":"0123"}},
             "transport":{"type":"grpc","service_name":"TunService","idle_timeout":"15s"}}]})",
         nullptr},
        {"hysteria2 with obfuscation and port hopping",
         R"({"outbounds":[{"type":"hysteria2","tag":"proxy","server":"pop.example","server_ports":["20000:30000"],
             "hop_interval":"30s","up_mbps":50,"down_mbps":200,"password":"p",
             "obfs":{"type":"salamander","password":"o"},"tls":{"enabled":true,"alpn":"h3"}}]})",
         nullptr},
        {"tuic and anytls",
         R"({"outbounds":[{"type":"tuic","tag":"a","server":"x","server_port":1,"uuid":"u","password":"p",
             "congestion_control":"bbr","udp_relay_mode":"native","tls":{"enabled":true}},
             {"type":"anytls","tag":"b","server":"x","server_port":2,"password":"p","idle_session_timeout":"30s",
              "tls":{"enabled":true,"certificate":"-----BEGIN CERTIFICATE-----\nMII\n-----END CERTIFICATE-----"}}]})",
         nullptr},
        {"shadowsocks with its plugins read option by option",
         R"({"outbounds":[{"type":"shadowsocks","tag":"a","server":"x","server_port":1,"method":"aes-256-gcm",
             "password":"p","plugin":"v2ray-plugin","plugin_opts":"tls;host=cdn.example;path=/a\\;b;mux=4",
             "udp_over_tcp":{"enabled":true,"version":2}},
             {"type":"shadowsocks","tag":"b","server":"x","server_port":2,"method":"2022-blake3-aes-128-gcm",
              "password":"p","plugin":"obfs-local","plugin_opts":"obfs=tls;obfs-host=www.example","udp_over_tcp":true}]})",
         nullptr},
        {"an urltest group over MPTCP proxies",
         R"({"outbounds":[{"type":"urltest","tag":"auto","outbounds":["a","b"],"url":"https://www.gstatic.com/generate_204",
             "interval":"3m","tolerance":50},
             {"type":"socks","tag":"a","server":"x","server_port":1080,"version":"5","tcp_multi_path":true},
             {"type":"http","tag":"b","server":"x","server_port":8080,"tcp_multi_path":true,"tcp_fast_open":true,
              "domain_resolver":{"server":"dns-remote","strategy":"ipv4_only"},"headers":{"X-Download":"1"}},
             {"type":"selector","tag":"select","outbounds":["auto","direct"],"default":"auto"},
             {"type":"direct","tag":"direct"},{"type":"block","tag":"block"}],
             "route":{"final":"select"}})",
         nullptr},
        {"DNS over HTTPS with a path, its rules and a fake-IP server",
         R"({"dns":{"servers":[{"type":"https","tag":"dns-remote","server":"1.1.1.1","path":"/dns-query",
               "headers":{"X-Download":"1"},"detour":"proxy","tls":{"enabled":true,"server_name":"cloudflare-dns.com"}},
              {"type":"local","tag":"dns-local"},{"type":"fakeip","tag":"fake","inet4_range":"198.18.0.0/15"},
              {"type":"udp","tag":"dns-udp","server":"8.8.8.8"},{"type":"h3","tag":"dns-h3","server":"dns.example"}],
             "rules":[{"query_type":["A","AAAA",28],"server":"fake"},
                      {"type":"logical","mode":"or","rules":[{"domain_suffix":".lan"},{"outbound":"direct"}],"server":"dns-local"},
                      {"domain":"blocked.example","action":"predefined","rcode":"NXDOMAIN"}],
             "final":"dns-remote","strategy":"prefer_ipv4","independent_cache":true}})",
         nullptr},
        {"route rules: process paths, logical rules, actions and inline rule sets",
         R"({"inbounds":[{"type":"tun","tag":"tun-in","interface_name":"nivro-tun","address":["172.19.0.1/30"],
               "auto_route":true,"strict_route":true,"stack":"mixed","route_exclude_address_set":["lan"]}],
             "route":{"rules":[{"action":"sniff","timeout":"300ms"},{"protocol":"dns","action":"hijack-dns"},
                               {"process_path":["C:\\Games\\cs2.exe"],"process_path_regex":["(?i)\\\\steam\\\\"],"outbound":"proxy"},
                               {"type":"logical","mode":"and","rules":[{"network":"udp"},{"port":[443,"80"]}],
                                "action":"reject","method":"drop"},
                               {"rule_set":["lan"],"outbound":"direct"}],
                      "rule_set":[{"type":"inline","tag":"lan","rules":[{"ip_cidr":["192.168.0.0/16"]},
                                  {"type":"logical","mode":"or","rules":[{"domain_suffix":"local"}]}]},
                                  {"tag":"games","rules":[{"process_name":"dota2.exe"}]}],
                      "final":"proxy","auto_detect_interface":true,"find_process":true,
                      "default_domain_resolver":"dns-local"}})",
         nullptr},
        {"null members are missing ones", R"({"log":null,"dns":{"servers":null},"route":{"final":null}})", nullptr},
    });
}

// Rules nested `depth` times in logical rules, built by moves (a copy of a deep value
// recurses).
json nested_rules(int depth) {
    // A list holding one name and value pair becomes an object, {"network":"udp"}. This is the
    // innermost rule, and with a depth of 0 it is the only one.
    json rule = {{"network", "udp"}};
    // Works from the inside out, each pass wrapping what exists so far in one more logical rule. A
    // depth of 2 gives a logical rule holding a logical rule holding the udp rule, which is then
    // found at route.rules[0].rules[0].rules[0].
    for (int i = 0; i < depth; ++i) {
        json logical = json::object();
        logical["type"] = "logical";
        logical["mode"] = "and";
        logical["rules"] = json::array();
        // The move hands over the whole nest without visiting it and leaves `rule` empty, ready to
        // receive the new outer rule on the next line.
        logical["rules"].push_back(std::move(rule));
        rule = std::move(logical);
    }
    json config = json::object();
    // Indexing with a name that is absent creates it, so this makes both `route` and its `rules`.
    config["route"]["rules"] = json::array();
    config["route"]["rules"].push_back(std::move(rule));
    // Returning the local by name moves it or builds it in place, so the deep value is not copied
    // here either.
    return config;
}

// Checks both sides of the depth limit without fixing its exact value: 100000 levels must give an
// ordinary refusal rather than exhaust the stack, and ten levels must still pass.
TEST(TunnelConfigPolicy, NestingDeeperThanAnyConfigurationIsRefusedWithoutOverflow) {
    // The nested document is a temporary and is gone after this statement, so the answer has to
    // own its text for the checks below.
    const auto refused = refused_member(nested_rules(100000));
    // Fatal on purpose, since the next line dereferences the optional.
    ASSERT_TRUE(refused.has_value());
    // rfind with position 0 can match only at the very start, so this is a prefix test. It shows
    // that the walk went at least three rules deep before refusing, and leaves open where exactly
    // it gave up.
    EXPECT_EQ(refused->rfind("route.rules[0].rules[0].rules[0]", 0), 0u) << *refused;
    // Ten logical rules around the plain one, which puts that rule ten `.rules[0]` steps below
    // route.rules[0]. A limit lowered to where this is refused fails here.
    EXPECT_EQ(refused_member(nested_rules(10)), std::nullopt);
}

// Ties the generator and the policy together: a member newly written by engine_config has to be on
// the allow-list too, or this test fails. Each configuration is judged twice, directly by
// refused_member and then inside a start request that goes through the line parser as text.
TEST(TunnelConfigPolicy, WhatTheDevServiceSendsPassesUnchanged) {
    using devservice::TrafficSelection;
    // The selections cover the flag set with no names, and the flag clear with several names, one
    // name and none. The names include spaces and Cyrillic letters, so that text is carried
    // through dump and parse as well; this source must stay UTF-8, because dump throws on invalid
    // UTF-8.
    const std::vector<TrafficSelection> selections = {
        {true, {}},
        {false, {"cs2.exe", "League of Legends.exe", "Игра.exe"}},
        {false, {"dota2.exe"}},
        {false, {}},
    };
    // One key is made up front and shared by all the configurations below.
    const std::string key = devservice::make_proxy_key();
    ASSERT_FALSE(key.empty());
    for (const auto& route : devservice::route_table()) {
        for (const auto& selection : selections) {
            // Built once per route and selection pair. The same value is used for the direct
            // check, embedded in the request and compared with what the parser returns.
            const json config = devservice::engine_config(route, selection, key);
            // Puts the complete configuration into the output of any failure in this pass, since a
            // refused path alone does not tell which route and selection produced it.
            SCOPED_TRACE(config.dump());
            // Not fatal, so after a refusal here the request is still parsed and its answer can be
            // seen too.
            EXPECT_EQ(refused_member(config), std::nullopt);

            // The configuration goes in as a nested object, not as quoted text. dump() without an
            // indent writes no line breaks, and one inside a string is escaped, so the request
            // stays a single line as parse_request_line takes it.
            const json start = {{"request", "start"},
                                {"config", config},
                                {"killswitch", true},
                                {"route", route.id}};
            ParsedLine parsed = parse_request_line(start.dump());
            // The checks below dereference the request, so this one must be fatal. It ends the
            // whole test, leaving later routes untried, and prints the answer the parser gave
            // instead of a request.
            ASSERT_TRUE(parsed.request.has_value()) << parsed.answer.dump();
            EXPECT_EQ(parsed.request->kind, TunnelRequest::Kind::start);
            // Compares JSON values, not text, so member order and spacing do not matter, but a
            // member that the parser dropped, added or altered does.
            EXPECT_EQ(parsed.request->config, config);
            EXPECT_EQ(parsed.request->route, route.id);
        }
    }
}

}  // namespace
}  // namespace nivro::tunnel_service
