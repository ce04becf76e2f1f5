/*
 * Checks the page's desktop requests and passes the good ones to DesktopServices.
 * desktop_operation picks the branch by name and returns at the first argument that fails, so a
 * service is called only after every check has passed. Notification text is measured as the page
 * sent it and cleaned afterwards.
 */
#include "shell/desktop_services.h"

#include "core/command_surface.h"

namespace nivro::shell {

using nlohmann::json;

namespace {

// The parser gave valid UTF-8: every byte but a continuation byte starts a character.
std::size_t characters(std::string_view text) {
    std::size_t n = 0;
    // Continuation bytes have 10 as their top bits: "é" is C3 A9, and only C3 is counted.
    for (unsigned char c : text) n += (c & 0xC0) != 0x80;
    return n;
}

// Null both when args is no object and when the member is missing, so callers need one test. A
// member that is JSON null is still found, and fails the type check instead.
const json* member(const json& args, const char* name) {
    if (!args.is_object()) return nullptr;
    auto it = args.find(name);
    return it == args.end() ? nullptr : &*it;
}

}  // namespace

std::string plain_notification_text(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        // Where char is signed, bytes from 0x80 up would be negative and taken for control
        // characters; the cast keeps multi-byte characters whole.
        const auto b = static_cast<unsigned char>(c);
        out += (b < 0x20 && c != '\n') || b == 0x7F ? ' ' : c;
    }
    const auto first = out.find_first_not_of(" \n");
    // Blank text ends here, before npos could reach substr.
    if (first == std::string::npos) return {};
    // For " hi " first is 1 and the last kept position 2, giving a length of 2.
    return out.substr(first, out.find_last_not_of(" \n") - first + 1);
}

std::optional<std::string> desktop_operation(DesktopServices& services, std::string_view op,
                                             const json& args) {
    const std::string name(op);
    if (op == "notify") {
        const json* title = member(args, "title");
        const json* body = member(args, "body");
        if (!title || !title->is_string() || !body || !body->is_string()) {
            return name + ": title and body must be strings";
        }
        if (characters(title->get_ref<const std::string&>()) > max_notification_chars ||
            characters(body->get_ref<const std::string&>()) > max_notification_chars) {
            return name + ": title and body may hold at most " +
                   std::to_string(max_notification_chars) + " characters each";
        }
        services.notify(plain_notification_text(title->get_ref<const std::string&>()),
                        plain_notification_text(body->get_ref<const std::string&>()));
        return std::nullopt;
    }
    if (op == "watch_games") {
        const json* procs = member(args, "procs");
        const json* on = member(args, "on");
        // Both members are needed even to end a watch; procs may then be an empty array.
        if (!on || !on->is_boolean()) return name + ": on must be a boolean";
        if (!procs || !procs->is_array()) return name + ": procs must be an array of strings";
        if (procs->size() > max_running_names) {
            return name + ": procs may hold at most " + std::to_string(max_running_names) + " names";
        }
        // Collected in full first: a bad name late in the list returns before watch_games, and the
        // present watch stays as it is.
        std::vector<std::string> images;
        for (const json& item : *procs) {
            if (!item.is_string()) return name + ": procs must be an array of strings";
            if (characters(item.get_ref<const std::string&>()) > max_image_name_chars) {
                return name + ": procs may hold names of at most " +
                       std::to_string(max_image_name_chars) + " characters";
            }
            images.push_back(item.get<std::string>());
        }
        services.watch_games(std::move(images), on->get<bool>());
        return std::nullopt;
    }
    return "window operation not allowed: " + name;
}

}  // namespace nivro::shell
