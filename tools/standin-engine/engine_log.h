// Where the real engine's log goes, as its configuration's "log" sets it: shared by both
// stand-in engines, so each says that it is up only where the real one would.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

namespace nivro::standin {

// The log reaches the standard streams at INFO: not disabled, no output file, and a level of
// info or more verbose (none given is trace).
inline bool log_shows_info(const nlohmann::json& config) {
    if (!config.is_object() || !config.contains("log") || !config["log"].is_object()) return true;
    const nlohmann::json& log = config["log"];
    if (log.contains("disabled") && log["disabled"] == true) return false;
    const auto text = [&](const char* name) {
        return log.contains(name) && log[name].is_string() ? log[name].get<std::string>()
                                                           : std::string();
    };
    const std::string output = text("output");
    if (!output.empty() && output != "stderr" && output != "stdout") return false;
    const std::string level = text("level");
    return level.empty() || level == "trace" || level == "debug" || level == "info";
}

}  // namespace nivro::standin
