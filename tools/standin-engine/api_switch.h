// What a test asks of the stand-in's web API while it runs: a file read afresh on every
// request, so that one engine can change its behaviour without a restart.
#pragma once

#include <filesystem>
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

}  // namespace nivro::standin
