#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "core/app_state.h"
#include "core/tunnel_launch.h"

namespace nivro {

// The engine's configuration format this is written for: its 1.15 line, where nothing but
// a route rule can drop traffic (the special "block" outbound is gone since 1.13).
inline constexpr const char* blocking_format_version = "1.15";

// A configuration that captures what `last` captured and lets none of it out: the same
// "inbounds" and "log" (on the standard streams and at INFO at least, so that the block says
// when it is up), one route rule that matches everything and drops it, and nothing
// else — no outbound, endpoint, DNS server, rule set or service that could reach the
// network. (An engine given no outbound adds a direct one of its own; no rule leads to it.)
nlohmann::json blocking_tunnel_config(const nlohmann::json& last);

// Starts the block on the inbounds of `from` in the slot (which must be empty), standing in
// for `route`, and waits until it says it is up, `limit` at most, or until `cancel` is set.
// Why it could not (it ended, was not up in time or the wait was given up, and it was
// stopped), or nothing.
std::optional<std::string> start_block(AppState& state, const nlohmann::json& from,
                                       const std::string& route,
                                       const std::filesystem::path& program_dir,
                                       const std::string& engine_image,
                                       std::chrono::milliseconds limit = engine_start_limit,
                                       const std::atomic<bool>* cancel = nullptr);

// What follows when the engine of `generation` has ended by itself, run on the thread that
// runs commands: the engine is taken out of the slot and reaped, and what it left running
// from `program_dir` is ended. When the kill-switch was on for it, the engine starts again
// on the blocking configuration and is waited for until it is up. Returns the data of the
// event the page is told, or nothing when that engine is no longer the slot's (a command
// stopped or replaced it):
//   {"reason": R}                           the tunnel is lost;
//   {"reason": R, "blocked": true}          the kill-switch blocks traffic;
//   {"reason": R, "killswitch_failed": R2}  the block did not start or has ended too.
std::optional<nlohmann::json> after_tunnel_end(AppState& state, std::uint64_t generation,
                                               const std::filesystem::path& program_dir,
                                               const std::string& engine_image);

}  // namespace nivro
