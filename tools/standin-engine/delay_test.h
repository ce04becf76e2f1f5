// The delay test behind GET /proxies/<tag>/delay, measured as the real engine measures it.
#pragma once

#include <chrono>
#include <optional>
#include <string>

namespace nivro::standin {

using Clock = std::chrono::steady_clock;

// Milliseconds from `start` (taken before the connection is opened) to the answer's
// head; nullopt when the request failed or `deadline` cut it short.
std::optional<long> measure_delay(const std::string& url, Clock::time_point start,
                                  Clock::time_point deadline);

// Once, before any thread makes a request.
void prepare_delay_tests();

}  // namespace nivro::standin
