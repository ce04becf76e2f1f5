// The real engine's API (experimental/clashapi in its source: Go net/http with chi) as both
// stand-ins serve it. What it does, and so what NIVRO must cope with:
// - It listens at the last start stage, just before "sing-box started"; a failed listen ends
//   the start: "start service: finish-start clash server: external controller listen error:
//   listen tcp <addr>: bind: address already in use", exit 1.
// - With a secret set, every request needs "Authorization: Bearer <secret>" (exact word,
//   one blank); otherwise 401 {"message":"Unauthorized"}. Errors are {"message": text}.
// - GET /version: {"meta":true,"premium":true,"version":"sing-box <version>"}; a build
//   without a stamped version says "unknown", as this one does.
// - GET /traffic: 200, chunked; the head and the first {"up":B,"down":B} (bytes moved in
//   that second) only after one second, then one object a second.
// - GET /connections: {"connections":[…],"downloadTotal","memory","uploadTotal"}, the totals
//   being the bytes moved since the start.
// - GET /proxies/<tag>/delay?url=&timeout=: the tag (percent-decoded) must be an outbound
//   or endpoint tag (an untagged one is its index; "direct" when there is no outbound),
//   else 404 {"message":"Resource not found"}. timeout is milliseconds, parsed as a 16-bit
//   integer: missing or outside -32768..32767 gives 400 {"message":"Body invalid"}. An
//   "http://" url (this exact prefix) or none is replaced by the default
//   https://www.gstatic.com/generate_204. The test is one HEAD request, redirects not
//   followed, any status an answer; the delay runs from before the connect (name lookup
//   included) to the answer's head, whole milliseconds. Past the time limit: 504
//   {"message":"Timeout"}; any other failure, or a delay of 0 ms: 503 {"message":"An error
//   occurred in the delay test"}; else 200 {"delay": ms}.
// - Unknown paths: 404 "404 page not found" (text); other methods 405.
// The real engine tests through the outbound; the stand-in goes direct, and it serves no
// WebSocket (nor the "token" query that WebSockets use instead of the header).
//
// Test switches: $NIVRO_STANDIN_API_SWITCH names a file read on every request (see
// api_switch.h): "fail", "slow <ms>", "silent", "traffic <up> <down>" (bytes a second, which
// /traffic reports and by which the totals of /connections grow from when it is first seen).
// $NIVRO_STANDIN_DELAY_DEFAULT_URL, read at start, replaces the default test URL so that
// tests never leave the machine.
//
// What the system does for it stays with each stand-in: listening, the connection's bytes,
// the delay test's request and the memory figure.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "api_switch.h"

namespace nivro::standin {

inline constexpr const char* default_delay_url = "https://www.gstatic.com/generate_204";

struct ApiService {
    std::string secret;  // empty: no secret asked for
    std::set<std::string> tags;
    std::optional<std::filesystem::path> switch_file;
    std::string default_url = default_delay_url;
    // Milliseconds from `start` (taken before the connection is opened) to the head of the
    // answer to one HEAD request; nothing when it failed or `deadline` cut it short.
    std::function<std::optional<long>(const std::string& url,
                                      std::chrono::steady_clock::time_point start,
                                      std::chrono::steady_clock::time_point deadline)>
        measure_delay;
    std::function<long long()> memory;  // bytes, as /connections tells them
    mutable TrafficTotals totals;
};

// The tags a delay test may name: every outbound's (an untagged one is its index) and
// endpoint's, and "direct" when the engine adds that outbound itself.
std::set<std::string> outbound_tags(const nlohmann::json& config);

// One client connection: `receive` reads into the buffer (the count, 0 or less once the
// peer is gone), `send` writes every byte or fails.
struct ApiConnection {
    std::function<long(char*, std::size_t)> receive;
    std::function<bool(std::string_view)> send;
};

// Serves the connection's requests one after the other until it is done.
void serve_connection(const ApiService& service, const ApiConnection& connection);

}  // namespace nivro::standin
