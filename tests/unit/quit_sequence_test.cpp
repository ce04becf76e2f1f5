// The command worker's order and the quit: the request in flight is abandoned, nothing
// queued runs, and the stop runs on the worker right behind the command in flight.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "core/core_commands.h"
#include "shell/command_worker.h"
#include "shell/quit_sequence.h"
#include "support/https_server.h"
#include "support/test_pki.h"

namespace nivro::shell {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Events from several threads in the order they happened; the tests compare that order. The mutex
// guards the list, and it also makes plain variables written before an add visible to a thread
// that has waited for that event.
struct Log {
    std::mutex m;
    std::condition_variable cv;
    std::vector<std::string> events;

    void add(std::string e) {
        std::lock_guard lock(m);
        events.push_back(std::move(e));
        cv.notify_all();
    }
    // Searches the whole list, so an event logged before the call counts too. Returns false when
    // the limit passes without it.
    bool wait_for(const std::string& e, std::chrono::milliseconds limit = 10s) {
        std::unique_lock lock(m);
        return cv.wait_for(lock, limit, [&] { return std::find(events.begin(), events.end(), e) != events.end(); });
    }
    // A copy taken under the lock, so that the caller can compare it while other threads still
    // add.
    std::vector<std::string> snapshot() {
        std::lock_guard lock(m);
        return events;
    }
};

TEST(CommandWorker, RunsJobsOneAtATimeInArrivalOrderOffTheCallersThread) {
    Log log;
    std::atomic<int> running{0}, most{0};
    // Sized in advance, so each job writes to a slot of its own and the vector never moves.
    std::vector<std::thread::id> threads(20);
    {
        CommandWorker worker;
        for (int i = 0; i < 20; ++i) {
            ASSERT_TRUE(worker.submit([&, i] {
                // The count rises here and falls at the job's end, so two overlapping jobs would
                // push the maximum to 2. The short sleep makes an overlap likelier to show.
                most = std::max(most.load(), ++running);
                threads[i] = std::this_thread::get_id();
                std::this_thread::sleep_for(1ms);
                log.add(std::to_string(i));
                --running;
            }));
        }
        // Job 19 is submitted last, so with jobs run in arrival order its event means the others
        // have logged theirs.
        ASSERT_TRUE(log.wait_for("19"));
    }
    std::vector<std::string> expected;
    for (int i = 0; i < 20; ++i) expected.push_back(std::to_string(i));
    EXPECT_EQ(log.snapshot(), expected);
    EXPECT_EQ(most.load(), 1);
    for (auto id : threads) {
        EXPECT_EQ(id, threads[0]);
        EXPECT_NE(id, std::this_thread::get_id());
    }
}

TEST(QuitSequence, StopRunsBehindTheCommandInFlightAndNothingElse) {
    Log log;
    std::atomic<bool> cancel{false};
    std::thread::id worker_thread, stop_thread;
    // Declared after the log, the flag and the thread ids, so it is destroyed before them and its
    // jobs never hold dangling references.
    CommandWorker worker;
    // A command that lasts until it is told to stop, like a request abandoned by the cancel flag.
    worker.submit([&] {
        worker_thread = std::this_thread::get_id();
        log.add("connect begins");
        while (!cancel.load()) std::this_thread::sleep_for(1ms);
        std::this_thread::sleep_for(50ms);  // what is left of the command after the cancel
        log.add("connect ends");
    });
    // Waits behind the first job, which cannot end before the cancel, so it is still queued when
    // the quit comes.
    worker.submit([&] { log.add("queued command ran"); });
    // The quit must find the first command already running; otherwise that one would count as
    // queued and be dropped too.
    ASSERT_TRUE(log.wait_for("connect begins"));

    queue_quit(
        worker, cancel,
        [&] {
            stop_thread = std::this_thread::get_id();
            log.add("stop");
        },
        [&] { log.add("done"); });
    // The flag is already set when queue_quit returns. The command in flight ends only once it
    // sees the flag, so setting it from a job behind that command would wait forever.
    EXPECT_TRUE(cancel.load());
    EXPECT_FALSE(worker.submit([&] { log.add("command after quit ran"); }));
    // A second quit changes nothing.
    queue_quit(worker, cancel, [&] { log.add("second stop"); }, [] {});

    ASSERT_TRUE(log.wait_for("done"));
    // Leaves time for a job that should have been dropped, or for the second stop, to show up in
    // the log.
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(log.snapshot(), (std::vector<std::string>{"connect begins", "connect ends", "stop", "done"}));
    EXPECT_EQ(stop_thread, worker_thread);
}

TEST(QuitSequence, AbandonsAServiceRequestThatWouldHangForItsWholeTimeout) {
    test::TempDir dir;
    test::TestPki pki = test::make_test_pki(dir.path() / "pki");
    Log log;
    test::HttpsServer server(pki, [&](test::Exchange& ex) {
        log.add("request arrived");
        // Longer than the client's 15 s timeout, so only the cancel flag can end the request
        // early. The 5 s bound below tells that apart from a request that ran into its timeout.
        ex.pause(30s);
    });
    std::atomic<bool> cancel{false};
    CoreConfig config;
    // The endpoint keeps a pointer to the flag, which must therefore outlive every request made
    // with this configuration.
    config.service = ServiceEndpoint{server.url("/api/nivro"), pki.ca_pem, 15s, &cancel};
    AppState state;
    CommandBodies bodies = make_command_bodies(config, state);

    json result;
    CommandWorker worker;
    worker.submit([&] {
        auto outcome = dispatch(bodies, "get_routes", json::object());
        result = std::get<json>(outcome);
        log.add("get_routes answered");
    });
    // Quits only once the server has the request, so what is abandoned is a request in flight and
    // not a queued command.
    ASSERT_TRUE(log.wait_for("request arrived"));
    const auto quit_at = std::chrono::steady_clock::now();
    queue_quit(worker, cancel, [&] { log.add("stop"); }, [&] { log.add("done"); });
    ASSERT_TRUE(log.wait_for("done", 10s));
    EXPECT_LT(std::chrono::steady_clock::now() - quit_at, 5s) << "the request ran on instead of being abandoned";
    EXPECT_EQ(log.snapshot(), (std::vector<std::string>{"request arrived", "get_routes answered", "stop", "done"}));
    // An abandoned request still gives its command an ordinary answer, the offline one, so the
    // worker can go on to the stop.
    EXPECT_EQ(result, (json{{"ok", false}, {"offline", true}}));
}

}  // namespace
}  // namespace nivro::shell
