#pragma once

#include <mutex>
#include <optional>

#include "platform/process.h"

namespace nivro {

// The running tunnel engine, if any. Only start_tunnel and stop_tunnel touch it.
struct EngineSlot {
    std::mutex lock;
    std::optional<platform::ChildProcess> child;
};

// The one record of shared native state; lives from start-up to process end.
struct AppState {
    EngineSlot engine;
};

}  // namespace nivro
