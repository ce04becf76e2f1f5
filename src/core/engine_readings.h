#pragma once

#include <atomic>
#include <chrono>
#include <optional>
#include <string>

#include "core/engine_api.h"

namespace nivro {

// One question to a running engine's web API, as the figures are made from it. `answered`
// is false when no answer came at all (refused, timed out, cancelled): the engine's silence,
// not a failed figure.

// Whether the engine answers at all (GET /version) within `limit`.
bool engine_answers(const EngineApi& api, std::chrono::milliseconds limit,
                    const std::atomic<bool>& cancel);

// One delay test through `api.outbound` to `url`: the delay in milliseconds, or nothing
// when the test failed, timed out or was refused while the engine answered.
struct DelayReading {
    bool answered = false;
    std::optional<int> delay;
};
DelayReading engine_delay(const EngineApi& api, const std::string& url,
                          const std::atomic<bool>& cancel);

// The engine's byte totals since it started (the totals of /connections; the list of
// connections itself is dropped here). Nothing when the answer held none.
struct TotalsReading {
    bool answered = false;
    std::optional<double> up;
    std::optional<double> down;
};
TotalsReading engine_totals(const EngineApi& api, const std::atomic<bool>& cancel);

// What the delay tests fetch: the Service API's routes, on the Service API's own host.
inline std::string delay_test_url(const std::string& service_base_url) {
    return service_base_url + "/routes";
}

// The engine's own limit for one delay test, in milliseconds.
inline constexpr int engine_delay_timeout_ms = 3000;

}  // namespace nivro
