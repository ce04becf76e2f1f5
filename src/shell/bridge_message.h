#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace nivro::shell {

// The bridge's wire form where the web view carries bare messages (WebView2): the page
// posts the text of {"id": N, "cmd": ..., "args": ...} or {"id": N, "op": ...}; the host
// answers with {"id": N, "ok": true, "value": ...} or {"id": N, "ok": false, "error": ...},
// and tells of its own events with {"event": name, "data": ...}.

// The call's id: a whole number from 0 to 2^53; nothing for any other text, which gets
// no answer at all.
std::optional<std::int64_t> bridge_message_id(std::string_view text);

// `value_json` is a command's answer as JSON text.
std::string bridge_resolution(std::int64_t id, std::string_view value_json);
std::string bridge_rejection(std::int64_t id, std::string_view message);
std::string bridge_event(std::string_view name, std::string_view data_json);

}  // namespace nivro::shell
