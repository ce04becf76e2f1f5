// The engine's web API as NIVRO sets it up: whatever the Service API sent under
// "experimental" is replaced, the port is free and the secret fresh.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "core/engine_api.h"
#include "core/supervisor.h"
#include "core/tunnel_launch.h"
#include "tunnel_test_support.h"

namespace nivro {
namespace {

using nlohmann::json;

bool can_listen_on(const std::string& controller) {
    const auto port = std::stoi(controller.substr(controller.rfind(':') + 1));
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    const bool ok = fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    if (fd >= 0) ::close(fd);
    return ok;
}

TEST(EngineApi, ReplacesWhateverTheServiceSentUnderExperimental) {
    const json sent = {
        {"outbounds", {{{"type", "shadowsocks"}, {"tag", "proxy"}}}},
        {"experimental",
         {{"clash_api",
           {{"external_controller", "0.0.0.0:9090"},
            {"external_ui", "ui"},
            {"external_ui_download_url", "https://example.invalid/ui.zip"},
            {"secret", ""}}},
          {"cache_file", {{"enabled", true}, {"path", "cache.db"}}},
          {"v2ray_api", {{"listen", "0.0.0.0:8080"}}}}},
    };
    auto api = new_engine_api(sent);
    ASSERT_TRUE(api);
    const json written = with_engine_api(sent, *api);
    EXPECT_EQ(written["experimental"],
              json({{"clash_api", {{"external_controller", api->controller}, {"secret", api->secret}}}}));
    EXPECT_EQ(written["outbounds"], sent["outbounds"]);
    EXPECT_EQ(without_experimental(sent), json({{"outbounds", sent["outbounds"]}}));
}

TEST(EngineApi, PicksAFreeLoopbackPortAndAFreshSecret) {
    auto first = new_engine_api(json::object());
    auto second = new_engine_api(json::object());
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->controller.rfind("127.0.0.1:", 0), 0u);
    EXPECT_TRUE(can_listen_on(first->controller)) << first->controller;
    EXPECT_EQ(first->secret.size(), 64u);
    EXPECT_EQ(first->secret.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_NE(first->secret, second->secret);
}

TEST(EngineApi, MeasuresThroughTheOutboundThatCarriesTheSelection) {
    const json outbounds = {{{"type", "shadowsocks"}, {"tag", "proxy"}},
                            {{"type", "vless"}, {"tag", "backup"}},
                            {{"type", "direct"}, {"tag", "direct"}},
                            {{"type", "block"}, {"tag", "drop"}}};
    struct Case {
        const char* name;
        json route;
        std::string expected;
    } cases[] = {
        {"whole system: the final one", {{"final", "backup"}}, "backup"},
        {"games only: the rule's", {{"final", "direct"}, {"rules", {{{"process_name", {"game.exe"}}, {"outbound", "backup"}}}}}, "backup"},
        {"private addresses go direct first", {{"rules", {{{"ip_is_private", true}, {"outbound", "direct"}}}}, {"final", "proxy"}}, "proxy"},
        {"no route: the first that carries", nullptr, "proxy"},
        {"only passes named: the first that carries", {{"final", "drop"}}, "proxy"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        json config = {{"outbounds", outbounds}};
        if (!c.route.is_null()) config["route"] = c.route;
        EXPECT_EQ(selected_outbound(config), c.expected);
    }
    EXPECT_EQ(selected_outbound(json{{"outbounds", {{{"type", "direct"}, {"tag", "direct"}}}}}), "");
    EXPECT_EQ(selected_outbound(json::array()), "");
}

// The tunnel service's delay tests leave only by a proxy protocol: the selected outbound,
// followed through its groups, must never reach direct (or nothing the engine knows).
TEST(EngineApi, TheServiceTestsOnlyThroughAnOutboundThatLeavesByAProxy) {
    const json base = {{"type", "vless"}, {"tag", "proxy"}};
    const json direct = {{"type", "direct"}, {"tag", "direct"}};
    const auto group = [](const char* type, const char* tag, json members) {
        return json{{"type", type}, {"tag", tag}, {"outbounds", std::move(members)}};
    };
    struct Case {
        const char* name;
        json outbounds;
        json route;
        std::string expected;
    } cases[] = {
        {"the final proxy", {base, direct}, {{"final", "proxy"}}, "proxy"},
        {"the rule's proxy", {direct, base}, {{"final", "direct"}, {"rules", {{{"outbound", "proxy"}}}}}, "proxy"},
        {"a selector of proxies", {base, {{"type", "trojan"}, {"tag", "b"}}, group("selector", "pick", {"proxy", "b"})},
         {{"final", "pick"}}, "pick"},
        {"groups in groups", {base, group("urltest", "auto", {"proxy"}), group("selector", "pick", {"auto"})},
         {{"final", "pick"}}, "pick"},
        {"a selector that may pick direct", {base, direct, group("selector", "pick", {"proxy", "direct"})},
         {{"final", "pick"}}, ""},
        {"an urltest that may pick direct", {base, direct, group("urltest", "auto", {"direct", "proxy"})},
         {{"final", "auto"}}, ""},
        {"a member that names nothing", {base, group("selector", "pick", {"proxy", "gone"})}, {{"final", "pick"}}, ""},
        {"an empty group", {base, group("selector", "pick", json::array())}, {{"final", "pick"}}, ""},
        {"a group of itself", {base, group("selector", "pick", {"pick"})}, {{"final", "pick"}}, ""},
        {"a final that names nothing", {base}, {{"final", "gone"}}, ""},
        {"two of one tag", {base, {{"type", "direct"}, {"tag", "proxy"}}}, {{"final", "proxy"}}, ""},
        {"a dns outbound", {{{"type", "dns"}, {"tag", "dns-out"}}}, {{"final", "dns-out"}}, ""},
        {"only direct", {direct}, nullptr, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        json config = {{"outbounds", c.outbounds}};
        if (!c.route.is_null()) config["route"] = c.route;
        EXPECT_EQ(proxy_outbound(config), c.expected);
    }
    EXPECT_EQ(proxy_outbound(json{{"route", {{"final", "proxy"}}}}), "");
    EXPECT_EQ(proxy_outbound(json::array()), "");
}

TEST(EngineApi, TheLaunchedEngineServesTheApiItsFileNames) {
    test::EngineFolder folder;
    AppState state;
    TunnelLaunch launch;
    launch.program_dir = folder.dir();
    launch.engine_image = folder.image();
    launch.config = {{"outbounds", {{{"type", "shadowsocks"}, {"tag", "proxy"}}}},
                     {"experimental", {{"clash_api", {{"external_controller", "0.0.0.0:9090"}}}}}};
    launch.route = "SE";
    ASSERT_FALSE(launch_tunnel(state, launch));
    auto running = tunnel_api(state);
    ASSERT_TRUE(running);
    EXPECT_EQ(running->generation, launch.generation);
    EXPECT_EQ(running->api.outbound, "proxy");
    const json written = json::parse(test::read_file(folder.config_file()));
    EXPECT_EQ(written["experimental"]["clash_api"],
              json({{"external_controller", running->api.controller}, {"secret", running->api.secret}}));
    EXPECT_EQ(test::file_mode(folder.config_file()), 0600u);
    stop_tunnel(state, folder.dir(), folder.image());
    EXPECT_FALSE(tunnel_api(state));
}

}  // namespace
}  // namespace nivro
