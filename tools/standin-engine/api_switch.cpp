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
            in.clear();
        } else if (word == "traffic") {
            long long up = 0, down = 0;
            if (in >> up >> down) {
                wanted.traffic_up = up;
                wanted.traffic_down = down;
            }
            in.clear();
        }
    }
    return wanted;
}

}  // namespace nivro::standin
