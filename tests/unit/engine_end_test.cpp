// The end of the engine as the shells hear of it: told once when the engine ended by
// itself, never when a command or the quit stopped it.
#include "shell/engine_end.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>

#include "core/kill_switch.h"
#include "core/supervisor.h"
#include "core/tunnel_config.h"
#include "shell/quit_sequence.h"
#include "tunnel_test_support.h"

namespace nivro::shell {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test::EngineFolder;
using test::ScopedEnv;

class EngineEndTest : public ::testing::Test {
  protected:
    EngineFolder folder;
    AppState state;
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> told;
    std::atomic<bool> cancel{false};
    // Last: joined before anything its jobs use goes away.
    CommandWorker worker;

    void SetUp() override {
        // The window's thread is played by whoever posts: the order is what matters here.
        report_engine_ends(
            state, worker, folder.dir(), folder.image(), [](std::function<void()> task) { task(); },
            [this](const std::string& data) {
                std::lock_guard lock(mutex);
                told.push_back(data);
                changed.notify_all();
            });
    }
    void TearDown() override {
        stop_tunnel(state, folder.dir(), folder.image());
        state.engine_ended = nullptr;
    }

    void on_worker(std::function<void()> job) {
        std::promise<void> done;
        worker.submit([&] {
            job();
            done.set_value();
        });
        done.get_future().wait();
    }
    void start(EngineRole role = {}) {
        on_worker([&] {
            auto error = start_tunnel(state, folder.dir(), folder.image(), folder.config_file(), role);
            EXPECT_FALSE(error) << error->text();
        });
    }
    // As a connect with the kill-switch on leaves it: the service's configuration written
    // and kept with the engine.
    void start_guarded() {
        ASSERT_TRUE(write_tunnel_config(folder.dir(), service_config));
        start(EngineRole{service_config, false});
    }
    std::vector<std::string> told_after(std::chrono::milliseconds wait, std::size_t count) {
        std::unique_lock lock(mutex);
        changed.wait_for(lock, wait, [&] { return told.size() >= count; });
        return told;
    }

    const json service_config = {
        {"inbounds", json::array({{{"type", "tun"}, {"tag", "tun-in"}, {"auto_route", true}}})},
        {"outbounds", json::array({{{"type", "vless"}, {"tag", "proxy"}, {"server", "se.pop.nivro.invalid"}}})},
        {"route", {{"final", "proxy"}}}};
    std::vector<std::string> told_after(std::chrono::milliseconds wait) { return told_after(wait, 1); }
};

TEST_F(EngineEndTest, AnEngineThatEndsByItselfIsToldOnceWithItsReason) {
    ScopedEnv code("NIVRO_STANDIN_EXIT", "2");
    ScopedEnv later("NIVRO_STANDIN_EXIT_AFTER_MS", "300");
    ScopedEnv say("NIVRO_STANDIN_SAY_ERR", "FATAL[0000] start service: \"tun\" refused");
    start();
    auto seen = told_after(10s);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(json::parse(seen[0]), json({{"reason", "FATAL[0000] start service: \"tun\" refused"}}));
    EXPECT_EQ(tunnel_generation(state), 0u) << "the slot is empty";
    EXPECT_TRUE(test::zombie_children().empty());
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(told_after(0ms).size(), 1u);
}

TEST_F(EngineEndTest, EnginesStoppedByADisconnectAMoveOrTheQuitAreNotTold) {
    start();
    on_worker([&] { stop_tunnel(state, folder.dir(), folder.image()); });  // disconnect
    start();
    on_worker([&] {  // a move: the old engine goes, a new one starts
        stop_tunnel(state, folder.dir(), folder.image());
        EXPECT_FALSE(start_tunnel(state, folder.dir(), folder.image(), folder.config_file()));
    });
    std::promise<void> quit_done;
    queue_quit(worker, cancel, [&] { stop_tunnel(state, folder.dir(), folder.image()); },
               [&] { quit_done.set_value(); });
    quit_done.get_future().wait();
    EXPECT_TRUE(test::zombie_children().empty());
    EXPECT_TRUE(told_after(1s).empty()) << told_after(0ms)[0];
}

TEST_F(EngineEndTest, WithTheKillSwitchOnALostTunnelIsReplacedByABlockUntilDisconnected) {
    ScopedEnv code("NIVRO_STANDIN_EXIT", "1");
    ScopedEnv later("NIVRO_STANDIN_EXIT_AFTER_MS", "300");
    ScopedEnv say("NIVRO_STANDIN_SAY_ERR", "FATAL[0001] connection to server lost");
    // Only the tunnel ends: the blocking configuration names no server.
    ScopedEnv only("NIVRO_STANDIN_EXIT_IF_CONFIG", "\"server\"");
    start_guarded();
    auto seen = told_after(10s);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(json::parse(seen[0]),
              json({{"reason", "FATAL[0001] connection to server lost"}, {"blocked", true}}));

    auto engines = folder.wait_records(2);
    ASSERT_EQ(engines.size(), 2u);
    EXPECT_EQ(folder.running_engines(), std::vector<long>{engines[1]["pid"].get<long>()});
    EXPECT_EQ(engines[1]["argv"][3], folder.config_file().string());
    json written = json::parse(test::read_file(folder.config_file()));
    EXPECT_EQ(written, blocking_tunnel_config(service_config));
    EXPECT_EQ(written["inbounds"], service_config["inbounds"]);
    EXPECT_FALSE(written.contains("outbounds"));
    EXPECT_NE(tunnel_generation(state), 0u) << "the block is the slot's engine";

    // A disconnect ends the block, and that end is nobody's news.
    on_worker([&] { stop_tunnel(state, folder.dir(), folder.image()); });
    EXPECT_TRUE(folder.running_engines().empty());
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(told_after(0ms).size(), 1u);
}

TEST_F(EngineEndTest, AKillSwitchThatCannotBlockSaysSoWithTheBlocksOwnReason) {
    ScopedEnv code("NIVRO_STANDIN_EXIT", "1");
    ScopedEnv later("NIVRO_STANDIN_EXIT_AFTER_MS", "300");
    ScopedEnv say("NIVRO_STANDIN_SAY_ERR", "FATAL[0000] start inbound/tun[tun-in]: permission denied");
    start_guarded();
    auto seen = told_after(10s);
    ASSERT_EQ(seen.size(), 1u);
    // The block's engine refused its configuration just as the tunnel's did.
    EXPECT_EQ(json::parse(seen[0]),
              json({{"reason", "FATAL[0000] start inbound/tun[tun-in]: permission denied"},
                    {"killswitch_failed", "FATAL[0000] start inbound/tun[tun-in]: permission denied"}}));
    EXPECT_EQ(folder.wait_records(2).size(), 2u) << "the block was tried";
    EXPECT_EQ(tunnel_generation(state), 0u);
    EXPECT_TRUE(folder.running_engines().empty());
    EXPECT_TRUE(test::zombie_children().empty());
}

TEST_F(EngineEndTest, AKillSwitchWhoseEngineIsGoneSaysWhy) {
    ScopedEnv code("NIVRO_STANDIN_EXIT", "1");
    ScopedEnv later("NIVRO_STANDIN_EXIT_AFTER_MS", "1000");
    start_guarded();
    folder.wait_records(1);
    std::filesystem::remove(folder.engine());
    auto seen = told_after(10s);
    ASSERT_EQ(seen.size(), 1u);
    json data = json::parse(seen[0]);
    EXPECT_EQ(data["reason"], "exit status 1");
    ASSERT_TRUE(data.contains("killswitch_failed")) << data;
    EXPECT_NE(data["killswitch_failed"].get<std::string>(), "") << data;
    EXPECT_FALSE(data.contains("blocked"));
    EXPECT_EQ(tunnel_generation(state), 0u);
}

TEST_F(EngineEndTest, ABlockThatEndsLaterIsToldAsTheKillSwitchFailing) {
    ScopedEnv code("NIVRO_STANDIN_EXIT", "1");
    ScopedEnv later("NIVRO_STANDIN_EXIT_AFTER_MS", "1500");
    ScopedEnv say("NIVRO_STANDIN_SAY_ERR", "FATAL[0002] tun device removed");
    start(EngineRole{{}, true});
    auto seen = told_after(10s);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(json::parse(seen[0]), json({{"reason", "FATAL[0002] tun device removed"},
                                          {"killswitch_failed", "FATAL[0002] tun device removed"}}));
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(folder.records().size(), 1u) << "a block is never started again";
}

TEST_F(EngineEndTest, WithoutTheKillSwitchNothingStartsAfterTheEnd) {
    ScopedEnv code("NIVRO_STANDIN_EXIT", "1");
    ScopedEnv later("NIVRO_STANDIN_EXIT_AFTER_MS", "300");
    ASSERT_TRUE(write_tunnel_config(folder.dir(), service_config));
    start();
    auto seen = told_after(10s);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(json::parse(seen[0]), json({{"reason", "exit status 1"}}));
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(folder.records().size(), 1u);
    EXPECT_EQ(json::parse(test::read_file(folder.config_file())), service_config);
}

}  // namespace
}  // namespace nivro::shell
