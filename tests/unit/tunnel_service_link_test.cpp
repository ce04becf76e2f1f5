// The commands with a tunnel service beside NIVRO: the service runs the engine whenever it
// answers, NIVRO's own child only when none does.
#include <gtest/gtest.h>

#include <deque>
#include <functional>

#include "core/core_commands.h"
#include "core/supervisor.h"
#include "tunnel_service/line_protocol.h"
#include "tunnel_service/tunnel_keeper.h"
#include "tunnel_test_support.h"

namespace nivro {
namespace {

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
        {"inbounds", {{{"type", "mixed"}, {"tag", "in"}, {"listen_port", 0}}}},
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
    EXPECT_EQ(starts[0], json({{"request", "start"}, {"config", sent_config}, {"killswitch", true}, {"route", "DE"}}));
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

// The figures of a tunnel the service runs are read from the API of the service's engine,
// which only its owner is told; the page never sees it.
TEST_F(TunnelServiceLinkTest, TheServiceHandsItsEnginesApiToItsOwnerForTheFigures) {
    test::EngineFolder service_folder;
    auto keeper = std::make_shared<KeeperLink>(service_folder);
    config.tunnel_service = keeper;
    bodies = make_command_bodies(config, state);

    EXPECT_EQ(call("connect", {{"route", "DE"}}).value("ok", false), true);
    EXPECT_TRUE(folder.records().empty());
    const json written = json::parse(test::read_file(service_folder.config_file()));
    auto running = tunnel_api(state);
    ASSERT_TRUE(running);
    EXPECT_EQ(running->api.controller, written["experimental"]["clash_api"]["external_controller"]);
    EXPECT_EQ(running->api.secret, written["experimental"]["clash_api"]["secret"]);
    EXPECT_EQ(running->api.outbound, "proxy");

    // A NIVRO started again learns it with the state; the page gets no secret.
    AppState restarted;
    auto restarted_bodies = make_command_bodies(config, restarted);
    auto outcome = dispatch(restarted_bodies, "get_state", json::object());
    ASSERT_TRUE(std::holds_alternative<json>(outcome));
    const json told = std::get<json>(outcome);
    EXPECT_EQ(told["tunnel"], "connected") << told;
    EXPECT_FALSE(told.contains("api")) << told;
    auto learned = tunnel_api(restarted);
    ASSERT_TRUE(learned);
    EXPECT_EQ(learned->api.secret, running->api.secret);

    EXPECT_EQ(call("disconnect"), json({{"ok", true}}));
    EXPECT_FALSE(tunnel_api(state));
    EXPECT_TRUE(service_folder.running_engines().empty());
}

}  // namespace
}  // namespace nivro
