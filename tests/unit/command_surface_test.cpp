// Argument conversion and dispatch, with recording bodies.
#include <gtest/gtest.h>

#include "core/command_surface.h"

namespace nivro {
namespace {

using nlohmann::json;

struct Recorder {
    std::vector<std::string> calls;
    std::optional<ConnectArgs> connect_args;
    std::optional<bool> on;

    CommandBodies bodies() {
        CommandBodies b;
        b.get_routes = [this] {
            calls.push_back("get_routes");
            return json::array({"routes"});
        };
        b.connect = [this](const ConnectArgs& a) {
            calls.push_back("connect");
            connect_args = a;
            return json{{"ok", true}};
        };
        b.disconnect = [this] {
            calls.push_back("disconnect");
            return json{{"ok", true}};
        };
        b.set_autostart = [this](bool v) {
            calls.push_back("set_autostart");
            on = v;
            return false;
        };
        b.set_start_minimized = [this](bool v) {
            calls.push_back("set_start_minimized");
            on = v;
        };
        return b;
    }
};

TEST(CommandSurface, ConnectArgumentsConvertWithDefaults) {
    struct Case {
        const char* args;
        std::string route;
        bool system;
        std::optional<std::vector<std::string>> procs;
    };
    const std::vector<Case> cases = {
        {"{}", "SE", false, std::nullopt},
        {R"({"route":null,"system":null,"procs":null})", "SE", false, std::nullopt},
        {"null", "SE", false, std::nullopt},
        {R"({"route":""})", "", false, std::nullopt},
        {R"({"route":"DE","system":true,"procs":["a.exe"]})", "DE", true,
         std::vector<std::string>{"a.exe"}},
        {R"({"procs":[]})", "SE", false, std::vector<std::string>{}},
        {R"({"procs":["cs2.exe","csgo.exe"],"Route":"XX","extra":5})", "SE", false,
         std::vector<std::string>{"cs2.exe", "csgo.exe"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args);
        Recorder r;
        auto out = dispatch(r.bodies(), "connect", json::parse(c.args));
        ASSERT_TRUE(std::holds_alternative<json>(out));
        ASSERT_TRUE(r.connect_args);
        EXPECT_EQ(r.connect_args->route, c.route);
        EXPECT_EQ(r.connect_args->system, c.system);
        EXPECT_EQ(r.connect_args->procs, c.procs);
    }
}

TEST(CommandSurface, RejectsBadCallsWithoutRunningAnything) {
    struct Case {
        const char* command;
        const char* args;
        std::vector<std::string> must_mention;
    };
    const std::vector<Case> cases = {
        {"connect", R"({"route":7})", {"connect", "route", "string"}},
        {"connect", R"({"system":true,"procs":5})", {"connect", "procs"}},
        {"connect", R"({"system":"yes"})", {"connect", "system", "boolean"}},
        {"connect", R"({"procs":["a.exe",3]})", {"connect", "procs"}},
        {"connect", R"({"procs":"a.exe"})", {"connect", "procs"}},
        // The first failing argument in declaration order is the one named.
        {"connect", R"({"procs":5,"route":false})", {"route"}},
        {"connect", "[1]", {"connect"}},
        {"set_autostart", "{}", {"set_autostart", "on"}},
        {"set_autostart", R"({"on":1})", {"set_autostart", "on", "boolean"}},
        {"set_autostart", R"({"on":null})", {"set_autostart", "on"}},
        {"set_start_minimized", "{}", {"set_start_minimized", "on"}},
        {"set_start_minimized", R"({"on":"true"})", {"set_start_minimized", "on"}},
        {"Connect", "{}", {"Connect"}},
        {"GET_ROUTES", "{}", {"GET_ROUTES"}},
        {"open_url", "{}", {"open_url"}},
        {"", "{}", {"unknown"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.command) + " " + c.args);
        Recorder r;
        auto out = dispatch(r.bodies(), c.command, json::parse(c.args));
        ASSERT_TRUE(std::holds_alternative<Rejection>(out));
        const std::string& text = std::get<Rejection>(out).text;
        for (const auto& word : c.must_mention) EXPECT_NE(text.find(word), std::string::npos) << text;
        EXPECT_TRUE(r.calls.empty());
    }
}

TEST(CommandSurface, SettingsCommandsAnswerAsDeclared) {
    Recorder r;
    EXPECT_EQ(std::get<json>(dispatch(r.bodies(), "set_autostart", json{{"on", true}})),
              json({{"ok", false}}));
    EXPECT_EQ(r.on, true);
    EXPECT_EQ(std::get<json>(dispatch(r.bodies(), "set_start_minimized", json{{"on", false}})),
              json({{"ok", true}}));
    EXPECT_EQ(r.on, false);
    EXPECT_EQ(std::get<json>(dispatch(r.bodies(), "get_routes", json{{"ignored", 1}})),
              json::array({"routes"}));
    EXPECT_EQ(std::get<json>(dispatch(r.bodies(), "disconnect", json::object())), json({{"ok", true}}));
    EXPECT_EQ(r.calls, (std::vector<std::string>{"set_autostart", "set_start_minimized", "get_routes",
                                                  "disconnect"}));
}

TEST(CommandSurface, DeclaredCommandWithoutBodyIsRejectedNotFaked) {
    CommandBodies empty;
    for (const char* name : {"get_routes", "connect", "disconnect"}) {
        auto out = dispatch(empty, name, json::object());
        ASSERT_TRUE(std::holds_alternative<Rejection>(out)) << name;
    }
    EXPECT_TRUE(std::holds_alternative<Rejection>(dispatch(empty, "set_autostart", json{{"on", true}})));
}

}  // namespace
}  // namespace nivro
