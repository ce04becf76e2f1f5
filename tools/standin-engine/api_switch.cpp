/*
 * Turns the words of the switch file into an ApiSwitch and keeps byte totals that grow at its
 * rates. The totals are worked out from the time passed when advance is called, so nothing runs
 * between calls.
 */
#include "api_switch.h"

#include <fstream>
#include <string>

namespace nivro::standin {

ApiSwitch read_api_switch(const std::optional<std::filesystem::path>& file) {
    ApiSwitch wanted;
    if (!file) return wanted;
    std::ifstream in(*file);
    std::string word;
    while (in >> word) {
        if (word == "fail") {
            wanted.fail = true;
        } else if (word == "silent") {
            wanted.silent = true;
        } else if (word == "slow") {
            long ms = 0;
            if (in >> ms && ms > 0) wanted.slow_ms = ms;
            // A missing or malformed number sets failbit, which would end the loop; once cleared,
            // the next word is still read.
            in.clear();
        } else if (word == "traffic") {
            long long up = 0, down = 0;
            if (in >> up >> down && up >= 0 && down >= 0) {
                wanted.traffic_up = up;
                wanted.traffic_down = down;
            }
            in.clear();
        }
    }
    return wanted;
}

TrafficTotals::Totals TrafficTotals::advance(const ApiSwitch& wanted) {
    std::lock_guard lock(mutex_);
    const auto now = std::chrono::steady_clock::now();
    const long long ms = std::chrono::duration_cast<std::chrono::milliseconds>(now - since_).count();
    const Totals totals{base_.up + rate_.up * ms / 1000, base_.down + rate_.down * ms / 1000};
    const Totals rate{wanted.traffic_up.value_or(0), wanted.traffic_down.value_or(0)};
    // Rebased only on a new rate, since each rebase drops the division's remainder: 1000 a second
    // for 2500 ms makes 2500 the new base.
    if (rate.up != rate_.up || rate.down != rate_.down) {
        base_ = totals;
        since_ = now;
        rate_ = rate;
    }
    return totals;
}

}  // namespace nivro::standin
