#pragma once

#include <cstddef>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

// The tunnel service's pipe speaks one JSON object a line (UTF-8, "\n"-ended), each line at
// most max_line_bytes. Clients send requests; the service answers each in order and may send
// events in between.
namespace nivro::tunnel_service {

inline constexpr const wchar_t* pipe_name = L"\\\\.\\pipe\\net.nivro.tunnel";
inline constexpr int protocol_version = 1;
inline constexpr std::size_t max_line_bytes = 1024 * 1024;

struct TunnelRequest {
    enum class Kind { start, stop, status, killswitch } kind = Kind::status;
    // start: the finished configuration (already past refused_member), the kill-switch and
    // the route it serves. killswitch: the new setting in `killswitch`.
    nlohmann::json config;
    bool killswitch = false;
    std::string route;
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

// Splits a byte stream into lines. A line longer than max_line_bytes is an error from which
// the stream does not recover.
class LineReader {
public:
    // Adds bytes; complete lines are then taken with next_line.
    void feed(std::string_view bytes);
    // The next complete line without its "\n" (a "\r" before it is dropped too).
    std::optional<std::string> next_line();
    bool over_long() const { return over_long_; }

private:
    std::string buffer_;
    std::size_t scanned_ = 0;
    bool over_long_ = false;
};

// A line the service sent, as the client reads it: an object of protocol_version, or
// nothing.
std::optional<nlohmann::json> parse_service_line(std::string_view line);

}  // namespace nivro::tunnel_service
