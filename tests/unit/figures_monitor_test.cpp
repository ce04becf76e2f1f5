// The connected view's figures, measured through the engine's own web API: the stand-in
// engine serves it (secret checked, a real HTTPS delay test against a loopback server,
// switches to fail, slow down and go silent), and the monitor reads it as NIVRO runs it.
#include "core/figures_monitor.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "core/supervisor.h"
#include "core/tunnel_launch.h"
#include "shell/command_worker.h"
#include "shell/engine_end.h"
#include "tunnel_test_support.h"

namespace nivro {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test::EngineFolder;
using test::ScopedEnv;
using Clock = std::chrono::steady_clock;

// Feeds delay_figures hand-worked sample lists. Loss is the failed share in percent. Jitter is the
// mean absolute step between neighbouring results, with failures skipped, and both are rounded to
// one decimal. {10, 11, 13} steps by 1 and 2, so jitter is 1.5; {100, 101, 101, 100} steps by 1, 0
// and 1, so 2/3 becomes 0.7.
TEST(DelayFigures, LossAndJitterOfTheLastResults) {
    struct Case {
        // Oldest first, in milliseconds; nullopt is a test that failed.
        std::deque<std::optional<int>> samples;
        double loss;
        // Empty unless at least two results succeeded, since one result has no neighbour to differ
        // from.
        std::optional<double> jitter;
    };
    const std::vector<Case> cases = {
        {{}, 0, std::nullopt},
        {{40}, 0, std::nullopt},
        {{std::nullopt}, 100, std::nullopt},
        {{40, 50, 30}, 0, 15},               // |50-40| and |30-50|
        {{40, std::nullopt, 50}, 33.3, 10},  // a failure between two results: still consecutive
        {{std::nullopt, 40, std::nullopt, std::nullopt}, 75, std::nullopt},
        {{10, 11, 13}, 0, 1.5},
        {{100, 101, 101, 100}, 0, 0.7},  // two thirds, to one decimal
    };
    for (const auto& c : cases) {
        auto figures = delay_figures(c.samples);
        EXPECT_DOUBLE_EQ(figures.loss, c.loss) << c.samples.size();
        // ASSERT, not EXPECT: the dereference below needs a value in both, and a mismatch must end
        // the test before it.
        ASSERT_EQ(figures.jitter.has_value(), c.jitter.has_value()) << c.samples.size();
        if (c.jitter) {
            EXPECT_DOUBLE_EQ(*figures.jitter, *c.jitter);
        }
    }
}

// What the monitor told, in order.
struct Told {
    // One of "figures", "tunnel_stalled", "tunnel_unreachable" or "tunnel_ended"; the first three
    // come from the monitor's callbacks, the last from the engine-end report.
    std::string event;
    json data;
};

// Member order matters here. The certificates need their folder, the environment and the server
// need the certificates, and the server's handler reads target_pause_ms. The monitor comes after
// the state, log and mutex that it and its callbacks use, so it is also destroyed before them.
class FiguresMonitorTest : public ::testing::Test {
  protected:
    EngineFolder folder;
    test::TempDir pki_dir;
    test::TestPki pki = test::make_test_pki(pki_dir.path());
    std::filesystem::path switch_file = folder.root() / "api-switch";
    // The engine trusts the test CA for its delay test, and takes its switches from a file.
    ScopedEnv trust{"SSL_CERT_FILE", pki.ca_pem.c_str()};
    // Set while the fixture is built, so it is in the environment before connect() launches an
    // engine. The path stays the same for the whole test; only the file's content changes.
    ScopedEnv switches{"NIVRO_STANDIN_API_SWITCH", switch_file.c_str()};
    // The Service API's host, as the delay test's target: answers after a moment.
    std::atomic<int> target_pause_ms{100};
    // The pause puts a floor of about 100 ms under a measured delay, which tells a real round trip
    // from an invented number.
    test::HttpsServer target{pki, [this](test::Exchange& ex) {
                                 ex.pause(std::chrono::milliseconds(target_pause_ms.load()));
                                 ex.reply(200, R"([])");
                             }};
    AppState state;
    // Guards `told`, which callbacks append to while the test's thread reads it.
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<Told> told;
    shell::CommandWorker worker;
    std::unique_ptr<FiguresMonitor> monitor;

    void SetUp() override {
        // The dispatcher runs its task at once on the calling thread, so the end of an engine
        // reaches `told` without an event loop.
        shell::report_engine_ends(
            state, worker, folder.dir(), folder.image(), [](std::function<void()> task) { task(); },
            [this](const std::string& data) { tell("tunnel_ended", json::parse(data)); });
    }
    void TearDown() override {
        // The monitor goes first, so it no longer watches the state or calls back into the fixture
        // while the tunnel is stopped and the end handler is cleared.
        monitor.reset();
        stop_tunnel(state, folder.dir(), folder.image());
        state.engine_ended = nullptr;
    }

    void tell(const std::string& event, json data) {
        std::lock_guard lock(mutex);
        told.push_back({event, std::move(data)});
        changed.notify_all();
    }

    void start_monitor(FigureTimings timings = {}, bool shown = true) {
        // Gives the path /api/nivro/routes, which the first test looks for among the target's
        // requests.
        FiguresMonitor::Setup setup{state, target.url("/api/nivro") + "/routes"};
        setup.on_figures = [this](const json& data) { tell("figures", data); };
        setup.on_stalled = [this](bool stalled) {
            tell("tunnel_stalled", json{{"stalled", stalled}});
        };
        setup.on_unreachable = [this](bool unreachable) {
            tell("tunnel_unreachable", json{{"unreachable", unreachable}});
        };
        setup.timings = timings;
        monitor = std::make_unique<FiguresMonitor>(std::move(setup));
        // Set in both cases, so a test that asks for a hidden window does not depend on the
        // monitor's initial setting.
        monitor->set_window_shown(shown);
    }

    // As connect runs the engine: the web API set up in the written configuration.
    void connect(bool kill_switch = false) {
        TunnelLaunch launch;
        launch.program_dir = folder.dir();
        launch.engine_image = folder.image();
        launch.config = config;
        launch.route = "SE";
        launch.kill_switch = kill_switch;
        // Both steps return an error value when they fail and nothing when they succeed. The same
        // `launch` goes through both, and after them it must hold the web API the monitor reads.
        auto failed = launch_tunnel(state, launch);
        ASSERT_FALSE(failed) << failed->dump();
        failed = settle_launch(state, launch);
        ASSERT_FALSE(failed) << failed->dump();
        ASSERT_TRUE(launch.api);
    }

    // Opening the stream truncates the file, so new words replace the old ones instead of adding
    // to them. The temporary closes at the end of the statement, so the words are written out
    // before the call returns.
    void set_switch(const std::string& words) { std::ofstream(switch_file) << words; }

    // The first event told after `from` (an index into `told`) that `match` accepts.
    std::optional<Told> wait_for(std::size_t from, std::chrono::milliseconds limit,
                                 const std::function<bool(const Told&)>& match) {
        // The lock is held while `match` runs, so a matcher must not call told_count() or
        // all_told(): the mutex is not recursive. Events already told since `from` count as well,
        // so nothing is missed between an action and its wait. A timeout returns nullopt.
        std::unique_lock lock(mutex);
        std::optional<Told> found;
        changed.wait_for(lock, limit, [&] {
            for (std::size_t i = from; i < told.size(); ++i) {
                if (match(told[i])) {
                    // A copy, because a later push_back may move the vector's elements once the
                    // lock is released.
                    found = told[i];
                    return true;
                }
            }
            return false;
        });
        return found;
    }
    // Taken as the start index for wait_for, it keeps events from an earlier phase of a test from
    // satisfying a later wait.
    std::size_t told_count() {
        std::lock_guard lock(mutex);
        return told.size();
    }
    // Returns a copy, so tests can loop over it and assert while callbacks keep appending.
    std::vector<Told> all_told() {
        std::lock_guard lock(mutex);
        return told;
    }
    static std::function<bool(const Told&)> figures_where(std::function<bool(const json&)> match) {
        return [match](const Told& t) { return t.event == "figures" && match(t.data); };
    }
    static std::function<bool(const Told&)> unreachable_is(bool unreachable) {
        return [unreachable](const Told& t) {
            return t.event == "tunnel_unreachable" && t.data["unreachable"] == unreachable;
        };
    }
    static std::function<bool(const Told&)> stalled_is(bool stalled) {
        return [stalled](const Told& t) {
            return t.event == "tunnel_stalled" && t.data["stalled"] == stalled;
        };
    }

    // The .invalid domain is reserved and never resolves, so the proxy outbound cannot reach a
    // real server. json::array keeps the single inbound a list, where bare braces around one
    // object would be ambiguous.
    const json config = {
        {"inbounds",
         json::array({{{"type", "mixed"}, {"tag", "mixed-in"}, {"listen", "127.0.0.1"}}})},
        {"outbounds",
         json::array({{{"type", "vless"}, {"tag", "proxy"}, {"server", "se.pop.nivro.invalid"}},
                      {{"type", "direct"}, {"tag", "direct"}}})},
        {"route", {{"final", "proxy"}}}};
};

TEST_F(FiguresMonitorTest, FiguresComeFromRealDelayTestsAndFollowASlowOrFailingTunnel) {
    connect();
    start_monitor({.shown = 300ms});

    // Ten results through the engine's API: each a real HTTPS request to the service's host.
    auto first =
        wait_for(0, 20s, figures_where([](const json& d) { return d["samples"].size() >= 10; }));
    ASSERT_TRUE(first);
    const json& figures = first->data;
    ASSERT_TRUE(figures["ping"].is_number()) << figures;
    EXPECT_GE(figures["ping"].get<int>(), 100) << "the target's own pause is in the delay";
    EXPECT_LT(figures["ping"].get<int>(), 1500);
    EXPECT_EQ(figures["loss"], 0);
    ASSERT_TRUE(figures["jitter"].is_number());
    EXPECT_LT(figures["jitter"].get<double>(), 500);
    for (const auto& s : figures["samples"]) EXPECT_TRUE(s.is_number()) << figures;
    // Rates from two readings of the engine's totals (the stand-in moves no bytes).
    EXPECT_EQ(figures["up"], 0) << figures;
    EXPECT_EQ(figures["down"], 0) << figures;
    bool head_to_routes = false;
    for (const auto& r : target.requests())
        head_to_routes |= r.method == "HEAD" && r.target == "/api/nivro/routes";
    EXPECT_TRUE(head_to_routes) << "the delay test goes to the Service API's own host";

    // Slower: the next results carry the engine's extra time.
    set_switch("slow 600");
    // The engine's 600 ms on top of the target's 100 ms gives the 700 ms floor.
    auto slow = wait_for(told_count(), 10s, figures_where([](const json& d) {
                             return d["ping"].is_number() && d["ping"].get<int>() >= 700;
                         }));
    ASSERT_TRUE(slow);
    EXPECT_LT(slow->data["ping"].get<int>(), 3000);
    // The step from about 100 ms to about 700 ms is among the samples, so jitter cannot be zero.
    EXPECT_GT(slow->data["jitter"].get<double>(), 0);

    // Failing tests are answers: lost samples, no ping, and no stall.
    set_switch("fail");
    const auto before_fail = told_count();
    auto failing = wait_for(before_fail, 10s, figures_where([](const json& d) {
                                const auto& s = d["samples"];
                                // The size check comes first because size() is unsigned: with
                                // fewer than three samples the subtraction would wrap round.
                                return s.size() >= 3 && s[s.size() - 1].is_null() &&
                                       s[s.size() - 2].is_null() && s[s.size() - 3].is_null();
                            }));
    ASSERT_TRUE(failing);
    // Ping follows the newest test, so it is null here even if older samples in the window
    // succeeded.
    EXPECT_TRUE(failing->data["ping"].is_null());
    std::size_t nulls = 0;
    for (const auto& s : failing->data["samples"]) nulls += s.is_null();
    // Works the loss out again from the samples told with it. Rounding to one decimal moves a
    // value by at most 0.05: 3 lost of 13 is 23.077, told as 23.1.
    EXPECT_NEAR(failing->data["loss"].get<double>(),
                100.0 * nulls / failing->data["samples"].size(), 0.05);
    EXPECT_GT(failing->data["loss"].get<double>(), 0);
    EXPECT_LE(failing->data["samples"].size(), figure_samples);
    for (const auto& t : all_told()) EXPECT_NE(t.event, "tunnel_stalled") << t.data;

    // Back to normal: ping again.
    set_switch("");
    EXPECT_TRUE(wait_for(told_count(), 10s,
                         figures_where([](const json& d) { return d["ping"].is_number(); })));
}

TEST_F(FiguresMonitorTest,
       AnEngineThatStopsAnsweringIsToldStalledWithinSevenSecondsAndAgainWhenItAnswers) {
    connect();
    start_monitor();  // the product's own timings
    ASSERT_TRUE(
        wait_for(0, 10s, figures_where([](const json& d) { return d["ping"].is_number(); })));

    set_switch("silent");
    const auto silent_at = Clock::now();
    // The wait is a second longer than the bound checked below, so a slightly late stall fails on
    // its measured time rather than as a missing event.
    auto stalled = wait_for(told_count(), 8s, stalled_is(true));
    ASSERT_TRUE(stalled) << "no stall told";
    EXPECT_LE(Clock::now() - silent_at, 7s);
    // No kill-switch: the engine runs on.
    EXPECT_NE(tunnel_generation(state), 0u);

    set_switch("");
    const auto answering_at = Clock::now();
    ASSERT_TRUE(wait_for(told_count(), 5s, stalled_is(false)));
    EXPECT_LE(Clock::now() - answering_at, 3s);
    EXPECT_TRUE(wait_for(told_count(), 10s,
                         figures_where([](const json& d) { return d["ping"].is_number(); })));
}

// Failed delay tests that the engine answers: the route carries nothing, the engine runs.
TEST_F(FiguresMonitorTest,
       FiveFailedTestsInARowAreAnUnreachableRouteNotALostTunnelAndOnePassingTestEndsIt) {
    connect(true);  // the kill-switch on: still no block
    // The stall limit is short on purpose: with the kill-switch on, failures wrongly taken for
    // silence would end the tunnel within this test.
    start_monitor({.shown = 200ms, .stall_limit = 1s});
    ASSERT_TRUE(
        wait_for(0, 10s, figures_where([](const json& d) { return d["ping"].is_number(); })));
    const auto generation = tunnel_generation(state);

    set_switch("fail");
    const auto from = told_count();
    ASSERT_TRUE(wait_for(from, 10s, unreachable_is(true)));
    // Told at the fifth failure in a row, not before.
    std::size_t trailing = 0;
    // Walks the log up to the unreachable event and counts the failures at the tail of each
    // figures event; a passing sample resets the count. Four in a row may be seen before it, but
    // not five, so the unreachable event must be told ahead of the figures that carry the fifth
    // failure.
    for (const auto& t : all_told()) {
        if (t.event == "tunnel_unreachable") break;
        if (t.event != "figures") continue;
        trailing = 0;
        for (const auto& s : t.data["samples"]) trailing = s.is_null() ? trailing + 1 : 0;
        EXPECT_LT(trailing, unreachable_after) << t.data;
    }
    auto next = wait_for(from, 5s, figures_where([](const json& d) {
                             const auto& s = d["samples"];
                             return s.size() >= unreachable_after && s.back().is_null();
                         }));
    ASSERT_TRUE(next);
    std::this_thread::sleep_for(1500ms);  // past the stall limit
    // The same generation means the same engine run, not one that was lost and replaced.
    EXPECT_EQ(tunnel_generation(state), generation);
    EXPECT_EQ(tunnel_state(state).kind, TunnelState::Kind::connected);
    std::size_t told_true = 0;
    for (const auto& t : all_told()) {
        EXPECT_NE(t.event, "tunnel_ended") << t.data;
        EXPECT_NE(t.event, "tunnel_stalled") << t.data;
        told_true += unreachable_is(true)(t);
    }
    EXPECT_EQ(told_true, 1u) << "told once, not at every failed test";

    set_switch("");
    ASSERT_TRUE(wait_for(from, 5s, unreachable_is(false)));

    // Gone with its engine.
    set_switch("fail");
    // A fresh index is needed, as the first unreachable event is still in the log and would match
    // at once.
    const auto again = told_count();
    ASSERT_TRUE(wait_for(again, 10s, unreachable_is(true)));
    stop_tunnel(state, folder.dir(), folder.image());
    // The switch still says fail, so no passing test can have cleared the state; only the stop
    // can.
    EXPECT_TRUE(wait_for(again, 3s, unreachable_is(false)));
}

TEST_F(FiguresMonitorTest, WithoutTheKillSwitchALongStallLeavesTheEngineRunning) {
    connect(false);
    start_monitor({.shown = 300ms, .stall_limit = 1500ms});
    ASSERT_TRUE(wait_for(0, 10s, figures_where([](const json&) { return true; })));
    const auto generation = tunnel_generation(state);
    set_switch("silent");
    ASSERT_TRUE(wait_for(0, 10s, stalled_is(true)));
    // One second past the 1500 ms limit, enough for a wrongly applied limit to show.
    std::this_thread::sleep_for(2500ms);
    EXPECT_EQ(tunnel_generation(state), generation);
    for (const auto& t : all_told()) EXPECT_NE(t.event, "tunnel_ended") << t.data;
}

TEST_F(FiguresMonitorTest,
       WithTheKillSwitchAStallLongerThanTheLimitIsALostTunnelAndTheBlockTakesOver) {
    connect(true);
    start_monitor({.shown = 300ms, .stall_limit = 3s});
    ASSERT_TRUE(wait_for(0, 10s, figures_where([](const json&) { return true; })));
    // Read before the silence, while the tunnel's engine is the only one recorded; the block's
    // engine becomes the second record.
    const auto tunnel_pid = folder.records().at(0)["pid"].get<long>();
    set_switch("silent");
    const auto silent_at = Clock::now();
    ASSERT_TRUE(wait_for(0, 10s, stalled_is(true)));
    auto ended = wait_for(0, 15s, [](const Told& t) { return t.event == "tunnel_ended"; });
    ASSERT_TRUE(ended);
    // The 100 ms below the 3 s limit allows for the clock here starting apart from the monitor's
    // own.
    EXPECT_GE(Clock::now() - silent_at, 2900ms) << "not before the limit";
    EXPECT_EQ(ended->data, json({{"reason", FiguresMonitor::stall_reason}, {"blocked", true}}));
    EXPECT_TRUE(test::wait_until_gone(tunnel_pid));
    EXPECT_EQ(tunnel_state(state).kind, TunnelState::Kind::blocked);
    // The stall went with the engine; the block serves no API to measure.
    EXPECT_TRUE(wait_for(0, 3s, stalled_is(false)));
    auto engines = folder.wait_records(2);
    ASSERT_EQ(engines.size(), 2u);
    // Only the second engine, the block, may still run. A leftover tunnel engine would make the
    // list longer and fail the comparison.
    EXPECT_EQ(folder.running_engines(), std::vector<long>{engines[1]["pid"].get<long>()});
}

TEST_F(FiguresMonitorTest, AHiddenWindowGetsHealthOnlyAndTheTrafficComesBackWhenShown) {
    connect();
    start_monitor({.shown = 300ms, .hidden = 400ms}, false);
    auto hidden =
        wait_for(0, 10s, figures_where([](const json& d) { return d["samples"].size() >= 3; }));
    ASSERT_TRUE(hidden);
    for (const auto& t : all_told()) {
        if (t.event != "figures") continue;
        // Null, not 0: a hidden window gets no traffic reading, which differs from a tunnel that
        // moves no bytes.
        EXPECT_TRUE(t.data["up"].is_null()) << t.data;
        EXPECT_TRUE(t.data["down"].is_null()) << t.data;
    }
    EXPECT_TRUE(hidden->data["ping"].is_number());

    monitor->set_window_shown(true);
    EXPECT_TRUE(wait_for(told_count(), 5s,
                         figures_where([](const json& d) { return d["up"].is_number(); })));

    // Rates from the growth of the engine's totals between two readings.
    set_switch("traffic 1200 34000");
    // This first positive rate may span the moment of the switch. If traffic flowed for only half
    // the interval, 1200 would read as about 600, so its size is not checked.
    auto moving = wait_for(told_count(), 10s, figures_where([](const json& d) {
                               return d["down"].is_number() && d["down"].get<double>() > 0;
                           }));
    ASSERT_TRUE(moving);
    // The next pair of readings lies wholly inside the switch's time.
    auto steady = wait_for(told_count(), 10s, figures_where([](const json& d) {
                               return d["down"].is_number() && d["down"].get<double>() > 0;
                           }));
    ASSERT_TRUE(steady);
    // A tenth either way, 1080 to 1320, allows for uneven spacing between readings.
    EXPECT_NEAR(steady->data["up"].get<double>(), 1200, 120) << steady->data;
    EXPECT_NEAR(steady->data["down"].get<double>(), 34000, 3400) << steady->data;
}

TEST_F(FiguresMonitorTest, ANewTunnelStartsAfreshAndADisconnectStopsTheTests) {
    connect();
    start_monitor({.shown = 200ms});
    set_switch("fail");
    ASSERT_TRUE(
        wait_for(0, 10s, figures_where([](const json& d) { return d["samples"].size() >= 3; })));
    // Cleared before the move, so the new engine's first test can pass. A single sample with loss
    // 0 then cannot come from the failures collected before.
    set_switch("");
    connect();  // a move: a new engine, a new API
    auto fresh = wait_for(told_count(), 10s,
                          figures_where([](const json& d) { return d["samples"].size() == 1; }));
    ASSERT_TRUE(fresh) << "the old engine's results were kept";
    EXPECT_EQ(fresh->data["loss"], 0);

    stop_tunnel(state, folder.dir(), folder.image());
    // Lets a test already under way finish and be told before the counts are taken.
    std::this_thread::sleep_for(500ms);
    const auto after_stop = told_count();
    const auto target_requests = target.requests().size();
    // Five times the 200 ms interval, so a monitor that was still testing would show up in one of
    // the two counts.
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(told_count(), after_stop);
    EXPECT_EQ(target.requests().size(), target_requests);
}

}  // namespace
}  // namespace nivro
