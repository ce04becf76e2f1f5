#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>

#include "platform/process.h"

namespace nivro {

// The running tunnel engine, if any. Only the functions of supervisor.h touch it.
struct EngineSlot {
    std::mutex lock;
    std::optional<platform::ChildProcess> child;
    // Counts the engines started, so the end of one that has since been replaced is
    // told from the end of the one in the slot.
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
};

}  // namespace nivro
