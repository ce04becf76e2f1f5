#pragma once

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace nivro {

// A version as the engine names itself: "1.13.2", "1.12.0-beta.3".
struct EngineVersion {
    int major = 0;
    int minor = 0;
    int patch = 0;
    std::string pre;   // after '-', empty for a release
    std::string text;  // as written
};

// The version in the first line of `<engine> version`: "sing-box version X.Y.Z[-pre]";
// nothing for any other line.
std::optional<EngineVersion> parse_engine_version(std::string_view first_line);

// The oldest engine that takes the configuration NIVRO writes. 1.11.0 brought rule actions,
// which the block's {"action":"reject","method":"drop"} is; an older engine refuses the
// unknown member. The configuration's other parts and the web API NIVRO reads are older.
inline constexpr std::string_view oldest_engine_version = "1.11.0";

// Ordered as releases are: a pre-release comes before its release.
bool older_than_oldest(const EngineVersion& version);

struct EngineCheck {
    enum class Kind {
        ok,       // the version was read and is new enough
        missing,  // no file at the engine's place
        too_old,  // the version was read and is older than oldest_engine_version
        unread,   // the file is there but its answer could not be read: the engine decides
    } kind = Kind::unread;
    std::string version;  // as read; empty unless ok or too_old
};

// How long `<engine> version` may take before its answer counts as unread.
inline constexpr std::chrono::milliseconds engine_version_limit{3000};

// Runs `engine version` hidden, ended after `limit`, and reads its first line. A file seen
// before, unchanged (same file, size and time), is not run again: the answer is remembered
// for this process.
EngineCheck check_engine(const std::filesystem::path& engine,
                         std::chrono::milliseconds limit = engine_version_limit);

// The failure a start must give instead of running the engine: {"ok":false,"error":
// "engine_missing"} or "engine_too_old: X.Y.Z"; nothing when the engine may run.
std::optional<nlohmann::json> engine_check_failure(const EngineCheck& check);

// What the page shows of the engine: {"name":"sing-box","status":"ok"|"missing"|"too_old"|
// "unread","version":"X.Y.Z"|null}.
nlohmann::json engine_report(const EngineCheck& check);

}  // namespace nivro
