/*
 * Decides whether the engine file on disk is recent enough to run. A check first looks for the
 * file, then for a remembered answer under the same path and identity, and only then runs the
 * engine with `version` and parses the first line it prints. The parsed version is compared with
 * the oldest accepted one, numbers first and pre-release parts after. The result is turned into
 * JSON in two ways: a failure that blocks a start, or a status report. The remembered answer is
 * shared by all callers and guarded by one mutex.
 */
#include "core/engine_version.h"

#include <charconv>
#include <mutex>
#include <system_error>
#include <tuple>

#include "platform/file_identity.h"
#include "platform/process.h"

namespace nivro {

using nlohmann::json;

namespace {
constexpr std::string_view version_prefix = "sing-box version ";

// The whole text must be digits that convert: "3x" stops short of the end and gives nothing. Six
// characters at most keep the value well inside an int.
std::optional<int> number(std::string_view text) {
    if (text.empty() || text.size() > 6) return std::nullopt;
    int value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

bool word_char(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.' ||
           c == '-' || c == '+';
}

// The pre-release parts ordered as semantic versions order them: numbers below words.
bool pre_less(std::string_view a, std::string_view b) {
    // With exactly one side empty, the side that has a pre-release is the lower one; two empty
    // sides are equal, so not less.
    if (a.empty() || b.empty()) return !a.empty() && b.empty();
    for (;;) {
        const auto da = a.find('.'), db = b.find('.');
        const auto pa = a.substr(0, da), pb = b.substr(0, db);
        const auto na = number(pa), nb = number(pb);
        // The first differing part decides. "beta.3" against "beta.10" ties on "beta", then
        // compares 3 < 10 as numbers, where text order would put "10" first.
        if (pa != pb) {
            if (na && nb) return *na < *nb;
            if (na || nb) return na.has_value();
            return pa < pb;
        }
        // All parts so far were equal, so the side that runs out first is lower: "beta" comes
        // before "beta.1".
        if (da == std::string_view::npos || db == std::string_view::npos)
            return da == std::string_view::npos && db != std::string_view::npos;
        a.remove_prefix(da + 1);
        b.remove_prefix(db + 1);
    }
}

EngineCheck run_version(const std::filesystem::path& engine, std::chrono::milliseconds limit) {
    auto started = platform::start_watched_process(engine, {"version"}, engine.parent_path(), {});
    if (std::holds_alternative<platform::SystemError>(started)) return {};
    auto& child = std::get<platform::ChildProcess>(started);
    if (!child.wait_ended_until(std::chrono::steady_clock::now() + limit)) {
        // Past the limit the child is killed and then waited for, so it is not left behind; the
        // result stays unread.
        platform::kill_process(child);
        platform::wait_process(child);
        return {};
    }
    platform::wait_process(child);
    auto version = parse_engine_version(child.first_output_line());
    if (!version) return {};
    return EngineCheck{
        older_than_oldest(*version) ? EngineCheck::Kind::too_old : EngineCheck::Kind::ok,
        version->text};
}

struct Remembered {
    std::filesystem::path engine;
    platform::FileIdentity identity;
    EngineCheck check;
};
std::mutex remembered_lock;
std::optional<Remembered> remembered;
}  // namespace

std::optional<EngineVersion> parse_engine_version(std::string_view line) {
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.remove_suffix(1);
    if (!line.starts_with(version_prefix)) return std::nullopt;
    std::string_view text = line.substr(version_prefix.size());
    if (text.empty() || text.size() > 64) return std::nullopt;
    for (char c : text)
        if (!word_char(c)) return std::nullopt;
    // Build metadata does not order versions.
    std::string_view core = text.substr(0, text.find('+'));
    std::string_view pre;
    // Only the first '-' splits, so "1.12.0-beta-2" has the pre-release "beta-2". A dash with
    // nothing after it is refused.
    if (auto dash = core.find('-'); dash != std::string_view::npos) {
        pre = core.substr(dash + 1);
        core = core.substr(0, dash);
        if (pre.empty()) return std::nullopt;
    }
    EngineVersion version;
    int* parts[] = {&version.major, &version.minor, &version.patch};
    for (int i = 0; i < 3; ++i) {
        const auto dot = core.find('.');
        if ((i < 2) == (dot == std::string_view::npos)) return std::nullopt;
        auto value = number(core.substr(0, dot));
        if (!value) return std::nullopt;
        *parts[i] = *value;
        core = dot == std::string_view::npos ? std::string_view() : core.substr(dot + 1);
    }
    version.pre = std::string(pre);
    version.text = std::string(text);
    return version;
}

bool older_than_oldest(const EngineVersion& version) {
    static const EngineVersion oldest =
        *parse_engine_version(std::string(version_prefix) + std::string(oldest_engine_version));
    const auto a = std::tie(version.major, version.minor, version.patch);
    const auto b = std::tie(oldest.major, oldest.minor, oldest.patch);
    // For 1.11.0-beta.1 against 1.11.0 the numbers tie, and the pre-release makes it older.
    if (a != b) return a < b;
    return pre_less(version.pre, oldest.pre);
}

EngineCheck check_engine(const std::filesystem::path& engine, std::chrono::milliseconds limit) {
    std::error_code ec;
    // Only a clean "does not exist" counts as missing; if the lookup itself fails, the engine is
    // still tried.
    if (!std::filesystem::exists(engine, ec) && !ec)
        return EngineCheck{EngineCheck::Kind::missing, {}};
    // Taken before the run: if the file is replaced meanwhile, the answer is stored under the old
    // identity and will not match the new file.
    const auto identity = platform::file_identity(engine);
    // Held during the run too, so a second caller waits and can then use the remembered answer
    // instead of starting the engine again.
    std::lock_guard lock(remembered_lock);
    if (identity && remembered && remembered->engine == engine && remembered->identity == *identity)
        return remembered->check;
    auto check = run_version(engine, limit);
    // One slot only: checking another path replaces it. An unread result is kept as well, until
    // the file's identity changes.
    if (identity) remembered = Remembered{engine, *identity, check};
    return check;
}

std::optional<json> engine_check_failure(const EngineCheck& check) {
    switch (check.kind) {
        case EngineCheck::Kind::missing:
            return json{{"ok", false}, {"error", "engine_missing"}};
        case EngineCheck::Kind::too_old:
            return json{{"ok", false}, {"error", "engine_too_old: " + check.version}};
        case EngineCheck::Kind::ok:
        case EngineCheck::Kind::unread:
            // An unread version does not block a start.
            break;
    }
    return std::nullopt;
}

json engine_report(const EngineCheck& check) {
    const char* status = "unread";
    switch (check.kind) {
        case EngineCheck::Kind::ok:
            status = "ok";
            break;
        case EngineCheck::Kind::missing:
            status = "missing";
            break;
        case EngineCheck::Kind::too_old:
            status = "too_old";
            break;
        case EngineCheck::Kind::unread:
            break;
    }
    return json{{"name", "sing-box"},
                {"status", status},
                {"version", check.version.empty() ? json(nullptr) : json(check.version)}};
}

}  // namespace nivro
