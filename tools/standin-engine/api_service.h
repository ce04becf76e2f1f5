// The engine's web API as both stand-ins serve it (the rules are in clash_api.cpp's
// comment). What the system does for it stays with each: the connection's bytes, the delay
// test's request and the memory figure.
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
