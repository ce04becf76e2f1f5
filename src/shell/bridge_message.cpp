/*
 * Reads the id out of a page's message and writes the answers and events sent back, all as JSON
 * text. Values and event data arrive as JSON text and are parsed first, so they are nested as JSON
 * and not as quoted strings. Invalid UTF-8 is replaced on writing, where the library would
 * otherwise throw.
 */
#include "shell/bridge_message.h"

#include "core/service_request.h"

namespace nivro::shell {

using nlohmann::json;

std::optional<std::int64_t> bridge_message_id(std::string_view text) {
    constexpr std::int64_t largest = std::int64_t{1} << 53;  // what a page's number holds exactly
    auto message = parse_json(text);
    if (!message || !message->is_object()) return std::nullopt;
    auto id = message->find("id");
    // A float such as 1.0 is refused, as is the string "1".
    if (id == message->end() || !id->is_number_integer()) return std::nullopt;
    if (id->is_number_unsigned()) {
        // Compared before the cast, since a value above the signed range would turn negative.
        auto n = id->get<std::uint64_t>();
        if (n > static_cast<std::uint64_t>(largest)) return std::nullopt;
        return static_cast<std::int64_t>(n);
    }
    auto n = id->get<std::int64_t>();
    if (n < 0 || n > largest) return std::nullopt;
    return n;
}

std::string bridge_resolution(std::int64_t id, std::string_view value_json) {
    auto value = parse_json(value_json);
    // Text that does not parse is answered as null.
    json answer = {{"id", id}, {"ok", true}, {"value", value ? std::move(*value) : json(nullptr)}};
    return answer.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::string bridge_rejection(std::int64_t id, std::string_view message) {
    json answer = {{"id", id}, {"ok", false}, {"error", std::string(message)}};
    return answer.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::string bridge_event(std::string_view name, std::string_view data_json) {
    auto data = parse_json(data_json);
    json event = {{"event", std::string(name)}, {"data", data ? std::move(*data) : json(nullptr)}};
    return event.dump(-1, ' ', false, json::error_handler_t::replace);
}

}  // namespace nivro::shell
