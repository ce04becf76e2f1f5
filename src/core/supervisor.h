#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "core/app_state.h"
#include "platform/process.h"

namespace nivro {

// Starts `engine_image` from the program folder as "run -c <config_path>", working
// folder the program folder, its output kept in memory only and its end watched
// (`state.engine_ended` is told), and puts the child into the slot with its role. The
// slot is left untouched when the process cannot be created.
std::optional<platform::SystemError> start_tunnel(AppState& state,
                                                  const std::filesystem::path& program_dir,
                                                  const std::string& engine_image,
                                                  const std::filesystem::path& config_path,
                                                  EngineRole role = {});

// The generation of the engine in the slot; 0 when the slot is empty.
std::uint64_t tunnel_generation(AppState& state);

// How a wait for a new engine ended.
struct StartWait {
    enum class Outcome { up, ended, timed_out, cancelled } outcome = Outcome::up;
    std::string reason;  // ended: why (see tunnel_end_reason)
};

// Waits for the engine of `generation` to end or, with `until_started`, to say that it is up
// ("sing-box started"), until `deadline` or until `cancel` is set. Without `until_started`
// an engine still running at the deadline counts as up; with it, the deadline is a timeout.
// An engine that ended is taken out of the slot and reaped; one no longer in the slot counts
// as up. The slot's lock is let go every few milliseconds, so nothing that reads the slot
// waits for an engine's start.
StartWait wait_tunnel_start(AppState& state, std::uint64_t generation,
                            std::chrono::steady_clock::time_point deadline, bool until_started,
                            const std::atomic<bool>* cancel = nullptr);

// Waits until `deadline` for the engine of `generation` to end, or to say that it is up
// (which ends the wait at once). When it has ended, the slot is emptied, the child reaped,
// and the reason (see tunnel_end_reason) returned.
std::optional<std::string> settle_tunnel(AppState& state, std::uint64_t generation,
                                         std::chrono::steady_clock::time_point deadline);

// What runs now, as get_state tells it.
struct TunnelState {
    enum class Kind { none, connected, blocked } kind = Kind::none;
    std::string route;
    std::int64_t since_ms = 0;
    bool kill_switch = false;  // a block counts as on
};
TunnelState tunnel_state(AppState& state);

// The web API of the running tunnel's engine and its generation; nothing for a block, an
// engine that has ended or an empty slot.
struct RunningApi {
    std::uint64_t generation = 0;
    EngineApi api;
};
std::optional<RunningApi> tunnel_api(AppState& state);

// The generation of the tunnel the Windows tunnel service runs for this user, while NIVRO
// runs no engine itself; nothing when there is none.
std::optional<std::uint64_t> service_tunnel(AppState& state);

// Whether the tunnel service runs a tunnel for this user now, as its answers say. `fresh`:
// a new engine from a start, whose figures start afresh even when one ran before.
void set_service_tunnel(AppState& state, bool running, bool fresh = false);

// Ends the engine of `generation` when it is still the slot's and still runs, so that its
// end is handled as one by itself (`engine_ended` is told) with `reason` as why. False when
// that engine is gone or has ended already.
bool end_tunnel_because(AppState& state, std::uint64_t generation, std::string reason);

// Switches the kill-switch of the running engine. A tunnel keeps its configuration to
// block on, or lets it go; a block switched off is ended (returns true when it ended one).
bool set_tunnel_kill_switch(AppState& state, bool on, const std::filesystem::path& program_dir,
                            const std::string& engine_image);

// Sets the route of the engine of `generation`, as the connect report named it.
void set_tunnel_route(AppState& state, std::uint64_t generation, const std::string& route);

// An engine that ended by itself: why, and what it was there for.
struct TunnelEnd {
    std::string reason;
    EngineRole role;
};

// When the engine of `generation` is still in the slot and has ended by itself: empties
// the slot, reaps the child and returns why it ended. Otherwise nothing.
std::optional<TunnelEnd> take_tunnel_end(AppState& state, std::uint64_t generation);
// The same, only why.
std::optional<std::string> take_ended_tunnel(AppState& state, std::uint64_t generation);

// Why an engine ended, for the user: `failure_line`, the last line it logged at level
// ERROR, FATAL or PANIC or a Go panic's first line (control characters and colour codes
// dropped, at most 200 characters), else how it ended. Any other line it wrote last may
// name a host the user visited, and says nothing of the end.
std::string tunnel_end_reason(const std::string& last_line,
                              const std::optional<platform::ProcessEnd>& end);

// Ends and reaps the held engine, if any, then every process of the current user that
// runs `engine_image` from `program_dir`, so an engine left by an earlier run cannot
// survive. An engine of that name run from anywhere else is not ours and is left alone.
// Never fails.
void stop_tunnel(AppState& state, const std::filesystem::path& program_dir,
                 const std::string& engine_image);

}  // namespace nivro
