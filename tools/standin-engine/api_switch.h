// What a test asks of the stand-in's web API while it runs: a file read afresh on every
// request, so that one engine can change its behaviour without a restart.
#pragma once

#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>

namespace nivro::standin {

struct ApiSwitch {
    bool fail = false;    // delay tests fail as an unreachable target does
    bool silent = false;  // connections are accepted and never answered
    long slow_ms = 0;     // added to every delay test, inside its time limit
    // Bytes per second that /traffic reports and by which /connections' totals grow.
    std::optional<long long> traffic_up;
    std::optional<long long> traffic_down;
};

// The words of `file` ("fail", "silent", "slow <ms>", "traffic <up> <down>"); unknown
// words are ignored, and no file means no switch.
ApiSwitch read_api_switch(const std::optional<std::filesystem::path>& file);

// The engine's byte totals: they grow at the traffic switch's rates from when it is seen.
class TrafficTotals {
  public:
    struct Totals {
        long long up = 0;
        long long down = 0;
    };
    // The totals now, after taking the switch's rates from now on.
    Totals advance(const ApiSwitch& wanted);

  private:
    std::mutex mutex_;
    Totals base_;
    Totals rate_;
    std::chrono::steady_clock::time_point since_ = std::chrono::steady_clock::now();
};

}  // namespace nivro::standin
