#pragma once

#include <cstddef>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

// The tunnel service's pipe speaks one JSON object a line (UTF-8, "\n"-ended), each line at
// most max_line_bytes. Clients send requests; the service answers each in order and may send
// events in between.
//
// Requests:
//   {"request": "start", "config": {...}, "killswitch": bool, "route": "..." (optional),
//    "delay_url": "https://..." (optional; the delay tests' target, see acceptable_delay_url)}
//   {"request": "stop"}   {"request": "status"}   {"request": "killswitch", "on": bool}
//   {"request": "figures", "figure": "answers" | "delay" | "traffic"}
// Other members are ignored. Answers are {"version": 1, "ok": true, ...} or
// {"version": 1, "ok": false, "error": "..."}; events {"version": 1, "event": "...",
// "data": {...}}.
//
// The figures of the owner's running tunnel, measured by the service, whose engine's API
// (address and secret) never leaves it:
//   "answers"  {"ok": true}: the engine answers at all (within a second)
//   "delay"    {"ok": true, "delay": ms | null}: one delay test to the start's delay_url
//              through the tunnel's proxy outbound (proxy_outbound); null: the test failed
//   "traffic"  {"ok": true, "upload_total": bytes | null, "download_total": bytes | null}:
//              the engine's byte totals since it started; nothing of its connections
// or the errors "engine_silent" (no answer from the engine), "no_tunnel" (none runs, or a
// block), "tunnel_in_use" (another user's), "no_delay_test" (no delay_url given, or no
// proxy outbound to test through). One measurement at a time: others wait their turn.
//
// Versions: "version" stays 1, as every change since has only added requests and members,
// which an older peer ignores or refuses cleanly. An older service answers "figures" with
// "unknown_request" and closes that connection; NIVRO then asks it for no more figures of
// that tunnel (it shows none) and a new connection serves the next request. An older NIVRO
// sends no figures request and no delay_url: its tunnel runs and it shows no figures. An
// older service's answers still carry its engine's API as "api"; NIVRO drops it unread.
//
// Errors of the line itself (the connection is closed after the answer):
//   "line_too_long"       more than max_line_bytes before the "\n"
//   "bad_request"         not JSON (a NUL byte anywhere included), not an object,
//                         invalid UTF-8, nested deeper than max_nesting, or "request"
//                         missing or not a string
//   "unknown_request"     "request" names no request above
//   "bad_member: <name>"  a member a request needs is missing or of the wrong type, or a
//                         delay_url the service does not accept
// A start whose configuration the policy refuses is answered
//   "config_refused: <member path>"  (see refused_member; the connection stays open)
namespace nivro::tunnel_service {

inline constexpr const wchar_t* pipe_name = L"\\\\.\\pipe\\net.nivro.tunnel";
inline constexpr int protocol_version = 1;
inline constexpr std::size_t max_line_bytes = 1024 * 1024;
// Deeper lines are refused before they are parsed: walking, copying or printing a parsed
// value recurses once a level, and a 1 MiB line of "[" would overflow the stack. Engine
// configurations are a handful of levels deep.
inline constexpr std::size_t max_nesting = 64;

struct TunnelRequest {
    enum class Kind { start, stop, status, killswitch, figures } kind = Kind::status;
    // start: the finished configuration (already past refused_member), the kill-switch, the
    // route it serves and the delay tests' target (empty: none). killswitch: the new setting
    // in `killswitch`.
    nlohmann::json config;
    bool killswitch = false;
    std::string route;
    std::string delay_url;
    // figures: which one.
    enum class Figure { answers, delay, traffic } figure = Figure::answers;
};

// One line read from a client, without its "\n". Either a request to carry out, or the
// answer to send at once; `close` says the connection is to be closed after that answer
// (a line that is not a request at all).
struct ParsedLine {
    std::optional<TunnelRequest> request;
    nlohmann::json answer;
    bool close = false;
};
ParsedLine parse_request_line(std::string_view line);

// Encoded lines, "\n"-ended, with "version" set.
std::string ok_line(nlohmann::json members = nlohmann::json::object());
std::string error_line(const std::string& error);
std::string event_line(const std::string& event, const nlohmann::json& data);
// The answer error_line encodes.
nlohmann::json error_answer(const std::string& error);

// Splits a byte stream into lines. A line longer than max_line_bytes (its bytes before the
// "\n", a "\r" included) is an error from which the stream does not recover. Each byte is
// searched once, however the stream is cut.
class LineReader {
  public:
    // Adds bytes; complete lines are then taken with next_line. Ignored once over_long.
    void feed(std::string_view bytes);
    // The next complete line without its "\n" (a "\r" before it is dropped too).
    std::optional<std::string> next_line();
    // The line after the ones taken is too long (a complete one, or the unfinished last one
    // already): no more lines come.
    bool over_long() const { return over_long_; }

  private:
    void find_line_end();

    std::string buffer_;
    std::size_t start_ = 0;    // where the next line begins
    std::size_t scanned_ = 0;  // that line's "\n", or buffer_.size() while it has none
    bool over_long_ = false;
};

// A line the service sent, as the client reads it: an object of protocol_version, or
// nothing.
std::optional<nlohmann::json> parse_service_line(std::string_view line);

}  // namespace nivro::tunnel_service
