/*
 * Keeps one engine process in a slot shared through AppState and takes it through start, wait, end
 * and stop. start_tunnel fills the slot under a new generation number, and callers pass that
 * number back, so that a late call about a replaced engine does nothing. An engine's end is
 * collected once, by whichever of wait_tunnel_start, take_tunnel_end and stop_tunnel gets to it
 * first. The slot is used under its lock, but a collected child record is let go after the lock is
 * released.
 */
#include "core/supervisor.h"

#include <algorithm>
#include <mutex>
#include <utility>
#include <variant>

#include "core/tunnel_config.h"

namespace nivro {

namespace {

// Length of the UTF-8 sequence that starts at `i`, or 0 when it is not a valid one.
size_t utf8_length(const std::string& s, size_t i) {
    const auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char b = byte(i);
    // The lead byte gives the length: 0xC3 has 110 as its top bits, so 2. A stray continuation
    // byte such as 0x80 matches no pattern and gives 0.
    size_t n = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
    if (n == 0 || i + n > s.size()) return 0;
    for (size_t k = 1; k < n; ++k)
        if ((byte(i + k) & 0xC0) != 0x80) return 0;
    if (n == 2 && b < 0xC2) return 0;  // overlong
    if (n == 3) {
        const unsigned char c = byte(i + 1);
        if ((b == 0xE0 && c < 0xA0) || (b == 0xED && c >= 0xA0)) return 0;  // overlong, surrogate
    }
    if (n == 4) {
        const unsigned char c = byte(i + 1);
        // F0 followed by less than 90 is overlong; anything above F4 8F would lie beyond U+10FFFF,
        // the last code point.
        if ((b == 0xF0 && c < 0x90) || b > 0xF4 || (b == 0xF4 && c >= 0x90)) return 0;
    }
    return n;
}

// The line as plain, valid text: colour and cursor codes and other control characters
// dropped, a broken sequence shown as U+FFFD, white space at the ends trimmed, at most
// `limit` characters.
std::string readable(const std::string& line, size_t limit) {
    std::string out;
    size_t characters = 0;
    // The limit counts characters, not bytes, so a sequence is never cut in half; 200 characters
    // can take up to 800 bytes.
    for (size_t i = 0; i < line.size() && characters < limit;) {
        const unsigned char b = static_cast<unsigned char>(line[i]);
        if (b == 0x1B) {
            // ESC [ parameters final-byte, or ESC and one character.
            ++i;
            if (i < line.size() && line[i] == '[') {
                ++i;
                while (i < line.size() && (line[i] < 0x40 || line[i] > 0x7E)) ++i;
            }
            // For ESC "[31m" the loop above stops at the 'm' and this steps over it. A code cut
            // off by the end of the line leaves nothing to step over.
            if (i < line.size()) ++i;
            continue;
        }
        if (b == '\t') {
            out += ' ';
            ++i;
            ++characters;
            continue;
        }
        if (b < 0x20 || b == 0x7F) {
            ++i;
            continue;
        }
        if (size_t n = utf8_length(line, i)) {
            out.append(line, i, n);
            i += n;
        } else {
            out += "\xEF\xBF\xBD";
            // Only one byte is skipped, so valid text after a broken lead byte survives: C3 41
            // becomes U+FFFD and "A".
            ++i;
        }
        ++characters;
    }
    const auto first = out.find_first_not_of(' ');
    if (first == std::string::npos) return {};
    // Trimming comes after the limit, so leading blanks use up part of it.
    return out.substr(first, out.find_last_not_of(' ') - first + 1);
}

// An engine that ended, taken out of the slot and reaped. The record is let go only
// after the slot's lock, since letting go waits for the engine's watching thread.
struct Ended {
    std::optional<platform::ChildProcess> child;
    TunnelEnd end;
};

// The caller holds the slot's lock and has seen the child end, so the wait for its exit status is
// not spent on a live engine. The slot's generation is left as it is; an empty `child` is what
// marks the slot as free.
Ended take_ended(EngineSlot& slot) {
    Ended ended{std::exchange(slot.child, std::nullopt), {}};
    ended.end.role = std::exchange(slot.role, {});
    auto end = platform::wait_process(*ended.child);
    auto ours = std::exchange(slot.ended_by_nivro, std::nullopt);
    // A reason left by end_tunnel_because wins over the engine's own output, because that engine
    // ended only through being killed.
    ended.end.reason = ours ? std::move(*ours) : tunnel_end_reason(ended.child->last_failure_line(), end);
    return ended;
}

}  // namespace

std::string tunnel_end_reason(const std::string& last_line,
                              const std::optional<platform::ProcessEnd>& end) {
    // A line of nothing but control codes and blanks comes back empty and falls through to the
    // exit status too.
    std::string text = readable(last_line, 200);
    if (!text.empty()) return text;
    return end ? end->text() : "exit status unknown";
}

std::optional<platform::SystemError> start_tunnel(AppState& state,
                                                  const std::filesystem::path& program_dir,
                                                  const std::string& engine_image,
                                                  const std::filesystem::path& config_path,
                                                  EngineRole role) {
    // Held across the launch: an engine that ends at once may report it before the slot is filled,
    // and whoever then collects the end waits here until child and generation are in place.
    std::lock_guard lock(state.engine.lock);
    const std::uint64_t generation = state.engine.generation + 1;
    // The callback carries its generation by value, since the slot may hold another engine when it
    // runs. It refers to `state`, which must outlive the watching.
    auto started = platform::start_watched_process(
        program_dir / engine_image, {"run", "-c", config_path.string()}, program_dir,
        [&state, generation] {
            if (state.engine_ended) state.engine_ended(generation);
        });
    if (auto* error = std::get_if<platform::SystemError>(&started)) return std::move(*error);
    // Stored only on success, so the number of a failed start is used again by the next one.
    state.engine.generation = generation;
    state.engine.ended_by_nivro.reset();
    state.engine.child = std::move(std::get<platform::ChildProcess>(started));
    state.engine.role = std::move(role);
    // Wall-clock time, as a moment to report; the deadlines in this code use the steady clock
    // instead.
    state.engine.role.since_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::system_clock::now().time_since_epoch())
                                     .count();
    return std::nullopt;
}

TunnelState tunnel_state(AppState& state) {
    std::lock_guard lock(state.engine.lock);
    const auto& slot = state.engine;
    TunnelState now;
    // An engine that has ended but was not yet collected still counts as running here, unlike in
    // tunnel_api, which also asks ended().
    if (!slot.child) return now;
    now.kind = slot.role.blocking ? TunnelState::Kind::blocked : TunnelState::Kind::connected;
    now.route = slot.role.route;
    now.since_ms = slot.role.since_ms;
    now.kill_switch = slot.role.blocking || slot.role.kill_switch_from.has_value();
    return now;
}

std::optional<RunningApi> tunnel_api(AppState& state) {
    std::lock_guard guard(state.engine.lock);
    if (!state.engine.child || state.engine.child->ended() || state.engine.role.blocking ||
        !state.engine.role.api)
        return std::nullopt;
    return RunningApi{state.engine.generation, *state.engine.role.api};
}

namespace {
// Too high for the slot's engines to reach by counting up one at a time. The first number given
// out is 2^62 + 1.
constexpr std::uint64_t service_generations = std::uint64_t{1} << 62;
}  // namespace

std::optional<std::uint64_t> service_tunnel(AppState& state) {
    std::lock_guard guard(state.engine.lock);
    if (state.engine.child || !state.service_tunnel.running) return std::nullopt;
    return state.service_tunnel.generation;
}

void set_service_tunnel(AppState& state, bool running, bool fresh) {
    std::lock_guard guard(state.engine.lock);
    auto& service = state.service_tunnel;
    // A new engine for the figures: numbered apart from the slot's engines, which count from 1.
    if (running && (fresh || !service.running))
        service.generation = (service.generation ? service.generation : service_generations) + 1;
    // The generation survives a stop, so running, stopped and running again gives two different
    // numbers, while a repeated "running" that is not fresh keeps the current one.
    service.running = running;
}

bool end_tunnel_because(AppState& state, std::uint64_t generation, std::string reason) {
    std::lock_guard lock(state.engine.lock);
    auto& slot = state.engine;
    if (!slot.child || slot.generation != generation || slot.child->ended()) return false;
    // Set before the kill and under the lock that collecting the end also needs, so the reason is
    // in place by the time anyone reads it.
    slot.ended_by_nivro = std::move(reason);
    // Reaped by whoever takes its end, as an engine that ended by itself.
    platform::kill_process(*slot.child);
    return true;
}

bool set_tunnel_kill_switch(AppState& state, bool on, const std::filesystem::path& program_dir,
                            const std::string& engine_image) {
    {
        std::lock_guard lock(state.engine.lock);
        auto& role = state.engine.role;
        if (!state.engine.child) return false;
        if (!role.blocking) {
            if (on) {
                // The running engine is not touched; this copy is what after_tunnel_end later
                // passes to start_block.
                role.kill_switch_from = role.config;
            } else {
                role.kill_switch_from.reset();
            }
            return false;
        }
        if (on) return false;
    }
    // stop_tunnel takes the slot's lock itself, so the lock above has to be released first.
    stop_tunnel(state, program_dir, engine_image);
    return true;
}

void set_tunnel_route(AppState& state, std::uint64_t generation, const std::string& route) {
    std::lock_guard lock(state.engine.lock);
    if (state.engine.child && state.engine.generation == generation) state.engine.role.route = route;
}

std::uint64_t tunnel_generation(AppState& state) {
    std::lock_guard lock(state.engine.lock);
    // The counter keeps its value after an engine is gone, hence the check of the child.
    return state.engine.child ? state.engine.generation : 0;
}

StartWait wait_tunnel_start(AppState& state, std::uint64_t generation,
                            std::chrono::steady_clock::time_point deadline, bool until_started,
                            const std::atomic<bool>* cancel) {
    using Clock = std::chrono::steady_clock;
    // The wait happens with the lock held, because the child belongs to the slot. The slice bounds
    // each hold to about 50 ms, and with it how late a cancel is noticed.
    constexpr std::chrono::milliseconds slice{50};
    for (;;) {
        Ended ended;
        {
            std::lock_guard lock(state.engine.lock);
            auto& slot = state.engine;
            if (!slot.child || slot.generation != generation) return {};
            const auto now = Clock::now();
            const auto until = std::min(deadline, now + slice);
            const bool over = until_started ? slot.child->wait_ended_or_started_until(until)
                                            : slot.child->wait_ended_until(until);
            if (!over) {
                // A start also breaks the wait but is not an end, so it is asked for separately.
                // It comes before cancel and deadline: an engine that came up in the last slice
                // counts as up.
                if (until_started && slot.child->started()) return {};
                if (cancel && cancel->load()) return {StartWait::Outcome::cancelled, {}};
                if (Clock::now() >= deadline)
                    return until_started ? StartWait{StartWait::Outcome::timed_out, {}}
                                         : StartWait{};
                continue;
            }
            ended = take_ended(slot);
        }
        return {StartWait::Outcome::ended, std::move(ended.end.reason)};
    }
}

std::optional<std::string> settle_tunnel(AppState& state, std::uint64_t generation,
                                         std::chrono::steady_clock::time_point deadline) {
    auto wait = wait_tunnel_start(state, generation, deadline, true);
    // A timeout gives nothing as well, so a slow engine is left running in the slot and only an
    // end is told.
    if (wait.outcome != StartWait::Outcome::ended) return std::nullopt;
    return std::move(wait.reason);
}

std::optional<TunnelEnd> take_tunnel_end(AppState& state, std::uint64_t generation) {
    Ended ended;
    {
        std::lock_guard lock(state.engine.lock);
        auto& slot = state.engine;
        // Of two callers after the same end, the second finds the slot empty and gets nothing, so
        // an end is handled once.
        if (!slot.child || slot.generation != generation || !slot.child->ended())
            return std::nullopt;
        ended = take_ended(slot);
    }
    return std::move(ended.end);
}

std::optional<std::string> take_ended_tunnel(AppState& state, std::uint64_t generation) {
    auto end = take_tunnel_end(state, generation);
    if (!end) return std::nullopt;
    return std::move(end->reason);
}

void stop_tunnel(AppState& state, const std::filesystem::path& program_dir,
                 const std::string& engine_image) {
    std::optional<platform::ChildProcess> child;
    {
        std::lock_guard lock(state.engine.lock);
        // With the child gone from the slot, the ended callback of this engine leads
        // take_tunnel_end to nothing, so a stop by command is not told as a lost tunnel.
        child = std::exchange(state.engine.child, std::nullopt);
        state.engine.role = {};
        state.engine.ended_by_nivro.reset();
        if (child) {
            platform::kill_process(*child);
            platform::wait_process(*child);
        }
    }
    // The record goes without the lock: its watching thread may be waiting for it.
    child.reset();
    // Without the lock: this wait can be long and needs nothing from the slot.
    const auto folder = absolute_folder(program_dir);
    // The arguments repeat those start_tunnel passes to the engine, so the two must change
    // together.
    platform::kill_by_executable(folder / engine_image,
                                 {"run", "-c", (folder / tunnel_config_name).string()});
}

}  // namespace nivro
