// The dispatcher with any command name and any arguments, as the bridge carries them:
// the input is the bridge's JSON text {"cmd": name, "args": value}. The expected
// verdict is worked out here on its own and compared with what the dispatcher did.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/command_surface.h"
#include "core/service_request.h"
#include "fuzz_check.h"

namespace {

using nlohmann::json;

// What the command bodies recorded. The optionals stay empty until a body sets them, which keeps
// "never passed" apart from "passed false" or "passed an empty list".
struct Seen {
    int calls = 0;
    std::string body;
    std::optional<nivro::ConnectArgs> connect;
    std::optional<bool> on;
    std::optional<std::vector<std::string>> procs;
};

// What a correct dispatcher must do with this call: run `body` with these
// arguments, or reject it.
struct Verdict {
    // When this is set, the other members mean nothing and no body may run.
    bool reject = false;
    nivro::ConnectArgs connect;
    bool on = false;
    std::vector<std::string> procs;
};

// Optional argument: missing or null is not given; anything else must be of the type.
enum class Arg { absent, ok, wrong };

// `is_type` is a json member function such as &json::is_string. Arguments that aren't an object
// count as absent, so null arguments give connect its defaults.
Arg optional_arg(const json& args, const char* name, bool (json::*is_type)() const noexcept) {
    if (!args.is_object() || !args.contains(name) || args.at(name).is_null()) return Arg::absent;
    return (args.at(name).*is_type)() ? Arg::ok : Arg::wrong;
}

// An empty array passes; one item of another type fails the whole list.
bool string_list(const json& value) {
    if (!value.is_array()) return false;
    for (const json& item : value) {
        if (!item.is_string()) return false;
    }
    return true;
}

// Code points of valid UTF-8 (the parser admits nothing else), decoded on its own here.
std::u32string utf32(const std::string& text) {
    std::u32string out;
    for (std::size_t i = 0; i < text.size();) {
        const auto lead = static_cast<unsigned char>(text[i]);
        // The lead byte gives the length, and 0x7F >> len masks off its length bits. For "é",
        // bytes C3 A9: length 2, mask 0x1F, so 0xC3 leaves 3; then (3 << 6) | 0x29 is 0xE9.
        const std::size_t len = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
        char32_t cp = len == 1 ? lead : lead & (0x7F >> len);
        for (std::size_t k = 1; k < len && i + k < text.size(); ++k) {
            cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
        }
        out.push_back(cp);
        i += len;
    }
    return out;
}

// Works out the verdict without calling the dispatcher, so a mistake there can't hide itself here.
// Members that don't matter to the command are left alone.
Verdict expected(std::string_view name, const json& args) {
    Verdict v;
    static constexpr std::array<std::string_view, 9> names = {
        "get_routes",  "connect",    "disconnect",         "set_autostart",
        "set_start_minimized", "get_running", "grant_engine_rights", "get_state", "set_killswitch"};
    bool known = false;
    for (auto n : names) known = known || n == name;
    // An unknown name is rejected whatever its arguments are. Arguments may be null or an object;
    // an array, string or number is rejected even for commands that take none.
    if (!known || !(args.is_null() || args.is_object())) {
        v.reject = true;
        return v;
    }
    if (name == "connect") {
        Arg route = optional_arg(args, "route", &json::is_string);
        Arg system = optional_arg(args, "system", &json::is_boolean);
        Arg killswitch = optional_arg(args, "killswitch", &json::is_boolean);
        Arg procs = Arg::absent;
        if (args.is_object() && args.contains("procs") && !args.at("procs").is_null()) {
            procs = string_list(args.at("procs")) ? Arg::ok : Arg::wrong;
        }
        // One wrongly typed argument rejects the whole connect, before any value is read from it.
        if (route == Arg::wrong || system == Arg::wrong || killswitch == Arg::wrong ||
            procs == Arg::wrong) {
            v.reject = true;
            return v;
        }
        // Absent arguments leave the defaults of ConnectArgs, and the dispatcher has to arrive at
        // the same ones.
        if (route == Arg::ok) v.connect.route = args.at("route").get<std::string>();
        if (system == Arg::ok) v.connect.system = args.at("system").get<bool>();
        if (killswitch == Arg::ok) v.connect.killswitch = args.at("killswitch").get<bool>();
        if (procs == Arg::ok) v.connect.procs = args.at("procs").get<std::vector<std::string>>();
    }
    if (name == "set_autostart" || name == "set_start_minimized" || name == "set_killswitch") {
        // Unlike connect's arguments, "on" is required: missing or null is rejected just as a
        // wrong type is.
        if (optional_arg(args, "on", &json::is_boolean) != Arg::ok) {
            v.reject = true;
            return v;
        }
        v.on = args.at("on").get<bool>();
    }
    if (name == "get_running") {
        // Required, at most 256 names of at most 260 characters each.
        if (!args.is_object() || !args.contains("procs") || !string_list(args.at("procs")) ||
            args.at("procs").size() > 256) {
            v.reject = true;
            return v;
        }
        for (const json& item : args.at("procs")) {
            const std::u32string chars = utf32(item.get<std::string>());
            // The limit counts code points, not bytes: 260 times "é" is 520 bytes and still
            // passes, while 261 letters of any kind are rejected.
            if (chars.size() > 260) {
                v.reject = true;
                return v;
            }
        }
        v.procs = args.at("procs").get<std::vector<std::string>>();
    }
    return v;
}

}  // namespace

// Input that isn't a JSON object with a string "cmd" is passed over, as there is no call to judge.
// For the rest, recording bodies are set up, the verdict is worked out, the call is dispatched,
// and the two are compared.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto message = nivro::parse_json(std::string_view(reinterpret_cast<const char*>(data), size));
    if (!message || !message->is_object()) return 0;
    auto cmd = message->find("cmd");
    if (cmd == message->end() || !cmd->is_string()) return 0;
    const std::string name = cmd->get<std::string>();
    auto found = message->find("args");
    // Missing "args" becomes JSON null, the same as an explicit null.
    const json args = found == message->end() ? json() : *found;

    Seen seen;
    // Both answers vary with the input length, so true and false each occur: size 12 gives true
    // for both, size 9 gives false here and true below.
    const bool autostart_answer = size % 2 == 0;
    const bool start_minimized_answer = size % 3 == 0;
    nivro::CommandBodies bodies;
    bodies.get_routes = [&] {
        ++seen.calls;
        seen.body = "get_routes";
        return json::array({json{{"id", "SE"}}});
    };
    bodies.connect = [&](const nivro::ConnectArgs& a) {
        ++seen.calls;
        seen.body = "connect";
        seen.connect = a;
        // The route is sent back so that the result can be tied to the argument the body received.
        return json{{"ok", true}, {"tunnel", true}, {"route", a.route}};
    };
    bodies.disconnect = [&] {
        ++seen.calls;
        seen.body = "disconnect";
        return json{{"ok", true}};
    };
    bodies.set_autostart = [&](bool on) {
        ++seen.calls;
        seen.body = "set_autostart";
        seen.on = on;
        // This body returns a bare bool; the check at the end expects the dispatcher to wrap it as
        // {"ok": ...}.
        return autostart_answer;
    };
    bodies.set_start_minimized = [&](bool on) {
        ++seen.calls;
        seen.body = "set_start_minimized";
        seen.on = on;
        return start_minimized_answer;
    };
    bodies.get_running = [&](const std::vector<std::string>& procs) {
        ++seen.calls;
        seen.body = "get_running";
        seen.procs = procs;
        return json{{"ok", true}, {"running", procs}};
    };

    bodies.grant_engine_rights = [&] {
        ++seen.calls;
        seen.body = "grant_engine_rights";
        return json{{"ok", false}, {"error", "rights_refused"}};
    };

    bodies.get_state = [&] {
        ++seen.calls;
        seen.body = "get_state";
        return json{{"ok", true}, {"tunnel", "none"}};
    };
    bodies.set_killswitch = [&](bool on) {
        ++seen.calls;
        seen.body = "set_killswitch";
        seen.on = on;
        return json{{"ok", true}, {"tunnel", on ? "connected" : "none"}};
    };

    const Verdict want = expected(name, args);
    nivro::CallOutcome outcome = nivro::dispatch(bodies, name, args);

    if (want.reject) {
        FUZZ_CHECK(std::holds_alternative<nivro::Rejection>(outcome));
        // A rejection must come before any body runs, so a refused call has no effects.
        FUZZ_CHECK(seen.calls == 0);
        const auto& text = std::get<nivro::Rejection>(outcome).text;
        FUZZ_CHECK(!text.empty());
        // The bridge hands the text to the page as a JSON string.
        (void)json(text).dump();
        return 0;
    }

    FUZZ_CHECK(std::holds_alternative<json>(outcome));
    // Exactly one body ran, and the next check says it was the one named. Together they make it
    // sound to read seen.connect below, as that body always fills it.
    FUZZ_CHECK(seen.calls == 1);
    FUZZ_CHECK(seen.body == name);
    const json& result = std::get<json>(outcome);
    if (name == "connect") {
        FUZZ_CHECK(seen.connect->route == want.connect.route);
        FUZZ_CHECK(seen.connect->system == want.connect.system);
        FUZZ_CHECK(seen.connect->killswitch == want.connect.killswitch);
        FUZZ_CHECK(seen.connect->procs == want.connect.procs);
        FUZZ_CHECK(result.at("route") == want.connect.route);
    } else if (name == "set_autostart") {
        // An empty optional never equals a bool, so this also fails if the body got no value, even
        // when false is wanted.
        FUZZ_CHECK(seen.on == want.on);
        FUZZ_CHECK(result == json({{"ok", autostart_answer}}));
    } else if (name == "set_start_minimized") {
        FUZZ_CHECK(seen.on == want.on);
        FUZZ_CHECK(result == json({{"ok", start_minimized_answer}}));
    } else if (name == "get_running") {
        FUZZ_CHECK(seen.procs == want.procs);
        // The body returns its list unchanged, so names, order and duplicates must all survive the
        // way in and out.
        FUZZ_CHECK(result.at("running") == json(want.procs));
    } else if (name == "disconnect") {
        FUZZ_CHECK(result == json({{"ok", true}}));
    } else if (name == "get_state") {
        FUZZ_CHECK(result == json({{"ok", true}, {"tunnel", "none"}}));
    } else if (name == "set_killswitch") {
        FUZZ_CHECK(seen.on == want.on);
        FUZZ_CHECK(result.at("tunnel") == (want.on ? "connected" : "none"));
    } else if (name == "grant_engine_rights") {
        FUZZ_CHECK(result == json({{"ok", false}, {"error", "rights_refused"}}));
    } else {
        // get_routes is the one known command left for this branch.
        FUZZ_CHECK(result.is_array());
    }
    (void)result.dump();
    return 0;
}
