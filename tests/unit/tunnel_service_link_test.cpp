// The commands with a tunnel service beside NIVRO: the service runs the engine whenever it
// answers, NIVRO's own child only when none does.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include "core/core_commands.h"
#include "core/figures_monitor.h"
#include "core/supervisor.h"
#include "tunnel_service/line_protocol.h"
#include "tunnel_service/tunnel_keeper.h"
#include "tunnel_test_support.h"

namespace nivro {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test::http_answer;

// A service that answers as a script says, and keeps what it was asked.
class ScriptedService final : public TunnelServiceLink {
  public:
    std::function<std::optional<json>(const json&)> answer = [](const json&) { return std::nullopt; };
    std::vector<json> asked;

    std::optional<json> request(const json& request) override {
        asked.push_back(request);
        return answer(request);
    }
    std::vector<json> asked_for(const std::string& kind) const {
        std::vector<json> found;
        for (const auto& r : asked) {
            if (r.value("request", "") == kind) found.push_back(r);
        }
        return found;
    }
};

class TunnelServiceLinkTest : public ::testing::Test {
  protected:
    test::TempDir dir;
    test::TestPki pki = test::make_test_pki(dir.path() / "pki");
    test::EngineFolder folder;
    test::FakeService service{pki};
    std::shared_ptr<ScriptedService> tunnel_service = std::make_shared<ScriptedService>();
    CoreConfig config;
    AppState state;
    CommandBodies bodies;

    const json service_config = {
        {"outbounds", {{{"type", "shadowsocks"}, {"tag", "proxy"}}}},
        {"experimental", {{"cache_file", {{"enabled", true}}}}},
    };

    void SetUp() override {
        config.service = service.endpoint();
        config.program_dir = folder.dir();
        config.engine_image = folder.image();
        config.data_base = dir.path() / "data";
        config.tunnel_service = tunnel_service;
        bodies = make_command_bodies(config, state);
        service.answer_config(http_answer(200, service_config.dump()));
        service.answer_report(http_answer(200, R"({"ping":31,"was":90})"));
    }
    void TearDown() override { stop_tunnel(state, folder.dir(), folder.image()); }

    json call(const std::string& name, const json& args = json::object()) {
        auto outcome = dispatch(bodies, name, args);
        if (auto* rejected = std::get_if<Rejection>(&outcome)) {
            ADD_FAILURE() << rejected->text;
            return nullptr;
        }
        return std::get<json>(outcome);
    }
};

TEST_F(TunnelServiceLinkTest, AServiceThatAnswersRunsTheTunnelAndNivroRunsNoEngine) {
    tunnel_service->answer = [](const json&) { return json{{"version", 1}, {"ok", true}, {"tunnel", "connected"}}; };
    EXPECT_EQ(call("connect", {{"route", "DE"}, {"killswitch", true}, {"system", true}}),
              json({{"ok", true}, {"tunnel", true}, {"route", "DE"}, {"ping", 31}, {"was", 90}}));

    auto starts = tunnel_service->asked_for("start");
    ASSERT_EQ(starts.size(), 1u);
    json sent_config = service_config;
    sent_config.erase("experimental");  // the service sets the engine's API itself
    EXPECT_EQ(starts[0], json({{"request", "start"},
                               {"config", sent_config},
                               {"killswitch", true},
                               {"route", "DE"},
                               {"delay_url", service.base_url() + "/routes"}}));
    EXPECT_EQ(service.reports().size(), 1u);
    EXPECT_TRUE(folder.records().empty());
    EXPECT_FALSE(std::filesystem::exists(folder.config_file()));
}

TEST_F(TunnelServiceLinkTest, WithoutAnAnswerTheEngineIsNivrosOwn) {
    EXPECT_EQ(call("connect").value("ok", false), true);
    EXPECT_EQ(tunnel_service->asked_for("start").size(), 1u);
    EXPECT_EQ(folder.wait_records(1).size(), 1u);
    EXPECT_EQ(folder.running_engines().size(), 1u);
}

TEST_F(TunnelServiceLinkTest, TheServicesRefusalsAreTheConnectsResults) {
    const json refusals[] = {
        {{"version", 1}, {"ok", false}, {"error", "config_refused: route.rule_set[0].path"}},
        {{"version", 1}, {"ok", false}, {"error", "tunnel_exited: FATAL[0000] start service: x"}, {"blocked", true}},
        {{"version", 1}, {"ok", false}, {"error", "tunnel_in_use"}},
    };
    for (const auto& refusal : refusals) {
        SCOPED_TRACE(refusal.dump());
        tunnel_service->answer = [&](const json&) { return refusal; };
        json expected = refusal;
        expected.erase("version");
        EXPECT_EQ(call("connect"), expected);
    }
    // An answer that is no result at all is not taken for one.
    tunnel_service->answer = [](const json&) { return json{{"version", 1}, {"ok", "yes"}}; };
    EXPECT_EQ(call("connect"), json({{"ok", false}, {"error", "tunnel_service_failed"}}));
    EXPECT_TRUE(folder.records().empty());
    EXPECT_TRUE(service.reports().empty());
}

TEST_F(TunnelServiceLinkTest, ANewNivroLearnsTheServicesTunnelAndStopsItOnDisconnect) {
    // The service's own engine, not the one beside this NIVRO, is the one shown.
    const json service_engine = {
        {"name", "sing-box"}, {"status", "too_old"}, {"version", "1.10.7"}};
    const json running = {
        {"version", 1},  {"ok", true},         {"tunnel", "blocked"},     {"route", "NL"},
        {"since", 1234}, {"killswitch", true}, {"engine", service_engine}};
    tunnel_service->answer = [&](const json& request) -> std::optional<json> {
        if (request["request"] == "status") return running;
        if (request["request"] == "killswitch") return json{{"version", 1}, {"ok", true}, {"tunnel", "none"}};
        return json{{"version", 1}, {"ok", true}};
    };
    EXPECT_EQ(call("get_state"), json({{"ok", true},
                                       {"tunnel", "blocked"},
                                       {"route", "NL"},
                                       {"since", 1234},
                                       {"killswitch", true},
                                       {"engine", service_engine}}));
    EXPECT_EQ(call("set_killswitch", {{"on", false}}), json({{"ok", true}, {"tunnel", "none"}}));
    EXPECT_EQ(tunnel_service->asked_for("killswitch").at(0), json({{"request", "killswitch"}, {"on", false}}));
    EXPECT_EQ(call("disconnect"), json({{"ok", true}}));
    EXPECT_EQ(tunnel_service->asked_for("stop").size(), 1u);
}

TEST_F(TunnelServiceLinkTest, AServiceThatComesBackReplacesNivrosOwnEngine) {
    ASSERT_EQ(call("connect").value("ok", false), true);  // no service yet
    auto own = folder.wait_records(1);
    ASSERT_EQ(own.size(), 1u);
    tunnel_service->answer = [](const json&) { return json{{"version", 1}, {"ok", true}, {"tunnel", "connected"}}; };
    ASSERT_EQ(call("connect").value("ok", false), true);
    EXPECT_TRUE(test::wait_until_gone(own[0]["pid"].get<long>()));
    EXPECT_EQ(tunnel_generation(state), 0u);
}

// The service's own keeper behind its line protocol, in this process: what the pipe carries.
class KeeperLink final : public TunnelServiceLink {
  public:
    explicit KeeperLink(const test::EngineFolder& folder)
        : keeper_(folder.dir(), folder.image(), [](const std::string&, const std::string&) {}) {}

    std::optional<json> request(const json& request) override {
        auto parsed = tunnel_service::parse_request_line(request.dump());
        std::string line = parsed.request ? keeper_.handle(*parsed.request, "S-1-5-21-1-2-3-1001")
                                          : parsed.answer.dump() + "\n";
        line.pop_back();
        return tunnel_service::parse_service_line(line);
    }

  private:
    tunnel_service::TunnelKeeper keeper_;
};

// Figures told by a monitor, in order.
class FiguresSeen {
  public:
    void add(const json& figures) {
        std::lock_guard lock(mutex_);
        seen_.push_back(figures);
        changed_.notify_all();
    }
    bool wait_for(const std::function<bool(const json&)>& match, std::chrono::milliseconds limit) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, limit, [&] {
            for (const auto& f : seen_) {
                if (match(f)) return true;
            }
            return false;
        });
    }
    std::vector<json> all() {
        std::lock_guard lock(mutex_);
        return seen_;
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<json> seen_;
};

// The figures of a tunnel the service runs are measured by the service, which NIVRO asks;
// the engine's API and its secret stay with the service, and the page sees neither.
TEST_F(TunnelServiceLinkTest, TheServicesTunnelIsMeasuredByTheServiceWhichKeepsItsEnginesApi) {
    // The service's engine trusts the test CA for its delay tests to the Service API's host.
    test::ScopedEnv trust("SSL_CERT_FILE", pki.ca_pem.c_str());
    test::EngineFolder service_folder;
    auto keeper = std::make_shared<KeeperLink>(service_folder);
    config.tunnel_service = keeper;
    bodies = make_command_bodies(config, state);

    EXPECT_EQ(call("connect", {{"route", "DE"}}).value("ok", false), true);
    EXPECT_TRUE(folder.records().empty());
    EXPECT_FALSE(tunnel_api(state)) << "NIVRO holds no API of the service's engine";
    EXPECT_TRUE(service_tunnel(state));

    FiguresSeen seen;
    FiguresMonitor::Setup setup{state, service.base_url() + "/routes"};
    setup.on_figures = [&](const json& figures) { seen.add(figures); };
    setup.timings.shown = 300ms;
    setup.service = keeper;
    auto monitor = std::make_unique<FiguresMonitor>(std::move(setup));
    EXPECT_TRUE(seen.wait_for([](const json& f) { return f["ping"].is_number() && f["up"].is_number(); }, 10s))
        << json(seen.all()).dump();
    const json written = json::parse(test::read_file(service_folder.config_file()));
    const std::string secret = written["experimental"]["clash_api"]["secret"];
    EXPECT_EQ(json(seen.all()).dump().find(secret), std::string::npos);
    bool reached = false;
    for (const auto& request : service.requests()) reached = reached || request.target == "/api/nivro/routes";
    EXPECT_TRUE(reached) << "the service's delay tests go to the Service API's host";
    monitor.reset();

    // A NIVRO started again learns of the tunnel with the state, and still no API.
    AppState restarted;
    auto restarted_bodies = make_command_bodies(config, restarted);
    auto outcome = dispatch(restarted_bodies, "get_state", json::object());
    ASSERT_TRUE(std::holds_alternative<json>(outcome));
    const json told = std::get<json>(outcome);
    EXPECT_EQ(told["tunnel"], "connected") << told;
    EXPECT_FALSE(told.contains("api")) << told;
    EXPECT_TRUE(service_tunnel(restarted));
    EXPECT_FALSE(tunnel_api(restarted));

    EXPECT_EQ(call("disconnect"), json({{"ok", true}}));
    EXPECT_FALSE(service_tunnel(state));
    EXPECT_TRUE(service_folder.running_engines().empty());
}

// An older service hands its engine's API over and knows no figures request: the API is
// dropped unread, and after one refusal no more figures of that tunnel are asked for.
TEST_F(TunnelServiceLinkTest, AnOlderServicesApiIsDroppedAndItsRefusalEndsTheAsking) {
    const json old_api = {{"controller", "127.0.0.1:9"}, {"secret", "0123abcd"}, {"outbound", "proxy"}};
    tunnel_service->answer = [&](const json& request) -> std::optional<json> {
        if (request["request"] == "figures") return json{{"version", 1}, {"ok", false}, {"error", "unknown_request"}};
        return json{{"version", 1}, {"ok", true}, {"tunnel", "connected"}, {"route", "SE"},
                    {"since", 5},   {"killswitch", false}, {"api", old_api}};
    };
    const json state_told = call("get_state");
    EXPECT_FALSE(state_told.contains("api")) << state_told;
    EXPECT_EQ(state_told["tunnel"], "connected");
    EXPECT_FALSE(tunnel_api(state));
    ASSERT_TRUE(service_tunnel(state));

    FiguresMonitor::Setup setup{state, service.base_url() + "/routes"};
    setup.timings.shown = 50ms;
    setup.timings.idle = 50ms;
    setup.service = tunnel_service;
    auto monitor = std::make_unique<FiguresMonitor>(std::move(setup));
    std::this_thread::sleep_for(600ms);
    monitor.reset();
    EXPECT_EQ(tunnel_service->asked_for("figures").size(), 1u);
}

// The service's engine falls silent: the figures say so, as for NIVRO's own engine, but the
// engine is the service's to end (it watches it itself); NIVRO only asks.
TEST_F(TunnelServiceLinkTest, AServiceEngineThatFallsSilentIsShownStalledAndLeftToTheService) {
    std::atomic<bool> silent{false};
    std::atomic<long long> moved{0};
    tunnel_service->answer = [&](const json& request) -> std::optional<json> {
        if (request["request"] != "figures") {
            return json{{"version", 1}, {"ok", true},         {"tunnel", "connected"},
                        {"route", "SE"}, {"since", 5}, {"killswitch", true}};
        }
        if (silent) return json{{"version", 1}, {"ok", false}, {"error", "engine_silent"}};
        if (request["figure"] == "delay") return json{{"version", 1}, {"ok", true}, {"delay", 40}};
        if (request["figure"] == "traffic") {
            moved += 1000;
            return json{{"version", 1}, {"ok", true}, {"upload_total", moved.load()}, {"download_total", moved.load()}};
        }
        return json{{"version", 1}, {"ok", true}};
    };
    ASSERT_EQ(call("get_state")["killswitch"], true);

    FiguresSeen seen;
    std::mutex stalls_lock;
    std::vector<bool> stalls;
    FiguresMonitor::Setup setup{state, service.base_url() + "/routes"};
    setup.on_figures = [&](const json& figures) { seen.add(figures); };
    setup.on_stalled = [&](bool stalled) {
        std::lock_guard lock(stalls_lock);
        stalls.push_back(stalled);
    };
    setup.timings = {.shown = 50ms, .retry = 50ms, .probe_limit = 50ms, .stall_limit = 200ms};
    setup.service = tunnel_service;
    auto monitor = std::make_unique<FiguresMonitor>(std::move(setup));
    const auto stalls_now = [&] {
        std::lock_guard lock(stalls_lock);
        return stalls;
    };
    const auto wait_stalls = [&](const std::vector<bool>& want) {
        for (int i = 0; i < 200 && stalls_now() != want; ++i) std::this_thread::sleep_for(10ms);
        return stalls_now();
    };

    EXPECT_TRUE(seen.wait_for([](const json& f) { return f["ping"] == 40 && f["up"].is_number(); }, 5s))
        << json(seen.all()).dump();
    silent = true;
    EXPECT_EQ(wait_stalls({true}), std::vector<bool>{true});
    std::this_thread::sleep_for(400ms);  // silent beyond the stall limit, the kill-switch on
    silent = false;
    EXPECT_EQ(wait_stalls({true, false}), (std::vector<bool>{true, false}));
    monitor.reset();

    for (const auto& request : tunnel_service->asked) {
        EXPECT_TRUE(request["request"] == "figures" || request["request"] == "status") << request;
    }
    EXPECT_TRUE(service_tunnel(state)) << "the service's tunnel runs on";
    EXPECT_TRUE(folder.records().empty());
}

// A delay test the service runs takes seconds: the monitor's stop (the quit) abandons the
// request in flight on its own link instead of waiting for the answer.
TEST_F(TunnelServiceLinkTest, StoppingTheFiguresAbandonsTheServicesRequestInFlight) {
    class HangingLink final : public TunnelServiceLink {
      public:
        std::atomic<bool> asked{false};
        std::optional<json> request(const json&) override {
            std::unique_lock lock(mutex_);
            asked = true;
            changed_.wait_for(lock, 20s, [this] { return abandoned_; });
            return std::nullopt;
        }
        void abandon() override {
            std::lock_guard lock(mutex_);
            abandoned_ = true;
            changed_.notify_all();
        }

      private:
        std::mutex mutex_;
        std::condition_variable changed_;
        bool abandoned_ = false;
    };
    auto link = std::make_shared<HangingLink>();
    set_service_tunnel(state, true, true);
    FiguresMonitor::Setup setup{state, service.base_url() + "/routes"};
    setup.service = link;
    auto monitor = std::make_unique<FiguresMonitor>(std::move(setup));
    for (int i = 0; i < 500 && !link->asked; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(link->asked);
    const auto before = std::chrono::steady_clock::now();
    monitor.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - before, 5s) << "the stop waited for the answer";
}

}  // namespace
}  // namespace nivro
