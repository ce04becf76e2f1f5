// The tunnel service's keeper with the real stand-in engine: who owns the tunnel, what the
// status says, and who hears of an engine that ends.
#include "tunnel_service/tunnel_keeper.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "core/kill_switch.h"
#include "tunnel_test_support.h"

namespace nivro::tunnel_service {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test::EngineFolder;
using test::ScopedEnv;

const std::string alice = "S-1-5-21-1-2-3-1001";
const std::string bob = "S-1-5-21-1-2-3-1002";

// No TUN inbound: these tests run in the machine's own network.
const json service_config = {
    {"inbounds", json::array({{{"type", "mixed"}, {"tag", "mixed-in"}, {"listen", "127.0.0.1"}}})},
    {"outbounds",
     json::array({{{"type", "vless"}, {"tag", "proxy"}, {"server", "se.pop.nivro.invalid"}}})},
    {"route", {{"final", "proxy"}}}};

TunnelRequest start_request(json config = service_config, bool killswitch = false,
                            std::string route = "SE") {
    TunnelRequest request;
    request.kind = TunnelRequest::Kind::start;
    request.config = std::move(config);
    request.killswitch = killswitch;
    request.route = std::move(route);
    return request;
}

TunnelRequest plain_request(TunnelRequest::Kind kind, bool killswitch = false) {
    TunnelRequest request;
    request.kind = kind;
    request.killswitch = killswitch;
    return request;
}

json parse_line(const std::string& line) {
    EXPECT_TRUE(!line.empty() && line.back() == '\n') << line;
    EXPECT_EQ(line.find('\n'), line.size() - 1) << "one line: " << line;
    return json::parse(line, nullptr, false);
}

const json in_use = {{"version", 1}, {"ok", false}, {"error", "tunnel_in_use"}};
// Every status tells of the service's own engine (the stand-in answers as 1.13.2).
const json engine_ok = {{"name", "sing-box"}, {"status", "ok"}, {"version", "1.13.2"}};
const json no_tunnel = {{"version", 1},       {"ok", true},       {"tunnel", "none"},
                        {"route", nullptr},   {"since", nullptr}, {"killswitch", false},
                        {"engine", engine_ok}};

class TunnelKeeperTest : public ::testing::Test {
  protected:
    EngineFolder folder;
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::pair<std::string, std::string>> events;  // user, line
    std::unique_ptr<TunnelKeeper> keeper = make_keeper();

    std::unique_ptr<TunnelKeeper> make_keeper(FigureTimings watch = {}) {
        return std::make_unique<TunnelKeeper>(
            folder.dir(), folder.image(),
            [this](const std::string& user, const std::string& line) {
                std::lock_guard lock(mutex);
                events.emplace_back(user, line);
                changed.notify_all();
            },
            watch);
    }

    void TearDown() override { keeper.reset(); }

    json ask(const TunnelRequest& request, const std::string& user) {
        return parse_line(keeper->handle(request, user));
    }
    json status(const std::string& user) {
        return ask(plain_request(TunnelRequest::Kind::status), user);
    }

    std::vector<std::pair<std::string, std::string>> events_after(std::chrono::milliseconds wait,
                                                                  std::size_t count = 1) {
        std::unique_lock lock(mutex);
        changed.wait_for(lock, wait, [&] { return events.size() >= count; });
        return events;
    }
};

TEST_F(TunnelKeeperTest, RunsTheEngineOfItsFolderForTheUserAndTellsItsState) {
    EXPECT_EQ(status(alice), no_tunnel);
    json started = ask(start_request(), alice);
    const json api = started["api"];
    started.erase("api");
    EXPECT_EQ(started, json({{"version", 1}, {"ok", true}, {"tunnel", "connected"}}));

    auto engines = folder.wait_records(1);
    ASSERT_EQ(engines.size(), 1u);
    EXPECT_EQ(folder.running_engines(), std::vector<long>{engines[0]["pid"].get<long>()});
    EXPECT_EQ(engines[0]["argv"][3], folder.config_file().string());
    EXPECT_EQ(engines[0]["cwd"], folder.dir().string());
    // The engine's own web API, which the launch adds, aside.
    json written = json::parse(test::read_file(folder.config_file()));
    const json written_api = written["experimental"]["clash_api"];
    written.erase("experimental");
    EXPECT_EQ(written, service_config);
    EXPECT_EQ(test::file_mode(folder.config_file()), 0600u);

    // The owner learns the API of the engine that runs for them, the one in the file.
    EXPECT_EQ(api, json({{"controller", written_api["external_controller"]},
                         {"secret", written_api["secret"]},
                         {"outbound", "proxy"}}));
    json now = status(alice);
    EXPECT_EQ(now["api"], api);
    EXPECT_FALSE(status(bob).contains("api"));
    EXPECT_EQ(now["tunnel"], "connected");
    EXPECT_EQ(now["route"], "SE");
    EXPECT_TRUE(now["since"].is_number_integer()) << now;
    EXPECT_EQ(now["killswitch"], false);
    EXPECT_EQ(now["version"], 1);

    EXPECT_EQ(ask(plain_request(TunnelRequest::Kind::killswitch, true), alice),
              json({{"version", 1}, {"ok", true}, {"tunnel", "connected"}}));
    EXPECT_EQ(status(alice)["killswitch"], true);

    EXPECT_EQ(ask(plain_request(TunnelRequest::Kind::stop), alice),
              json({{"version", 1}, {"ok", true}}));
    EXPECT_TRUE(folder.running_engines().empty());
    EXPECT_EQ(status(alice), no_tunnel);
    EXPECT_TRUE(events_after(300ms, 1).empty()) << "a stopped engine is nobody's news";
}

TEST_F(TunnelKeeperTest, OnlyTheUserWhoStartedTheTunnelMayChangeIt) {
    ASSERT_EQ(ask(start_request(), alice)["ok"], true);
    const auto engine = folder.wait_records(1).at(0)["pid"].get<long>();

    EXPECT_EQ(ask(start_request(service_config, false, "DE"), bob), in_use);
    EXPECT_EQ(ask(plain_request(TunnelRequest::Kind::stop), bob), in_use);
    EXPECT_EQ(ask(plain_request(TunnelRequest::Kind::killswitch, true), bob), in_use);
    EXPECT_EQ(status(bob), no_tunnel) << "another user's tunnel is not theirs to show";
    EXPECT_EQ(folder.running_engines(), std::vector<long>{engine});
    EXPECT_EQ(status(alice)["route"], "SE");
    EXPECT_EQ(status(alice)["killswitch"], false);

    // The owner may replace it; once it is stopped, anyone may start.
    ASSERT_EQ(ask(start_request(service_config, false, "FI"), alice)["ok"], true);
    EXPECT_EQ(status(alice)["route"], "FI");
    ASSERT_EQ(ask(plain_request(TunnelRequest::Kind::stop), alice)["ok"], true);
    EXPECT_EQ(ask(start_request(service_config, false, "DE"), bob)["ok"], true);
    EXPECT_EQ(status(bob)["route"], "DE");
    EXPECT_EQ(ask(start_request(), alice), in_use);
}

TEST_F(TunnelKeeperTest, AFailedStartAnswersTheEnginesReasonAndLeavesNoOwner) {
    ScopedEnv code("NIVRO_STANDIN_EXIT", "1");
    ScopedEnv say("NIVRO_STANDIN_SAY_ERR", "FATAL[0000] decode config: unknown outbound type");
    EXPECT_EQ(ask(start_request(), alice),
              json({{"version", 1},
                    {"ok", false},
                    {"error", "tunnel_exited: FATAL[0000] decode config: unknown outbound type"}}));
    EXPECT_EQ(status(bob), no_tunnel);
    EXPECT_EQ(ask(plain_request(TunnelRequest::Kind::stop), bob),
              json({{"version", 1}, {"ok", true}}));
    EXPECT_TRUE(events_after(300ms).empty());
}

TEST_F(TunnelKeeperTest, AGuardedMoveThatFailsIsAnsweredAsBlockedAndTheBlockIsTheOwners) {
    ScopedEnv code("NIVRO_STANDIN_EXIT", "1");
    ScopedEnv say("NIVRO_STANDIN_SAY_ERR", "FATAL[0000] start outbound/vless[proxy]: refused");
    ScopedEnv only("NIVRO_STANDIN_EXIT_IF_CONFIG", "refuse-me");
    ASSERT_EQ(ask(start_request(service_config, true), alice)["ok"], true);
    json refused = service_config;
    refused["outbounds"][0]["server"] = "refuse-me.invalid";
    EXPECT_EQ(ask(start_request(refused, true, "DE"), alice),
              json({{"version", 1},
                    {"ok", false},
                    {"error", "tunnel_exited: FATAL[0000] start outbound/vless[proxy]: refused"},
                    {"blocked", true}}));
    json now = status(alice);
    EXPECT_EQ(now["tunnel"], "blocked");
    EXPECT_EQ(now["killswitch"], true);
    EXPECT_EQ(json::parse(test::read_file(folder.config_file())), blocking_tunnel_config(refused));
    EXPECT_EQ(ask(start_request(), bob), in_use);
    EXPECT_EQ(folder.running_engines().size(), 1u);
}

TEST_F(TunnelKeeperTest, AnEngineThatEndsIsToldToItsOwnerOnly) {
    ScopedEnv code("NIVRO_STANDIN_EXIT", "1");
    ScopedEnv later("NIVRO_STANDIN_EXIT_AFTER_MS", "1500");
    ScopedEnv say("NIVRO_STANDIN_SAY_ERR", "FATAL[0001] connection to server lost");
    ASSERT_EQ(ask(start_request(), alice)["ok"], true) << "it ends only after it settled";

    auto seen = events_after(10s);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].first, alice);
    EXPECT_EQ(parse_line(seen[0].second),
              json({{"version", 1},
                    {"event", "tunnel_ended"},
                    {"data", {{"reason", "FATAL[0001] connection to server lost"}}}}));
    EXPECT_EQ(status(alice), no_tunnel);
    EXPECT_TRUE(test::zombie_children().empty());
    // The tunnel is gone, and with it the ownership.
    ScopedEnv stays("NIVRO_STANDIN_EXIT", nullptr);
    EXPECT_EQ(ask(start_request(), bob)["ok"], true);
    EXPECT_EQ(events_after(0ms).size(), 1u);
}

TEST_F(TunnelKeeperTest, TheKillSwitchBlocksWhenTheTunnelEndsUntilTheOwnerLogsOff) {
    ScopedEnv code("NIVRO_STANDIN_EXIT", "1");
    ScopedEnv later("NIVRO_STANDIN_EXIT_AFTER_MS", "1500");
    ScopedEnv say("NIVRO_STANDIN_SAY_ERR", "FATAL[0001] connection to server lost");
    // Only the tunnel ends: the block names no server.
    ScopedEnv only("NIVRO_STANDIN_EXIT_IF_CONFIG", "\"server\"");
    ASSERT_EQ(ask(start_request(service_config, true), alice)["ok"], true);

    auto seen = events_after(10s);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].first, alice);
    EXPECT_EQ(parse_line(seen[0].second)["data"],
              json({{"reason", "FATAL[0001] connection to server lost"}, {"blocked", true}}));
    auto engines = folder.wait_records(2);
    ASSERT_EQ(engines.size(), 2u);
    EXPECT_EQ(folder.running_engines(), std::vector<long>{engines[1]["pid"].get<long>()});
    EXPECT_EQ(json::parse(test::read_file(folder.config_file())),
              blocking_tunnel_config(service_config));
    json now = status(alice);
    EXPECT_EQ(now["tunnel"], "blocked");
    EXPECT_EQ(now["route"], "SE");

    // The block is the owner's, like the tunnel.
    EXPECT_EQ(ask(plain_request(TunnelRequest::Kind::killswitch, false), bob), in_use);
    keeper->user_logged_off(bob);
    EXPECT_EQ(folder.running_engines().size(), 1u);
    keeper->user_logged_off(alice);
    EXPECT_TRUE(folder.running_engines().empty());
    EXPECT_EQ(status(alice), no_tunnel);
    EXPECT_EQ(ask(start_request(), bob)["ok"], true);
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(events_after(0ms).size(), 1u) << "an end the keeper caused is not told";
}

// Nobody else may be there to notice (NIVRO.exe ended, or the window never opened): the
// keeper watches its engine itself.
TEST_F(TunnelKeeperTest, AnEngineThatStopsAnsweringIsEndedOnlyWithTheKillSwitchAndBlocked) {
    const auto switch_file = folder.root() / "api-switch";
    ScopedEnv switches("NIVRO_STANDIN_API_SWITCH", switch_file.c_str());
    keeper = make_keeper({.shown = 300ms, .stall_limit = 2s});
    ASSERT_EQ(ask(start_request(), alice)["ok"], true);
    const auto tunnel_pid = folder.records().at(0)["pid"].get<long>();

    std::ofstream(switch_file) << "silent";
    std::this_thread::sleep_for(4s);
    EXPECT_EQ(folder.running_engines(), std::vector<long>{tunnel_pid})
        << "without the kill-switch a silent engine runs on";
    EXPECT_TRUE(events_after(0ms).empty());

    // Silent for longer than the limit already: the next unanswered request ends it.
    ASSERT_EQ(ask(plain_request(TunnelRequest::Kind::killswitch, true), alice)["ok"], true);
    auto seen = events_after(10s);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].first, alice);
    EXPECT_EQ(parse_line(seen[0].second)["data"],
              json({{"reason", FiguresMonitor::stall_reason}, {"blocked", true}}));
    EXPECT_TRUE(test::wait_until_gone(tunnel_pid));
    EXPECT_EQ(status(alice)["tunnel"], "blocked");
    auto engines = folder.wait_records(2);
    ASSERT_EQ(engines.size(), 2u);
    EXPECT_EQ(folder.running_engines(), std::vector<long>{engines[1]["pid"].get<long>()});
}

TEST_F(TunnelKeeperTest, ALogOffEndsTheTunnelAndTheKeepersEndEndsEverything) {
    ASSERT_EQ(ask(start_request(), alice)["ok"], true);
    keeper->user_logged_off(alice);
    EXPECT_TRUE(folder.running_engines().empty());
    EXPECT_EQ(status(alice), no_tunnel);

    ASSERT_EQ(ask(start_request(), bob)["ok"], true);
    ASSERT_EQ(folder.running_engines().size(), 1u);
    keeper.reset();
    EXPECT_TRUE(folder.running_engines().empty());
    EXPECT_TRUE(events.empty());
}

}  // namespace
}  // namespace nivro::tunnel_service
