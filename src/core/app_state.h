#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "core/engine_api.h"
#include "platform/process.h"

namespace nivro {

// What an engine is there for, kept with it and gone with it.
struct EngineRole {
    // The configuration it runs, kept only when the kill-switch is to block traffic
    // should the engine end by itself.
    std::optional<nlohmann::json> kill_switch_from;
    // It is the kill-switch's block.
    bool blocking = false;
    // The route it serves (a block: the route of the tunnel it stands in for), and when it
    // started, in milliseconds since the epoch: what a reloaded page is told.
    std::string route;
    std::int64_t since_ms = 0;
    // The service's configuration it runs, so the kill-switch can be switched on while it
    // runs. Not kept for a block.
    std::optional<nlohmann::json> config;
    // Its web API, when it serves one (a tunnel's engine; never a block).
    std::optional<EngineApi> api;
};

// The running tunnel engine, if any. Only the functions of supervisor.h touch it.
struct EngineSlot {
    std::mutex lock;
    std::optional<platform::ChildProcess> child;
    EngineRole role;
    // Counts the engines started, so the end of one that has since been replaced is
    // told from the end of the one in the slot.
    std::uint64_t generation = 0;
    // Why NIVRO itself ended the engine in the slot (it stopped answering), told instead of
    // how a forced end looks ("signal 9").
    std::optional<std::string> ended_by_nivro;
};

// Whether the Windows tunnel service runs a tunnel for this user, as its last answer said;
// its generations are numbered apart from the slot's. Its engine's API stays the service's.
struct ServiceTunnel {
    bool running = false;
    std::uint64_t generation = 0;
};

// The one record of shared native state; lives from start-up to process end.
struct AppState {
    // Told, on a thread of the engine's own, that the engine of that generation has
    // ended; the receiver settles it with take_ended_tunnel on the thread that runs
    // commands. Set before the first engine starts. Declared before the slot, so it
    // outlives the engine's thread.
    std::function<void(std::uint64_t generation)> engine_ended;
    EngineSlot engine;
    ServiceTunnel service_tunnel;  // guarded by engine.lock
};

}  // namespace nivro
