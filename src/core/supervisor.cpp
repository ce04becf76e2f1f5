#include "core/supervisor.h"

#include <mutex>
#include <utility>
#include <variant>

#include "core/tunnel_config.h"

namespace nivro {

std::optional<platform::SystemError> start_tunnel(AppState& state,
                                                  const std::filesystem::path& program_dir,
                                                  const std::string& engine_image,
                                                  const std::filesystem::path& config_path) {
    auto started = platform::start_process(program_dir / engine_image,
                                           {"run", "-c", config_path.string()}, program_dir);
    if (auto* error = std::get_if<platform::SystemError>(&started)) return std::move(*error);
    std::lock_guard lock(state.engine.lock);
    state.engine.child = std::move(std::get<platform::ChildProcess>(started));
    return std::nullopt;
}

void stop_tunnel(AppState& state, const std::filesystem::path& program_dir,
                 const std::string& engine_image) {
    {
        std::lock_guard lock(state.engine.lock);
        // Declared after the guard, so the record is released before the lock is.
        std::optional<platform::ChildProcess> child =
            std::exchange(state.engine.child, std::nullopt);
        if (child) {
            platform::kill_process(*child);
            platform::wait_process(*child);
        }
    }
    // Without the lock: this wait can be long and needs nothing from the slot.
    platform::kill_by_executable(absolute_folder(program_dir) / engine_image);
}

}  // namespace nivro
