// A start counts only once the engine is up: the stand-in engine plays the real one's slow
// start (its "sing-box started" line a second and more late, its web API listening only from
// then), one that never comes up, and log settings that hide the line.
#include "core/tunnel_launch.h"

#include <gtest/gtest.h>

#include "core/kill_switch.h"
#include "core/supervisor.h"
#include "platform/http.h"
#include "tunnel_test_support.h"

namespace nivro {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test::EngineFolder;
using test::ScopedEnv;
using Clock = std::chrono::steady_clock;

const json service_config = {{"inbounds", json::array()},
                             {"outbounds", json::array({{{"type", "direct"}, {"tag", "out"}}})}};

json with_log(json log) {
    json config = service_config;
    if (!log.is_null()) config["log"] = std::move(log);
    return config;
}

class TunnelLaunchTest : public ::testing::Test {
  protected:
    EngineFolder folder;
    AppState state;

    void TearDown() override { stop_tunnel(state, folder.dir(), folder.image()); }

    TunnelLaunch launch_on(json config, bool kill_switch = false) {
        TunnelLaunch launch;
        launch.program_dir = folder.dir();
        launch.engine_image = folder.image();
        launch.config = std::move(config);
        launch.route = "SE";
        launch.kill_switch = kill_switch;
        return launch;
    }

    // launch_tunnel and settle_launch as connect runs them; the failure, if any, and how long
    // the settle took from the engine's start.
    std::pair<std::optional<json>, Clock::duration> connect(TunnelLaunch& launch) {
        auto failed = launch_tunnel(state, launch);
        if (failed) return {failed, 0s};
        failed = settle_launch(state, launch);
        return {failed, Clock::now() - launch.started_at};
    }

    bool api_answers(const TunnelLaunch& launch) {
        if (!launch.api) return false;
        platform::HttpRequest request;
        request.url = "http://" + launch.api->controller + "/version";
        request.head_timeout = 1s;
        request.headers = {{"Authorization", "Bearer " + launch.api->secret}};
        request.direct = true;
        auto answer = platform::http_exchange(request);
        return answer.got_status && answer.status == 200;
    }

    bool no_engine_left() {
        for (const auto& line : folder.records())
            if (!test::wait_until_gone(line["pid"].get<long>(), 5s)) return false;
        return tunnel_generation(state) == 0;
    }
};

// Whatever the log settings, success comes once the engine is up, not before: its line when
// the settings let it through, its API when they hide it. A line NIVRO waits for that never
// comes would end in the limit instead.
TEST_F(TunnelLaunchTest, ASlowStartIsConnectedOnlyOnceTheEngineIsUp) {
    ScopedEnv slow("NIVRO_STANDIN_STARTED_AFTER_MS", "1500");
    const std::vector<std::pair<const char*, json>> cases = {
        {"no log member", nullptr},
        {"empty log", json::object()},
        {"info", {{"level", "info"}}},
        {"debug with time stamps", {{"level", "debug"}, {"timestamp", true}}},
        {"to stderr", {{"output", "stderr"}}},
        {"warn: line hidden", {{"level", "warn"}}},
        {"disabled", {{"disabled", true}, {"level", "info"}}},
        {"to a file", {{"level", "info"}, {"output", "engine.log"}}},
    };
    for (const auto& [name, log] : cases) {
        SCOPED_TRACE(name);
        auto launch = launch_on(with_log(log));
        auto [failed, took] = connect(launch);
        ASSERT_FALSE(failed) << failed->dump();
        EXPECT_GE(took, 1500ms) << "claimed before the engine was up";
        EXPECT_LT(took, 5s) << "waited for a line that was never to come";
        EXPECT_TRUE(api_answers(launch));
        stop_tunnel(state, folder.dir(), folder.image());
    }
}

TEST_F(TunnelLaunchTest, AnEngineThatNeverComesUpFailsItsStartAtTheLimit) {
    ScopedEnv hang("NIVRO_STANDIN_HANG_START", "1");
    const std::vector<std::tuple<const char*, json, std::string>> cases = {
        {"line shown", nullptr, "tunnel_start_failed: the engine did not say it was up within 2 s"},
        {"line hidden",
         {{"level", "error"}},
         "tunnel_start_failed: the engine's API did not answer within 2 s"},
    };
    for (const auto& [name, log, error] : cases) {
        SCOPED_TRACE(name);
        auto launch = launch_on(with_log(log));
        launch.start_limit = 2s;
        auto [failed, took] = connect(launch);
        ASSERT_TRUE(failed) << "a start that never came up was called connected";
        EXPECT_EQ(*failed, json({{"ok", false}, {"error", error}}));
        EXPECT_GE(took, 2s);
        EXPECT_LT(took, 4s);
        EXPECT_TRUE(no_engine_left());
        EXPECT_TRUE(test::zombie_children().empty());
    }
}

TEST_F(TunnelLaunchTest, AnEngineThatEndsDuringASlowStartFailsWithItsReason) {
    ScopedEnv slow("NIVRO_STANDIN_STARTED_AFTER_MS", "3000");
    ScopedEnv code("NIVRO_STANDIN_EXIT", "1");
    ScopedEnv later("NIVRO_STANDIN_EXIT_AFTER_MS", "1000");
    ScopedEnv say("NIVRO_STANDIN_SAY_ERR",
                  "FATAL[0001] start service: start inbound/tun[tun-in]: timeout");
    auto launch = launch_on(service_config);
    auto [failed, took] = connect(launch);
    ASSERT_TRUE(failed) << "claimed before the engine was up";
    EXPECT_EQ(
        *failed,
        json({{"ok", false},
              {"error",
               "tunnel_exited: FATAL[0001] start service: start inbound/tun[tun-in]: timeout"}}));
    EXPECT_TRUE(no_engine_left());
}

// A new engine that fails while the kill-switch guarded a running tunnel: the block takes
// over, and is called up only once it says so, though the configuration hides INFO.
TEST_F(TunnelLaunchTest, TheBlockAfterAFailedMoveIsUpOnlyOnceItSaysSo) {
    auto first = launch_on(with_log({{"level", "warn"}}), true);
    ASSERT_FALSE(connect(first).first);
    ScopedEnv slow("NIVRO_STANDIN_STARTED_AFTER_MS", "1500");
    // Only the tunnel fails: the block has no outbounds.
    ScopedEnv code("NIVRO_STANDIN_EXIT", "1");
    ScopedEnv only("NIVRO_STANDIN_EXIT_IF_CONFIG", "\"outbounds\"");
    auto move = launch_on(with_log({{"level", "warn"}}), true);
    auto [failed, took] = connect(move);
    ASSERT_TRUE(failed);
    EXPECT_EQ((*failed)["blocked"], true) << failed->dump();
    EXPECT_GE(took, 1500ms) << "the block was called up before it said so";
    EXPECT_EQ(tunnel_state(state).kind, TunnelState::Kind::blocked);
}

TEST_F(TunnelLaunchTest, TheBlockWaitsForItsLineAndFailsWhenItNeverComes) {
    const json from = with_log({{"level", "warn"}});
    {
        ScopedEnv slow("NIVRO_STANDIN_STARTED_AFTER_MS", "1500");
        const auto begun = Clock::now();
        EXPECT_EQ(start_block(state, from, "SE", folder.dir(), folder.image()), std::nullopt);
        EXPECT_GE(Clock::now() - begun, 1500ms) << "called up before it said so";
        EXPECT_EQ(tunnel_state(state).kind, TunnelState::Kind::blocked);
        stop_tunnel(state, folder.dir(), folder.image());
    }
    ScopedEnv hang("NIVRO_STANDIN_HANG_START", "1");
    const auto begun = Clock::now();
    auto failed = start_block(state, from, "SE", folder.dir(), folder.image(), 2s);
    EXPECT_EQ(failed, std::optional<std::string>("the block did not say it was up within 2 s"));
    EXPECT_GE(Clock::now() - begun, 2s);
    EXPECT_TRUE(no_engine_left());
}

// Ending the program gives up a start that is still waiting at once, and starts no block; a
// block that waits after a failed move is given up too.
TEST_F(TunnelLaunchTest, ACancelEndsAWaitingStartAtOnce) {
    ScopedEnv hang("NIVRO_STANDIN_HANG_START", "1");
    std::atomic<bool> cancel{false};
    const auto cancel_soon = [&] {
        cancel = false;
        return std::thread([&] {
            std::this_thread::sleep_for(700ms);
            cancel = true;
        });
    };
    {
        auto launch = launch_on(service_config, true);
        launch.cancel = &cancel;
        auto quit = cancel_soon();
        auto [failed, took] = connect(launch);
        quit.join();
        ASSERT_TRUE(failed);
        EXPECT_EQ(*failed, json({{"ok", false}, {"error", "tunnel_start_cancelled"}}));
        EXPECT_LT(took, 2s);
        EXPECT_TRUE(no_engine_left());
    }
    ScopedEnv up("NIVRO_STANDIN_HANG_START", nullptr);
    auto first = launch_on(service_config, true);
    ASSERT_FALSE(connect(first).first);
    // The move's engine fails at once; its block never comes up.
    ScopedEnv hang_again("NIVRO_STANDIN_HANG_START", "1");
    ScopedEnv code("NIVRO_STANDIN_EXIT", "1");
    ScopedEnv only("NIVRO_STANDIN_EXIT_IF_CONFIG", "\"outbounds\"");
    auto move = launch_on(service_config, true);
    move.cancel = &cancel;
    auto quit = cancel_soon();
    auto [failed, took] = connect(move);
    quit.join();
    ASSERT_TRUE(failed);
    EXPECT_EQ((*failed)["killswitch_failed"], "the block's start was given up") << failed->dump();
    EXPECT_LT(took, 2s);
    EXPECT_TRUE(no_engine_left());
}

}  // namespace
}  // namespace nivro
