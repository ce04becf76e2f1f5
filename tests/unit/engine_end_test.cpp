// The end of the engine as the shells hear of it: told once when the engine ended by
// itself, never when a command or the quit stopped it.
#include "shell/engine_end.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>

#include <netinet/in.h>
#include <sys/socket.h>

#include "core/connect.h"
#include "core/kill_switch.h"
#include "core/service_request.h"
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
    // Stops whatever a test left running, here on the test's own thread, and clears the state's
    // callback while the fixture behind it still exists. Several tests arrive with the slot
    // already empty.
    void TearDown() override {
        stop_tunnel(state, folder.dir(), folder.image());
        state.engine_ended = nullptr;
    }

    // Submits the job and blocks until it has run, so a test sees its effects in order and the
    // lambda may capture locals by reference.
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
        // The file has to be there before the start, which is handed its path. A failure here
        // leaves this helper, not the calling test.
        ASSERT_TRUE(write_tunnel_config(folder.dir(), service_config));
        EngineRole role;
        role.kill_switch_from = service_config;
        role.config = service_config;
        role.route = "SE";
        start(std::move(role));
    }
    // Waits until count reports have come or the time is up, and returns a copy taken under the
    // lock; a shorter list means a timeout. It returns as soon as the count is reached, so it
    // cannot show that no more follow: for that, tests sleep first and then ask with 0ms.
    std::vector<std::string> told_after(std::chrono::milliseconds wait, std::size_t count) {
        std::unique_lock lock(mutex);
        changed.wait_for(lock, wait, [&] { return told.size() >= count; });
        return told;
    }

    // The "server" key is the text that tests give to NIVRO_STANDIN_EXIT_IF_CONFIG: the tunnel's
    // file holds it, the block's file, without outbounds, does not. json::array is spelled out so
    // that a list of one object stays a list.
    const json service_config = {
        {"inbounds", json::array({{{"type", "tun"}, {"tag", "tun-in"}, {"auto_route", true}}})},
        {"outbounds", json::array({{{"type", "vless"}, {"tag", "proxy"}, {"server", "se.pop.nivro.invalid"}}})},
        {"route", {{"final", "proxy"}}}};
    std::vector<std::string> told_after(std::chrono::milliseconds wait) { return told_after(wait, 1); }
};

// The line said on stderr becomes the reason in place of the exit status; an engine that says
// nothing is told as "exit status 1" in other tests.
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
    // told_after returned at the first report; this pause gives a second one time to arrive before
    // the count is read again.
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(told_after(0ms).size(), 1u);
}

// Three engines run in turn: one is stopped and not replaced, one is stopped and replaced within
// the same job, and the last is ended by the quit. A single report from any of them fails the
// test.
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
    // The wait lasts the full second when nothing comes. The [0] in the message is evaluated only
    // if the check fails, when the list has an entry.
    EXPECT_TRUE(told_after(1s).empty()) << told_after(0ms)[0];
}

// Both engines inherit the same variables, so the exit has to depend on the configuration's text:
// the tunnel ends after 300 ms with status 1, the block started in its place keeps running.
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
    // The TUN inbound stays, with its auto_route, and the outbounds go: traffic is still routed
    // into the interface, but no server is named to carry it on.
    EXPECT_EQ(written["inbounds"], service_config["inbounds"]);
    EXPECT_FALSE(written.contains("outbounds"));
    EXPECT_NE(tunnel_generation(state), 0u) << "the block is the slot's engine";

    // A disconnect ends the block, and that end is nobody's news.
    on_worker([&] { stop_tunnel(state, folder.dir(), folder.image()); });
    EXPECT_TRUE(folder.running_engines().empty());
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(told_after(0ms).size(), 1u);
}

// Nothing ties the exit to a configuration here, so the block's engine fails like the tunnel's, at
// 300 ms and thus before the 1000 ms set for having started. One report covers both: the tunnel's
// end under reason, the block's under killswitch_failed.
TEST_F(EngineEndTest, AKillSwitchThatCannotBlockSaysSoWithTheBlocksOwnReason) {
    ScopedEnv code("NIVRO_STANDIN_EXIT", "1");
    ScopedEnv later("NIVRO_STANDIN_EXIT_AFTER_MS", "300");
    // Both fail before they are up.
    ScopedEnv starting("NIVRO_STANDIN_STARTED_AFTER_MS", "1000");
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

// On Linux a running process survives the removal of its program file. The tunnel's engine, known
// to run from its record, therefore ends by its own exit after 1000 ms, and it is the block that
// cannot be started.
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
    // Has to end the test on failure: reading a missing key of a non-const json adds a null, and
    // taking a string from that throws.
    ASSERT_TRUE(data.contains("killswitch_failed")) << data;
    EXPECT_NE(data["killswitch_failed"].get<std::string>(), "") << data;
    EXPECT_FALSE(data.contains("blocked"));
    EXPECT_EQ(tunnel_generation(state), 0u);
}

// Starts a block directly, with no tunnel before it. There is one end to tell, so the same text
// stands under reason and killswitch_failed.
TEST_F(EngineEndTest, ABlockThatEndsLaterIsToldAsTheKillSwitchFailing) {
    ScopedEnv code("NIVRO_STANDIN_EXIT", "1");
    ScopedEnv later("NIVRO_STANDIN_EXIT_AFTER_MS", "1500");
    ScopedEnv say("NIVRO_STANDIN_SAY_ERR", "FATAL[0002] tun device removed");
    EngineRole block;
    block.blocking = true;
    start(std::move(block));
    auto seen = told_after(10s);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(json::parse(seen[0]), json({{"reason", "FATAL[0002] tun device removed"},
                                          {"killswitch_failed", "FATAL[0002] tun device removed"}}));
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(folder.records().size(), 1u) << "a block is never started again";
}

// The configuration is on disk, but the role has no kill_switch_from: the file alone does not arm
// the kill-switch. It must also stay as written, where a block would have replaced it.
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

// A service that takes connections and never says a word: the kernel completes the
// handshake into the backlog, nobody reads.
class SilentService {
  public:
    // sin_port stays 0, so the kernel picks a free port and getsockname reads it back into addr. A
    // failed socket call shows up in bind, which rejects descriptor -1.
    SilentService() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd_, 16) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
            throw std::runtime_error("no silent service");
        port_ = ntohs(addr.sin_port);
    }
    ~SilentService() { ::close(fd_); }
    std::string base_url() const { return "https://127.0.0.1:" + std::to_string(port_) + "/api/nivro"; }

  private:
    int fd_;
    int port_ = 0;
};

// A pending request occupies the other lane while the tunnel is lost on the default one. The block
// must come while that request still waits, which the last lines check before they release it.
TEST_F(EngineEndTest, TheBlockDoesNotWaitBehindARequestToASilentService) {
    SilentService silent;
    std::atomic<bool> give_up{false};
    std::promise<json> routes;
    // A get_routes, as the page sends it, on the lane of commands that do not touch the tunnel.
    worker.submit(
        [&] {
            // 30 s keep the request pending through the engine's 300 ms and the second allowed for
            // the block; give_up ends it early.
            ServiceEndpoint endpoint{silent.base_url(), std::nullopt, 30s, &give_up};
            routes.set_value(request_service(endpoint, "GET", "/routes"));
        },
        CommandWorker::Lane::other);

    ScopedEnv code("NIVRO_STANDIN_EXIT", "1");
    ScopedEnv later("NIVRO_STANDIN_EXIT_AFTER_MS", "300");
    ScopedEnv only("NIVRO_STANDIN_EXIT_IF_CONFIG", "\"server\"");
    start_guarded();
    auto engines = folder.wait_records(1);
    ASSERT_EQ(engines.size(), 1u);
    ASSERT_TRUE(test::wait_until_gone(engines[0]["pid"].get<long>(), 5s));
    const auto ended = std::chrono::steady_clock::now();
    ASSERT_EQ(folder.wait_records(2, 1s).size(), 2u) << "the block's engine came within a second of the end";
    EXPECT_LT(std::chrono::steady_clock::now() - ended, 1s);
    auto seen = told_after(1s);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(json::parse(seen[0])["blocked"], true);

    auto answer = routes.get_future();
    // A wait of 0 ms just asks for the state: timeout means the job has not set its value, so the
    // block did not depend on the request ending.
    EXPECT_EQ(answer.wait_for(0ms), std::future_status::timeout) << "the request was still waiting";
    give_up = true;
    EXPECT_EQ(answer.get(), (json{{"ok", false}, {"offline", true}}));
}

// The kill-switch switched while a tunnel runs, and what a reloaded page is told.
class KillSwitchNowTest : public EngineEndTest {
  protected:
    CoreConfig config() const {
        CoreConfig c;
        c.program_dir = folder.dir();
        c.engine_image = folder.image();
        return c;
    }
    json set(bool on) {
        json answer;
        on_worker([&] { answer = set_killswitch_command(config(), state, on); });
        return answer;
    }
    json now() {
        json answer;
        on_worker([&] { answer = get_tunnel_state(config(), state); });
        return answer;
    }
    // Keeps role.config but sets no kill_switch_from: the kill-switch is off, while the engine's
    // configuration is at hand for switching it on later.
    void start_unguarded() {
        ASSERT_TRUE(write_tunnel_config(folder.dir(), service_config));
        EngineRole role;
        role.config = service_config;
        role.route = "DE";
        start(std::move(role));
    }
};

// A tunnel started without the kill-switch is armed while it runs, lost, and its block then ended
// by switching off. The 800 ms before the exit leave room for the state queries and the switch.
TEST_F(KillSwitchNowTest, SwitchedOnWhileConnectedALaterLossIsBlocked) {
    EXPECT_EQ(now(),
              (json{{"ok", true},
                    {"tunnel", "none"},
                    {"route", nullptr},
                    {"since", nullptr},
                    {"killswitch", false},
                    {"engine", {{"name", "sing-box"}, {"status", "ok"}, {"version", "1.13.2"}}}}));
    ScopedEnv code("NIVRO_STANDIN_EXIT", "1");
    ScopedEnv later("NIVRO_STANDIN_EXIT_AFTER_MS", "800");
    ScopedEnv only("NIVRO_STANDIN_EXIT_IF_CONFIG", "\"server\"");
    const auto before = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::system_clock::now().time_since_epoch()).count();
    start_unguarded();
    json connected = now();
    EXPECT_EQ(connected["tunnel"], "connected");
    EXPECT_EQ(connected["route"], "DE");
    EXPECT_EQ(connected["killswitch"], false);
    EXPECT_GE(connected["since"].get<std::int64_t>(), before);
    EXPECT_LE(connected["since"].get<std::int64_t>(), before + 5000);

    EXPECT_EQ(set(true), (json{{"ok", true}, {"tunnel", "connected"}}));
    EXPECT_EQ(now()["killswitch"], true);
    auto seen = told_after(10s);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(json::parse(seen[0])["blocked"], true);
    json blocked = now();
    EXPECT_EQ(blocked["tunnel"], "blocked");
    EXPECT_EQ(blocked["route"], "DE") << "the route the block stands in for";
    EXPECT_EQ(blocked["killswitch"], true);

    // Switched off while blocked: the block ends, and a stop is nobody's news.
    EXPECT_EQ(set(false), (json{{"ok", true}, {"tunnel", "none"}}));
    EXPECT_TRUE(folder.running_engines().empty());
    EXPECT_EQ(now()["tunnel"], "none");
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(told_after(0ms).size(), 1u);
}

// The reverse: started guarded, disarmed while running. The count of records would give a block
// away even if its engine ended at once.
TEST_F(KillSwitchNowTest, SwitchedOffWhileConnectedALaterLossIsOnlyLost) {
    ScopedEnv code("NIVRO_STANDIN_EXIT", "1");
    ScopedEnv later("NIVRO_STANDIN_EXIT_AFTER_MS", "800");
    start_guarded();
    EXPECT_EQ(now()["killswitch"], true);
    EXPECT_EQ(set(false), (json{{"ok", true}, {"tunnel", "connected"}}));
    auto seen = told_after(10s);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_FALSE(json::parse(seen[0]).contains("blocked")) << seen[0];
    EXPECT_EQ(folder.wait_records(2, 500ms).size(), 1u) << "no block was started";
    EXPECT_EQ(set(true), (json{{"ok", true}, {"tunnel", "none"}})) << "nothing runs to switch";
}

// A move or reconnect with the kill-switch on whose new engine dies: the block takes over.
class GuardedMoveTest : public KillSwitchNowTest {
  protected:
    GuardedMoveTest() { service.answer_config(test::http_answer(200, service_config.dump())); }
    json connect(bool killswitch) {
        CoreConfig c = config();
        c.service = service.endpoint();
        ConnectArgs args;
        args.route = "FI";
        args.killswitch = killswitch;
        json answer;
        on_worker([&] { answer = connect_tunnel(c, state, args); });
        return answer;
    }
    // The order of these three matters: the keys are made in this folder, and the service is built
    // from the keys.
    test::TempDir certs;
    test::TestPki pki = test::make_test_pki(certs.path());
    test::FakeService service{pki};
};

// The first connect runs with no exit set and succeeds. In the second the new tunnel exits and the
// block holds. In the third the exit no longer depends on the configuration, so tunnel and block
// both end, and what ran before it is a block, not a tunnel.
TEST_F(GuardedMoveTest, ANewEngineThatDiesLeavesTheBlockNotAnOpenInternet) {
    ASSERT_EQ(connect(true)["ok"], true);
    {
        ScopedEnv code("NIVRO_STANDIN_EXIT", "1");
        ScopedEnv say("NIVRO_STANDIN_SAY_ERR", "FATAL[0000] start service: initialize outbound[0]: bad key");
        ScopedEnv only("NIVRO_STANDIN_EXIT_IF_CONFIG", "\"server\"");
        EXPECT_EQ(connect(true), (json{{"ok", false},
                                       {"error", "tunnel_exited: FATAL[0000] start service: initialize outbound[0]: bad key"},
                                       {"blocked", true}}));
        json blocked = now();
        EXPECT_EQ(blocked["tunnel"], "blocked");
        EXPECT_EQ(blocked["route"], "FI");
        EXPECT_EQ(json::parse(test::read_file(folder.config_file())), blocking_tunnel_config(service_config));
        EXPECT_EQ(folder.running_engines().size(), 1u);
    }
    {
        // The block cannot hold either.
        ScopedEnv code("NIVRO_STANDIN_EXIT", "1");
        ScopedEnv say("NIVRO_STANDIN_SAY_ERR", "FATAL[0000] start service: no rights");
        json answer = connect(true);
        EXPECT_EQ(answer["error"], "tunnel_exited: FATAL[0000] start service: no rights");
        EXPECT_EQ(answer["killswitch_failed"], "FATAL[0000] start service: no rights");
        EXPECT_FALSE(answer.contains("blocked"));
        EXPECT_EQ(now()["tunnel"], "none");
    }
    EXPECT_TRUE(folder.running_engines().empty());
    EXPECT_TRUE(told_after(300ms).empty()) << "a connect's own failure is its answer, not an event";
}

// A block needs both the kill-switch and something running before. The first connect has the
// switch but no engine before it, the last an engine but no switch. Whole answers are compared, so
// an added blocked or killswitch_failed would fail them.
TEST_F(GuardedMoveTest, WithoutTheKillSwitchOrWithNothingBeforeNoBlockStarts) {
    ScopedEnv code("NIVRO_STANDIN_EXIT", "1");
    EXPECT_EQ(connect(true), (json{{"ok", false}, {"error", "tunnel_exited: exit status 1"}})) << "nothing ran before";
    EXPECT_EQ(now()["tunnel"], "none");
    {
        // Null removes the variable for this scope, so this engine stays up; a running process
        // does not notice when the outer value returns.
        ScopedEnv fine("NIVRO_STANDIN_EXIT", nullptr);
        ASSERT_EQ(connect(false)["ok"], true);
    }
    EXPECT_EQ(connect(false), (json{{"ok", false}, {"error", "tunnel_exited: exit status 1"}}));
    EXPECT_EQ(now()["tunnel"], "none");
    EXPECT_TRUE(folder.running_engines().empty());
}

}  // namespace
}  // namespace nivro::shell
