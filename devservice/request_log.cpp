/*
 * Formats one request as a single log line: UTC time, remote address, quoted method and target,
 * status, byte count and quoted user agent.
 */
#include "request_log.h"

#include <ctime>

namespace nivro::devservice {
namespace {

// Keeps a client from starting a new line or closing a quoted field: a line feed becomes \x0a.
// Non-ASCII text is escaped byte by byte. The unsigned cast matters, as a negative char would
// index outside the hex table.
void append_escaped(std::string& out, std::string_view text) {
    static constexpr char hex[] = "0123456789abcdef";
    for (char ch : text) {
        auto c = static_cast<unsigned char>(ch);
        if (c < 0x20 || c >= 0x7F || c == '"' || c == '\\') {
            out += "\\x";
            out += hex[c >> 4];
            out += hex[c & 0xF];
        } else {
            out += ch;
        }
    }
}

}  // namespace

std::string log_line(const LoggedRequest& request, std::chrono::system_clock::time_point when) {
    std::time_t t = std::chrono::system_clock::to_time_t(when);
    std::tm utc{};
    // Writes into a local buffer, so threads logging at once do not share a result.
    gmtime_r(&t, &utc);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ", &utc);

    std::string line = stamp;
    line += ' ';
    append_escaped(line, request.remote);
    line += " \"";
    append_escaped(line, request.method);
    line += ' ';
    append_escaped(line, request.target);
    line += "\" ";
    line += std::to_string(request.status);
    line += ' ';
    line += std::to_string(request.bytes);
    line += " \"";
    append_escaped(line, request.user_agent);
    line += '"';
    return line;
}

}  // namespace nivro::devservice
