#pragma once

#include <filesystem>
#include <functional>
#include <string>

#include "core/app_state.h"
#include "shell/command_worker.h"

namespace nivro::shell {

// From now on an engine that ends by itself is taken out of the slot and reaped on the
// command worker, behind any command in flight (so a connect's answer reaches the page
// before the end of the engine it started), whatever it left running from `program_dir`
// is ended, and `on_ended` then runs on the window's thread with the event's data,
// {"reason": ...} as JSON text. The end of an engine that a command or the quit stopped
// is not told.
void report_engine_ends(AppState& state, CommandWorker& worker,
                        const std::filesystem::path& program_dir, const std::string& engine_image,
                        std::function<void(std::function<void()>)> post_to_window,
                        std::function<void(const std::string& data_json)> on_ended);

}  // namespace nivro::shell
