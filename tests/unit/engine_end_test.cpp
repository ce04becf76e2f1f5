// The end of the engine as the shells hear of it: told once when the engine ended by
// itself, never when a command or the quit stopped it.
#include "shell/engine_end.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>

#include "core/supervisor.h"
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
    void start() {
        on_worker([&] {
            auto error = start_tunnel(state, folder.dir(), folder.image(), folder.config_file());
            EXPECT_FALSE(error) << error->text();
        });
    }
    std::vector<std::string> told_after(std::chrono::milliseconds wait) {
        std::unique_lock lock(mutex);
        changed.wait_for(lock, wait, [&] { return !told.empty(); });
        return told;
    }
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

}  // namespace
}  // namespace nivro::shell
