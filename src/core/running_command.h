#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace nivro {

// {"ok": true, "running": [...]}: the given image names that a process of the current user
// runs, in the given order, each once; {"ok": false, "error": "process_scan_failed"} when
// the system's process list cannot be read. Nothing is kept between calls.
nlohmann::json get_running_command(const std::vector<std::string>& procs);

}  // namespace nivro
