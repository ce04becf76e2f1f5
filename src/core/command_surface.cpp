/*
 * Turns a command name and a JSON value into one call of a command body, or into a Rejection that
 * says why nothing ran. dispatch finds the branch by name; a branch with arguments has an
 * ArgReader convert them, asks failed(), then checks that the body is set, and only then calls it.
 * The reader belongs to a single call and remembers its first error, so a branch can read its
 * arguments in a row and check once at the end. No state is carried from one call to the next.
 */
#include "core/command_surface.h"

#include <utility>

namespace nivro {
namespace {

using nlohmann::json;

// The default covers the signed, unsigned and floating number types, so -3, 3 and 0.5 all read "a
// number" in an error text.
const char* type_name(const json& value) {
    switch (value.type()) {
        case json::value_t::null: return "null";
        case json::value_t::boolean: return "a boolean";
        case json::value_t::string: return "a string";
        case json::value_t::array: return "an array";
        case json::value_t::object: return "an object";
        case json::value_t::binary: return "binary data";
        case json::value_t::discarded: return "nothing";
        default: return "a number";
    }
}

// Converts one declared argument. Optional ones treat missing and null as not given.
class ArgReader {
public:
    // Keeps a view and a reference, not copies: the name and the arguments must outlive the
    // reader.
    ArgReader(std::string_view command, const json& args) : command_(command), args_(args) {}

    bool failed() const { return error_.has_value(); }
    // Reads error_ without a check, so call it only after failed() has returned true.
    Rejection rejection() const { return Rejection{*error_}; }

    // Null means either "not given" or "failed", and failed() tells them apart. After a first
    // error nothing more is looked up, so later arguments go unchecked. The pointer leads into the
    // caller's JSON.
    const json* find(const char* name, bool required) {
        if (failed()) return nullptr;
        auto it = args_.find(name);
        if (it == args_.end()) {
            if (required) fail(name, "is required");
            return nullptr;
        }
        if (it->is_null()) {
            if (required) fail(name, "is required and may not be null");
            return nullptr;
        }
        return &*it;
    }

    std::optional<std::string> string_arg(const char* name) {
        const json* v = find(name, false);
        if (!v) return std::nullopt;
        // The comma operator records the error first and then yields nullopt as the return value.
        if (!v->is_string()) return fail_type(name, "a string", *v), std::nullopt;
        return v->get<std::string>();
    }

    // With required set, nullopt comes only together with a recorded error, so a caller that has
    // checked failed() may dereference the result.
    std::optional<bool> bool_arg(const char* name, bool required) {
        const json* v = find(name, required);
        if (!v) return std::nullopt;
        if (!v->is_boolean()) return fail_type(name, "a boolean", *v), std::nullopt;
        return v->get<bool>();
    }

    // An empty array gives an empty list, not nullopt, so [] stays distinct from a missing
    // argument. One item of another type rejects the whole list.
    std::optional<std::vector<std::string>> string_list_arg(const char* name, bool required = false) {
        const json* v = find(name, required);
        if (!v) return std::nullopt;
        if (!v->is_array()) return fail_type(name, "an array of strings", *v), std::nullopt;
        std::vector<std::string> out;
        out.reserve(v->size());
        for (const json& item : *v) {
            if (!item.is_string()) {
                fail(name, std::string("must be an array of strings, but holds ") + type_name(item));
                return std::nullopt;
            }
            out.push_back(item.get<std::string>());
        }
        return out;
    }

    // A list bounded in length and in the length of each text (in characters, not bytes).
    void limit_list(const char* name, const std::vector<std::string>& list, std::size_t max_items,
                    std::size_t max_chars) {
        if (list.size() > max_items) {
            fail(name, "may hold at most " + std::to_string(max_items) + " names, got " +
                           std::to_string(list.size()));
            return;
        }
        for (std::size_t i = 0; i < list.size(); ++i) {
            // The parser gave valid UTF-8: every byte but a continuation byte starts a character.
            std::size_t chars = 0;
            // Continuation bytes have the top bits 10. "é" is 0xC3 0xA9: the first masks to 0xC0
            // and counts, the second to 0x80 and does not, which makes one character.
            for (unsigned char c : list[i]) chars += (c & 0xC0) != 0x80;
            if (chars > max_chars) {
                fail(name, "may hold names of at most " + std::to_string(max_chars) +
                               " characters, but item " + std::to_string(i) + " has " +
                               std::to_string(chars));
                return;
            }
        }
    }

private:
    // Keeps the first error only. A text for "system" in a connect call reads: connect: argument
    // 'system' must be a boolean, got a string.
    void fail(const char* name, const std::string& reason) {
        if (!error_) error_ = std::string(command_) + ": argument '" + name + "' " + reason;
    }
    void fail_type(const char* name, const char* wanted, const json& got) {
        fail(name, std::string("must be ") + wanted + ", got " + type_name(got));
    }

    std::string_view command_;
    const json& args_;
    std::optional<std::string> error_;
};

Rejection unavailable(std::string_view name) {
    return Rejection{std::string(name) + ": not available in this build"};
}

}  // namespace

// Lists the exceptions, so a new or unknown name counts as touching the tunnel until it is added
// here.
bool command_touches_tunnel(std::string_view name) {
    return name != "get_routes" && name != "get_running" && name != "set_autostart" &&
           name != "set_start_minimized" && name != "grant_engine_rights";
}

CallOutcome dispatch(const CommandBodies& bodies, std::string_view name, const json& raw_args) {
    // Static because args below is a reference: it needs an object that lives on when the call
    // came with null.
    static const json no_args = json::object();
    if (!raw_args.is_null() && !raw_args.is_object()) {
        return Rejection{std::string(name) + ": arguments must be an object"};
    }
    const json& args = raw_args.is_object() ? raw_args : no_args;
    ArgReader reader(name, args);

    if (name == "get_routes") {
        if (!bodies.get_routes) return unavailable(name);
        return bodies.get_routes();
    }
    if (name == "connect") {
        ConnectArgs call;
        // The order of these reads decides which error is told: with both route and system of a
        // wrong type, only route is named.
        auto route = reader.string_arg("route");
        auto system = reader.bool_arg("system", false);
        auto procs = reader.string_list_arg("procs");
        auto killswitch = reader.bool_arg("killswitch", false);
        auto racing = reader.bool_arg("racing", false);
        auto bonding = reader.bool_arg("bonding", false);
        if (reader.failed()) return reader.rejection();
        if (!bodies.connect) return unavailable(name);
        // Without a route the default in ConnectArgs stands; an empty string counts as given and
        // replaces it.
        if (route) call.route = std::move(*route);
        call.system = system.value_or(false);
        // Stays optional, so the body can tell an omitted list from an empty one.
        call.procs = std::move(procs);
        call.killswitch = killswitch.value_or(false);
        call.racing = racing.value_or(false);
        call.bonding = bonding.value_or(false);
        return bodies.connect(call);
    }
    if (name == "disconnect") {
        if (!bodies.disconnect) return unavailable(name);
        return bodies.disconnect();
    }
    if (name == "set_autostart") {
        auto on = reader.bool_arg("on", true);
        if (reader.failed()) return reader.rejection();
        if (!bodies.set_autostart) return unavailable(name);
        // A body that returns false still gives an answer, {"ok":false}; a Rejection is kept for
        // calls that never reached the body.
        return json{{"ok", bodies.set_autostart(*on)}};
    }
    if (name == "set_start_minimized") {
        auto on = reader.bool_arg("on", true);
        if (reader.failed()) return reader.rejection();
        if (!bodies.set_start_minimized) return unavailable(name);
        return json{{"ok", bodies.set_start_minimized(*on)}};
    }
    if (name == "get_running") {
        auto procs = reader.string_list_arg("procs", true);
        // Must come before the failed() check, since a list over the limits is recorded as an
        // error of the reader. Exactly 256 names still pass.
        if (procs) reader.limit_list("procs", *procs, max_running_names, max_image_name_chars);
        if (reader.failed()) return reader.rejection();
        if (!bodies.get_running) return unavailable(name);
        return bodies.get_running(*procs);
    }
    if (name == "get_state") {
        if (!bodies.get_state) return unavailable(name);
        return bodies.get_state();
    }
    if (name == "set_killswitch") {
        auto on = reader.bool_arg("on", true);
        if (reader.failed()) return reader.rejection();
        if (!bodies.set_killswitch) return unavailable(name);
        return bodies.set_killswitch(*on);
    }
    if (name == "grant_engine_rights") {
        if (!bodies.grant_engine_rights) return unavailable(name);
        return bodies.grant_engine_rights();
    }
    return Rejection{"unknown command: " + std::string(name)};
}

}  // namespace nivro
