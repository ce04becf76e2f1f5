// Argument conversion and dispatch, with recording bodies.
#include <gtest/gtest.h>

#include "core/command_surface.h"

namespace nivro {
namespace {

using nlohmann::json;

// Stands in for the real command bodies. Each lambda logs its name in calls and, where it takes an
// argument, keeps it, so a test can compare what dispatch converted with what it was given.
struct Recorder {
    std::vector<std::string> calls;
    std::optional<ConnectArgs> connect_args;
    // Shared by set_autostart and set_start_minimized, so it holds the value of whichever ran
    // last; calls tells which one that was.
    std::optional<bool> on;
    bool start_minimized_answer = true;
    // Optional, so that "never called" stays distinct from "called with an empty list".
    std::optional<std::vector<std::string>> running_asked;

    // The lambdas capture this and write into the Recorder, so it must outlive the returned bodies
    // and must not be moved or copied in between. The tests keep it in a local variable and pass
    // the bodies as a temporary.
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
        // The fixed false lets a test see that a body's failure comes back as {"ok": false}, an
        // answer and not a Rejection.
        b.set_autostart = [this](bool v) {
            calls.push_back("set_autostart");
            on = v;
            return false;
        };
        b.set_start_minimized = [this](bool v) {
            calls.push_back("set_start_minimized");
            on = v;
            return start_minimized_answer;
        };
        b.get_running = [this](const std::vector<std::string>& procs) {
            calls.push_back("get_running");
            running_asked = procs;
            return json{{"ok", true}, {"running", json::array()}};
        };
        return b;
    }
};

// Runs connect with valid arguments and compares the ConnectArgs that reach the body, so defaults
// and conversion are checked together.
TEST(CommandSurface, ConnectArgumentsConvertWithDefaults) {
    struct Case {
        const char* args;
        std::string route;
        bool system;
        std::optional<std::vector<std::string>> procs;
        bool killswitch = false;
    };
    // A missing key, a null value and null in place of the whole object give the same defaults:
    // route "SE", both flags false, no procs. An empty route is kept as "" and not replaced by
    // "SE". Keys are case-sensitive: "Route":"XX" counts as an unknown key, so the route stays
    // "SE".
    const std::vector<Case> cases = {
        {"{}", "SE", false, std::nullopt},
        {R"({"route":null,"system":null,"procs":null,"killswitch":null})", "SE", false, std::nullopt},
        {"null", "SE", false, std::nullopt},
        {R"({"route":""})", "", false, std::nullopt},
        {R"({"route":"DE","system":true,"procs":["a.exe"],"killswitch":true})", "DE", true,
         std::vector<std::string>{"a.exe"}, true},
        {R"({"procs":[],"killswitch":false})", "SE", false, std::vector<std::string>{}},
        {R"({"procs":["cs2.exe","csgo.exe"],"Route":"XX","extra":5})", "SE", false,
         std::vector<std::string>{"cs2.exe", "csgo.exe"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args);
        // A new Recorder for each row, so that nothing recorded by an earlier row can satisfy this
        // one.
        Recorder r;
        auto out = dispatch(r.bodies(), "connect", json::parse(c.args));
        ASSERT_TRUE(std::holds_alternative<json>(out));
        ASSERT_TRUE(r.connect_args);
        EXPECT_EQ(r.connect_args->route, c.route);
        EXPECT_EQ(r.connect_args->system, c.system);
        // Compares optionals: "procs":[] must arrive as a present but empty list, while a missing
        // or null procs must arrive as nullopt.
        EXPECT_EQ(r.connect_args->procs, c.procs);
        EXPECT_EQ(r.connect_args->killswitch, c.killswitch);
    }
}

TEST(CommandSurface, RejectsBadCallsWithoutRunningAnything) {
    struct Case {
        const char* command;
        const char* args;
        // Fragments the message must contain, in no particular order; the full wording stays free
        // to change.
        std::vector<std::string> must_mention;
    };
    // The rows cover a wrong type, a missing or null required argument, arguments that are not an
    // object, and unknown command names. Names match by exact case, so "Connect" is unknown
    // although "connect" exists. A bad procs is refused even beside "system":true.
    const std::vector<Case> cases = {
        {"connect", R"({"route":7})", {"connect", "route", "string"}},
        {"connect", R"({"system":true,"procs":5})", {"connect", "procs"}},
        {"connect", R"({"system":"yes"})", {"connect", "system", "boolean"}},
        {"connect", R"({"killswitch":1})", {"connect", "killswitch", "boolean"}},
        {"connect", R"({"racing":1})", {"connect", "racing", "boolean"}},
        {"connect", R"({"bonding":"on"})", {"connect", "bonding", "boolean"}},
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
        {"get_running", "{}", {"get_running", "procs", "required"}},
        {"get_running", R"({"procs":null})", {"get_running", "procs"}},
        {"get_running", R"({"procs":"cs2.exe"})", {"get_running", "procs", "array"}},
        {"get_running", R"({"procs":["cs2.exe",false]})", {"get_running", "procs", "boolean"}},
        {"get_running", R"({"procs":{"0":"cs2.exe"}})", {"get_running", "procs"}},
        {"get_running", "[]", {"get_running"}},
        {"Get_Running", R"({"procs":[]})", {"Get_Running"}},
        {"Connect", "{}", {"Connect"}},
        {"GET_ROUTES", "{}", {"GET_ROUTES"}},
        {"open_url", "{}", {"open_url"}},
        {"", "{}", {"unknown"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.command) + " " + c.args);
        Recorder r;
        auto out = dispatch(r.bodies(), c.command, json::parse(c.args));
        // Must come before std::get, which throws when the variant holds the other alternative.
        ASSERT_TRUE(std::holds_alternative<Rejection>(out));
        const std::string& text = std::get<Rejection>(out).text;
        for (const auto& word : c.must_mention) EXPECT_NE(text.find(word), std::string::npos) << text;
        // The arguments have to be checked in full before the body runs; a rejected call must
        // leave no effect behind.
        EXPECT_TRUE(r.calls.empty());
    }
}

// Counts units, not bytes: 260 times "ж" is 520 bytes of UTF-8, and 260 times "🙂" is 1040.
std::string repeated(std::string_view unit, std::size_t times) {
    std::string out;
    for (std::size_t i = 0; i < times; ++i) out += unit;
    return out;
}

TEST(CommandSurface, GetRunningPassesTheNamesAsGiven) {
    // Order, duplicates, letter case, empty names and non-ASCII text must all survive: "CS2.EXE"
    // and "cs2.exe" stay separate entries.
    const std::vector<std::vector<std::string>> cases = {
        {},
        {"cs2.exe", "League of Legends.exe", "CS2.EXE", "cs2.exe", "", "Танки.exe"},
        // At the limits: 256 names; 260 characters, also where they take two bytes each.
        std::vector<std::string>(max_running_names, "x.exe"),
        {repeated("a", max_image_name_chars), repeated("ж", max_image_name_chars),
         repeated("🙂", max_image_name_chars)},
    };
    for (const auto& procs : cases) {
        SCOPED_TRACE(procs.size());
        Recorder r;
        auto out = dispatch(r.bodies(), "get_running", json{{"procs", procs}, {"extra", 1}});
        // The streamed message is evaluated only when the assertion fails, so std::get<Rejection>
        // does not throw on the passing path.
        ASSERT_TRUE(std::holds_alternative<json>(out)) << std::get<Rejection>(out).text;
        EXPECT_EQ(std::get<json>(out), json({{"ok", true}, {"running", json::array()}}));
        EXPECT_EQ(r.running_asked, procs);
    }
}

// One step past each limit of the test above. The message must name the limit and the actual
// figure, and for the first two long-name rows the zero-based position, so "item 1" is the second
// name.
TEST(CommandSurface, GetRunningRejectsTooManyOrTooLongNames) {
    struct Case {
        std::vector<std::string> procs;
        std::vector<std::string> must_mention;
    };
    // The expected 261 shows that characters are counted: 261 times "ж" is 522 bytes, so a byte
    // count would report another number.
    const std::vector<Case> cases = {
        {std::vector<std::string>(max_running_names + 1, "x.exe"), {"procs", "256", "257"}},
        {{"cs2.exe", repeated("a", max_image_name_chars + 1)}, {"procs", "260", "item 1", "261"}},
        {{repeated("ж", max_image_name_chars + 1)}, {"procs", "260", "item 0", "261"}},
        {{repeated("🙂", max_image_name_chars + 1)}, {"procs", "260", "261"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.procs.size());
        Recorder r;
        auto out = dispatch(r.bodies(), "get_running", json{{"procs", c.procs}});
        ASSERT_TRUE(std::holds_alternative<Rejection>(out));
        const std::string& text = std::get<Rejection>(out).text;
        EXPECT_TRUE(text.starts_with("get_running: ")) << text;
        for (const auto& word : c.must_mention) EXPECT_NE(text.find(word), std::string::npos) << text;
        EXPECT_TRUE(r.calls.empty());
    }
}

// One Recorder serves the whole test, so the order of the calls matters: each check of on reads
// what the call just before it stored, and the list at the end spans them all.
TEST(CommandSurface, SettingsCommandsAnswerAsDeclared) {
    Recorder r;
    EXPECT_EQ(std::get<json>(dispatch(r.bodies(), "set_autostart", json{{"on", true}})),
              json({{"ok", false}}));
    EXPECT_EQ(r.on, true);
    EXPECT_EQ(std::get<json>(dispatch(r.bodies(), "set_start_minimized", json{{"on", false}})),
              json({{"ok", true}}));
    EXPECT_EQ(r.on, false);
    // Flips the body's answer, to show that the ok field follows the returned bool and not the
    // value passed in on.
    r.start_minimized_answer = false;
    EXPECT_EQ(std::get<json>(dispatch(r.bodies(), "set_start_minimized", json{{"on", true}})),
              json({{"ok", false}}));
    EXPECT_EQ(r.on, true);
    // The array comes back as the body returned it, with no ok wrapper, and the unknown key is
    // ignored.
    EXPECT_EQ(std::get<json>(dispatch(r.bodies(), "get_routes", json{{"ignored", 1}})),
              json::array({"routes"}));
    EXPECT_EQ(std::get<json>(dispatch(r.bodies(), "disconnect", json::object())), json({{"ok", true}}));
    EXPECT_EQ(r.calls, (std::vector<std::string>{"set_autostart", "set_start_minimized",
                                                  "set_start_minimized", "get_routes", "disconnect"}));
}

// The arguments here are valid for their commands, so the missing body is what is left to cause
// the rejection.
TEST(CommandSurface, DeclaredCommandWithoutBodyIsRejectedNotFaked) {
    CommandBodies empty;
    for (const char* name : {"get_routes", "connect", "disconnect"}) {
        auto out = dispatch(empty, name, json::object());
        ASSERT_TRUE(std::holds_alternative<Rejection>(out)) << name;
    }
    EXPECT_TRUE(std::holds_alternative<Rejection>(dispatch(empty, "set_autostart", json{{"on", true}})));
    EXPECT_TRUE(std::holds_alternative<Rejection>(dispatch(empty, "set_start_minimized", json{{"on", true}})));
    EXPECT_TRUE(std::holds_alternative<Rejection>(dispatch(empty, "get_running", json{{"procs", {"a.exe"}}})));
}

}  // namespace
}  // namespace nivro
