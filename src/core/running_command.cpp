/*
 * Turns a platform process scan into the JSON answer for the page.
 */
#include "core/running_command.h"

#include "platform/running_processes.h"

namespace nivro {

nlohmann::json get_running_command(const std::vector<std::string>& procs) {
    auto running = platform::running_images(procs);
    // Only a failed scan lands here; no matches still succeeds.
    if (!running) return {{"ok", false}, {"error", "process_scan_failed"}};
    return {{"ok", true}, {"running", std::move(*running)}};
}

}  // namespace nivro
