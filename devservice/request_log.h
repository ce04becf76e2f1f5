#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace nivro::devservice {

struct LoggedRequest {
    std::string_view remote;
    std::string_view method;
    std::string_view target;
    int status = 0;
    std::size_t bytes = 0;
    std::string_view user_agent;
};

// One line, no newline: UTC time, peer, "METHOD target", status, body size and the
// user agent. Bytes that could break the line or fake another one are escaped.
std::string log_line(const LoggedRequest& request, std::chrono::system_clock::time_point when);

}  // namespace nivro::devservice
