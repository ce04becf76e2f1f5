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
#include "support/https_server.h"
#include "support/test_pki.h"
#include "tunnel_test_support.h"

namespace nivro::tunnel_service {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test::EngineFolder;
using test::ScopedEnv;

// The two users of these tests. The keeper gets the user as a plain string beside each request,
// and the tests vary that string alone to ask as the owner or as somebody else.
const std::string alice = "S-1-5-21-1-2-3-1001";
const std::string bob = "S-1-5-21-1-2-3-1002";

// No TUN inbound: these tests run in the machine's own network.
const json service_config = {
    {"inbounds", json::array({{{"type", "mixed"}, {"tag", "mixed-in"}, {"listen", "127.0.0.1"}}})},
    {"outbounds",
     json::array({{{"type", "vless"}, {"tag", "proxy"}, {"server", "se.pop.nivro.invalid"}}})},
    {"route", {{"final", "proxy"}}}};

// The request leaves delay_url unset, so a tunnel started with it as it stands has no delay test.
// A test that wants one sets delay_url on the result before asking.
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

// Checks that an answer is one line ended by one newline: the first newline found must also be the
// last character, so "{}\n" passes with 2 == 3 - 1. An empty line slips through that comparison,
// since both sides wrap to the same largest value, which is why the first check asks for non-empty
// too. Parsing has exceptions off: bad JSON gives a discarded value, and the caller's comparison
// fails instead of the test being thrown out.
json parse_line(const std::string& line) {
    EXPECT_TRUE(!line.empty() && line.back() == '\n') << line;
    EXPECT_EQ(line.find('\n'), line.size() - 1) << "one line: " << line;
    return json::parse(line, nullptr, false);
}

// What a user who is not the owner gets for a start, stop, kill-switch or figures request while
// somebody else's tunnel or block is there. A status request is answered with no_tunnel instead.
const json in_use = {{"version", 1}, {"ok", false}, {"error", "tunnel_in_use"}};
// Every status tells of the service's own engine (the stand-in answers as 1.13.2).
const json engine_ok = {{"name", "sing-box"}, {"status", "ok"}, {"version", "1.13.2"}};
// The whole status when the asking user has no tunnel. It is compared as one object, so a route or
// start time of another user's tunnel that leaked into the answer would fail the test.
const json no_tunnel = {{"version", 1},       {"ok", true},       {"tunnel", "none"},
                        {"route", nullptr},   {"since", nullptr}, {"killswitch", false},
                        {"engine", engine_ok}};

class TunnelKeeperTest : public ::testing::Test {
  protected:
    // Order matters here: members are built from the top down and destroyed from the bottom up.
    // The keeper's initializer uses folder, and its callback uses mutex, changed and events, so
    // all four must be declared before keeper and outlive it.
    EngineFolder folder;
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::pair<std::string, std::string>> events;  // user, line
    std::unique_ptr<TunnelKeeper> keeper = make_keeper();

    std::unique_ptr<TunnelKeeper> make_keeper(FigureTimings watch = {}) {
        return std::make_unique<TunnelKeeper>(
            folder.dir(), folder.image(),
            [this](const std::string& user, const std::string& line) {
                // The callback runs on a thread other than the test's, which may be waiting in
                // events_after at that moment, so the list is changed only under the lock.
                std::lock_guard lock(mutex);
                events.emplace_back(user, line);
                changed.notify_all();
            },
            watch);
    }

    // Ends the keeper while the members its callback writes to still exist. A test may have reset
    // it already; a second reset on an empty pointer does nothing.
    void TearDown() override { keeper.reset(); }

    json ask(const TunnelRequest& request, const std::string& user) {
        return parse_line(keeper->handle(request, user));
    }
    json status(const std::string& user) {
        return ask(plain_request(TunnelRequest::Kind::status), user);
    }

    // Returns a copy of the events once there are count of them, or whatever has come when the
    // wait runs out; it does not fail by itself, so callers check the size. Where no event is
    // expected the full wait passes, and a wait of 0ms simply takes the present list. The copy is
    // made while the lock is still held.
    std::vector<std::pair<std::string, std::string>> events_after(std::chrono::milliseconds wait,
                                                                  std::size_t count = 1) {
        std::unique_lock lock(mutex);
        changed.wait_for(lock, wait, [&] { return events.size() >= count; });
        return events;
    }
};

TEST_F(TunnelKeeperTest, RunsTheEngineOfItsFolderForTheUserAndTellsItsState) {
    EXPECT_EQ(status(alice), no_tunnel);
    const json started = ask(start_request(), alice);
    EXPECT_EQ(started, json({{"version", 1}, {"ok", true}, {"tunnel", "connected"}}));

    auto engines = folder.wait_records(1);
    ASSERT_EQ(engines.size(), 1u);
    // The one live process must be the one that left the record, which rules out a second engine
    // started beside it.
    EXPECT_EQ(folder.running_engines(), std::vector<long>{engines[0]["pid"].get<long>()});
    EXPECT_EQ(engines[0]["argv"][3], folder.config_file().string());
    EXPECT_EQ(engines[0]["cwd"], folder.dir().string());
    // The engine's own web API, which the launch adds, aside.
    json written = json::parse(test::read_file(folder.config_file()));
    // Copied before the member is erased: the rest of the file can then be compared with the
    // configuration as it was sent, and the secret and address are still at hand for the search
    // below.
    const json written_api = written["experimental"]["clash_api"];
    written.erase("experimental");
    EXPECT_EQ(written, service_config);
    // Only the file's owner may read or write it, since it holds the API secret.
    EXPECT_EQ(test::file_mode(folder.config_file()), 0600u);

    // The engine's API stays the keeper's: no answer names its address or its secret.
    const std::string secret = written_api.value("secret", "");
    const std::string controller = written_api.value("external_controller", "");
    // An assertion that stops the test: the searches below prove something only if there is a real
    // secret to look for.
    ASSERT_EQ(secret.size(), 64u) << written_api;
    json now = status(alice);
    for (const json& answer : {started, now, status(bob)}) {
        EXPECT_EQ(answer.dump().find(secret), std::string::npos) << answer;
        EXPECT_EQ(answer.dump().find(controller), std::string::npos) << answer;
        EXPECT_FALSE(answer.contains("api")) << answer;
    }
    EXPECT_EQ(now["tunnel"], "connected");
    EXPECT_EQ(now["route"], "SE");
    // The start time depends on the clock, so only its type is checked.
    EXPECT_TRUE(now["since"].is_number_integer()) << now;
    EXPECT_EQ(now["killswitch"], false);
    EXPECT_EQ(now["version"], 1);

    // Changing the kill-switch on a running tunnel is answered with the tunnel's state, and the
    // next status shows the new setting.
    EXPECT_EQ(ask(plain_request(TunnelRequest::Kind::killswitch, true), alice),
              json({{"version", 1}, {"ok", true}, {"tunnel", "connected"}}));
    EXPECT_EQ(status(alice)["killswitch"], true);

    EXPECT_EQ(ask(plain_request(TunnelRequest::Kind::stop), alice),
              json({{"version", 1}, {"ok", true}}));
    EXPECT_TRUE(folder.running_engines().empty());
    EXPECT_EQ(status(alice), no_tunnel);
    EXPECT_TRUE(events_after(300ms, 1).empty()) << "a stopped engine is nobody's news";
}

TunnelRequest figures_request(TunnelRequest::Figure figure) {
    TunnelRequest request;
    request.kind = TunnelRequest::Kind::figures;
    request.figure = figure;
    return request;
}

// The owner's NIVRO.exe asks the keeper for each figure; the keeper measures through its
// engine's API (the real stand-in: secret checked, a real HTTPS delay test) and answers the
// figure alone.
TEST_F(TunnelKeeperTest, TheOwnerAsksForTheFiguresWhichTheKeeperMeasuresThroughItsEngine) {
    using Figure = TunnelRequest::Figure;
    test::TempDir pki_dir;
    test::TestPki pki = test::make_test_pki(pki_dir.path());
    // The engine inherits its environment when it starts, so the test authority must be in place
    // before the start for its HTTPS delay test to accept the target's certificate.
    ScopedEnv trust("SSL_CERT_FILE", pki.ca_pem.c_str());
    // The environment names only the file, because the environment of a running process can't be
    // changed from outside. The file's content can, which is how this test alters the engine's
    // behaviour further down without a restart.
    const auto switch_file = folder.root() / "api-switch";
    ScopedEnv switches("NIVRO_STANDIN_API_SWITCH", switch_file.c_str());
    // The temporary stream is closed at the end of the statement, so the text is in the file
    // before the next request. The later writes rely on the same thing.
    std::ofstream(switch_file) << "traffic 1000 3000";
    test::HttpsServer target{pki, [](test::Exchange& ex) {
                                 // The pause sets a floor for the measured delay: a figure below
                                 // 100 could not have come from a full exchange with this target.
                                 ex.pause(100ms);
                                 ex.reply(200, "[]");
                             }};
    // The final route leads to the selector "pick", whose first entry is the vless outbound
    // "proxy", so the way out is a proxy protocol and a delay test is possible. The direct
    // outbound is there for the last case, which puts it first in the selector.
    const json config = {
        {"inbounds", service_config["inbounds"]},
        {"outbounds",
         json::array({{{"type", "direct"}, {"tag", "direct"}},
                      {{"type", "vless"}, {"tag", "proxy"}, {"server", "x.invalid"}},
                      {{"type", "selector"}, {"tag", "pick"}, {"outbounds", {"proxy"}}}})},
        {"route", {{"final", "pick"}}}};
    TunnelRequest start = start_request(config);
    start.delay_url = target.url("/api/nivro/routes");

    // Asked before any start, so there is no engine to measure through.
    EXPECT_EQ(ask(figures_request(Figure::delay), alice),
              json({{"version", 1}, {"ok", false}, {"error", "no_tunnel"}}));
    ASSERT_EQ(ask(start, alice)["ok"], true);
    const std::string secret =
        json::parse(test::read_file(folder.config_file()))["experimental"]["clash_api"]["secret"];

    EXPECT_EQ(ask(figures_request(Figure::answers), alice), json({{"version", 1}, {"ok", true}}));
    const json delay = ask(figures_request(Figure::delay), alice);
    EXPECT_EQ(delay["ok"], true) << delay;
    ASSERT_TRUE(delay["delay"].is_number_integer()) << delay;
    EXPECT_GE(delay["delay"].get<int>(), 100);
    EXPECT_LT(delay["delay"].get<int>(), 3000);
    // Three members: version, ok and delay. A fourth would mean that the answer tells more than
    // the figure.
    EXPECT_EQ(delay.size(), 3u) << delay;
    EXPECT_GE(target.requests().size(), 1u) << "no delay test reached the target";
    EXPECT_EQ(target.requests().at(0).target, "/api/nivro/routes");

    const json first = ask(figures_request(Figure::traffic), alice);
    // The totals grow with time, so the two readings need a gap between them for the second to be
    // larger.
    std::this_thread::sleep_for(1100ms);
    const json second = ask(figures_request(Figure::traffic), alice);
    for (const json& traffic : {first, second}) {
        EXPECT_EQ(traffic["ok"], true) << traffic;
        EXPECT_TRUE(traffic["upload_total"].is_number_integer()) << traffic;
        EXPECT_TRUE(traffic["download_total"].is_number_integer()) << traffic;
        EXPECT_EQ(traffic.size(), 4u) << "the totals alone, no connection: " << traffic;
        EXPECT_EQ(traffic.dump().find(secret), std::string::npos);
    }
    EXPECT_GT(second["download_total"].get<long long>(), first["download_total"].get<long long>());

    // Another user learns nothing of it; a failed test is a figure, a silent engine none.
    EXPECT_EQ(ask(figures_request(Figure::delay), bob), in_use);
    EXPECT_EQ(ask(figures_request(Figure::traffic), bob), in_use);
    // The engine's API still replies here but reports the test as failed, which gives ok with a
    // null delay. With "silent" there is no reply at all, and the request itself fails with
    // engine_silent.
    std::ofstream(switch_file) << "fail";
    EXPECT_EQ(ask(figures_request(Figure::delay), alice),
              json({{"version", 1}, {"ok", true}, {"delay", nullptr}}));
    std::ofstream(switch_file) << "silent";
    const json silent = {{"version", 1}, {"ok", false}, {"error", "engine_silent"}};
    EXPECT_EQ(ask(figures_request(Figure::answers), alice), silent);
    EXPECT_EQ(ask(figures_request(Figure::traffic), alice), silent);
    std::ofstream(switch_file) << "";

    // No delay test without a target, nor through a way out that is not a proxy protocol.
    const json no_test = {{"version", 1}, {"ok", false}, {"error", "no_delay_test"}};
    // The owner starts again over a running tunnel, which replaces it. This request has no
    // delay_url, so the delay is refused while the engine itself still answers.
    ASSERT_EQ(ask(start_request(config), alice)["ok"], true);
    EXPECT_EQ(ask(figures_request(Figure::delay), alice), no_test);
    EXPECT_EQ(ask(figures_request(Figure::answers), alice)["ok"], true);
    json direct_first = config;
    // Only the selector's order changes: with "direct" first, the way out is no longer a proxy
    // protocol, and the delay is refused although delay_url is set this time.
    direct_first["outbounds"][2]["outbounds"] = {"direct", "proxy"};
    start = start_request(direct_first);
    start.delay_url = target.url("/api/nivro/routes");
    ASSERT_EQ(ask(start, alice)["ok"], true);
    EXPECT_EQ(ask(figures_request(Figure::delay), alice), no_test);

    ASSERT_EQ(ask(plain_request(TunnelRequest::Kind::stop), alice)["ok"], true);
    EXPECT_EQ(ask(figures_request(Figure::answers), alice),
              json({{"version", 1}, {"ok", false}, {"error", "no_tunnel"}}));
}

// A delay test takes seconds; the owner's other requests are not held back behind it.
TEST_F(TunnelKeeperTest, AMeasurementInFlightHoldsNoOtherRequestBack) {
    test::TempDir pki_dir;
    test::TestPki pki = test::make_test_pki(pki_dir.path());
    ScopedEnv trust("SSL_CERT_FILE", pki.ca_pem.c_str());
    test::HttpsServer target{pki, [](test::Exchange& ex) {
                                 // Long enough for the status requests to be made and timed while
                                 // the delay test is still waiting for its reply.
                                 ex.pause(2500ms);
                                 ex.reply(200, "[]");
                             }};
    TunnelRequest start = start_request();
    start.delay_url = target.url("/routes");
    ASSERT_EQ(ask(start, alice)["ok"], true);
    json delay;
    // The request blocks until the measurement is done, so it needs a thread of its own. That
    // thread writes delay, which the test must not read before the join.
    std::thread measuring(
        [&] { delay = ask(figures_request(TunnelRequest::Figure::delay), alice); });
    // Waits until the target has seen the request, so that the timing below surely falls within
    // the measurement. The limit keeps a delay test that never begins from hanging the test.
    const auto limit = std::chrono::steady_clock::now() + 5s;
    while (target.requests().empty() && std::chrono::steady_clock::now() < limit)
        std::this_thread::sleep_for(5ms);
    // An EXPECT, not an ASSERT: an ASSERT would return with the thread still joinable, and its
    // destructor would end the whole program.
    EXPECT_FALSE(target.requests().empty()) << "no delay test began";
    const auto before = std::chrono::steady_clock::now();
    EXPECT_EQ(status(bob), no_tunnel);
    EXPECT_EQ(status(alice)["tunnel"], "connected");
    // Had the two status requests waited behind the measurement, they would have taken most of the
    // target's 2.5 s, well over this limit.
    EXPECT_LT(std::chrono::steady_clock::now() - before, 1s);
    measuring.join();
    EXPECT_EQ(delay["ok"], true) << delay;
}

TEST_F(TunnelKeeperTest, OnlyTheUserWhoStartedTheTunnelMayChangeIt) {
    ASSERT_EQ(ask(start_request(), alice)["ok"], true);
    // Kept to prove later that the refused requests left this very process running, not a
    // restarted one.
    const auto engine = folder.wait_records(1).at(0)["pid"].get<long>();

    // Another route is asked for, so that a start wrongly let through would also show in the
    // owner's status below.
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
    // Ownership has moved with the new start: the first owner is now refused like anyone else.
    EXPECT_EQ(ask(start_request(), alice), in_use);
}

TEST_F(TunnelKeeperTest, AFailedStartAnswersTheEnginesReasonAndLeavesNoOwner) {
    // The engine prints the line to stderr and exits with code 1 during the start, so the keeper
    // can give that line as the reason after "tunnel_exited: ".
    ScopedEnv code("NIVRO_STANDIN_EXIT", "1");
    ScopedEnv say("NIVRO_STANDIN_SAY_ERR", "FATAL[0000] decode config: unknown outbound type");
    EXPECT_EQ(ask(start_request(), alice),
              json({{"version", 1},
                    {"ok", false},
                    {"error", "tunnel_exited: FATAL[0000] decode config: unknown outbound type"}}));
    EXPECT_EQ(status(bob), no_tunnel);
    // A stop with nothing to stop is answered with ok. Had the failed start left its user as
    // owner, this would be tunnel_in_use.
    EXPECT_EQ(ask(plain_request(TunnelRequest::Kind::stop), bob),
              json({{"version", 1}, {"ok", true}}));
    // The failure was told in the answer to the start, so it must not come a second time as an
    // event.
    EXPECT_TRUE(events_after(300ms).empty());
}

TEST_F(TunnelKeeperTest, AGuardedMoveThatFailsIsAnsweredAsBlockedAndTheBlockIsTheOwners) {
    ScopedEnv code("NIVRO_STANDIN_EXIT", "1");
    ScopedEnv say("NIVRO_STANDIN_SAY_ERR", "FATAL[0000] start outbound/vless[proxy]: refused");
    // The failure is tied to a text in the configuration. The first tunnel lacks "refuse-me" and
    // runs, the second has it and exits, and the block, which names no server, runs again.
    ScopedEnv only("NIVRO_STANDIN_EXIT_IF_CONFIG", "refuse-me");
    // The guarded tunnel must be up first: the block takes over because a running tunnel with the
    // kill-switch on was to be replaced.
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
    // The block is made from the configuration of the move that failed, not from that of the
    // tunnel before it.
    EXPECT_EQ(json::parse(test::read_file(folder.config_file())), blocking_tunnel_config(refused));
    EXPECT_EQ(ask(start_request(), bob), in_use);
    // The one engine left is the block's; neither the old tunnel nor the failed one runs beside
    // it.
    EXPECT_EQ(folder.running_engines().size(), 1u);
}

TEST_F(TunnelKeeperTest, AnEngineThatEndsIsToldToItsOwnerOnly) {
    ScopedEnv code("NIVRO_STANDIN_EXIT", "1");
    // The delay lets the start succeed first. An exit during the start would be answered as a
    // failed start, with no event.
    ScopedEnv later("NIVRO_STANDIN_EXIT_AFTER_MS", "1500");
    ScopedEnv say("NIVRO_STANDIN_SAY_ERR", "FATAL[0001] connection to server lost");
    ASSERT_EQ(ask(start_request(), alice)["ok"], true) << "it ends only after it settled";

    // The 10 s are only an upper limit; the wait ends as soon as the event is there.
    auto seen = events_after(10s);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].first, alice);
    EXPECT_EQ(parse_line(seen[0].second),
              json({{"version", 1},
                    {"event", "tunnel_ended"},
                    {"data", {{"reason", "FATAL[0001] connection to server lost"}}}}));
    EXPECT_EQ(status(alice), no_tunnel);
    // The keeper must also collect the exit status of the ended engine, or it would stay behind as
    // a zombie process.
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
    // Records come in order of start: the first is the tunnel that ended, the second the block,
    // and only the second may still run.
    auto engines = folder.wait_records(2);
    ASSERT_EQ(engines.size(), 2u);
    EXPECT_EQ(folder.running_engines(), std::vector<long>{engines[1]["pid"].get<long>()});
    EXPECT_EQ(json::parse(test::read_file(folder.config_file())),
              blocking_tunnel_config(service_config));
    json now = status(alice);
    EXPECT_EQ(now["tunnel"], "blocked");
    // The block keeps the route of the tunnel it replaced, so the owner can still see which one
    // was lost.
    EXPECT_EQ(now["route"], "SE");

    // The block is the owner's, like the tunnel.
    EXPECT_EQ(ask(plain_request(TunnelRequest::Kind::killswitch, false), bob), in_use);
    // A log-off counts only for the user who owns the tunnel or block: the first call changes
    // nothing, the second ends the block and frees the ownership.
    keeper->user_logged_off(bob);
    EXPECT_EQ(folder.running_engines().size(), 1u);
    keeper->user_logged_off(alice);
    EXPECT_TRUE(folder.running_engines().empty());
    EXPECT_EQ(status(alice), no_tunnel);
    EXPECT_EQ(ask(start_request(), bob)["ok"], true);
    // Time for a wrongly sent event to arrive. It must stay short: the new engine still runs under
    // the exit settings above and would end by itself 1500 ms after its start, adding an event of
    // its own.
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(events_after(0ms).size(), 1u) << "an end the keeper caused is not told";
}

// Nobody else may be there to notice (NIVRO.exe ended, or the window never opened): the
// keeper watches its engine itself.
TEST_F(TunnelKeeperTest, AnEngineThatStopsAnsweringIsEndedOnlyWithTheKillSwitchAndBlocked) {
    const auto switch_file = folder.root() / "api-switch";
    ScopedEnv switches("NIVRO_STANDIN_API_SWITCH", switch_file.c_str());
    // Short timings keep the test quick. The new keeper is made before the old one is destroyed,
    // which works here because the old one has not started an engine.
    keeper = make_keeper({.shown = 300ms, .stall_limit = 2s});
    ASSERT_EQ(ask(start_request(), alice)["ok"], true);
    const auto tunnel_pid = folder.records().at(0)["pid"].get<long>();

    std::ofstream(switch_file) << "silent";
    // Twice the stall limit, so the engine is well past it when the checks below find it still
    // running.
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
    // A block alone is not enough: the silent engine must really be gone and not run on beside it.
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
    // Destroying the keeper ends the engine it still runs, although its owner neither stopped it
    // nor logged off.
    keeper.reset();
    EXPECT_TRUE(folder.running_engines().empty());
    // Neither the log-off nor the keeper's end is told as an event. The list is read without the
    // lock because the keeper, which held the callback, is gone.
    EXPECT_TRUE(events.empty());
}

}  // namespace
}  // namespace nivro::tunnel_service
