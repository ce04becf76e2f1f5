#pragma once

#include <atomic>
#include <functional>

#include "shell/command_worker.h"

namespace nivro::shell {

// The ending of the program after its window and tray are gone: the service request in
// flight is abandoned, commands not yet started are dropped, and `stop` runs on the worker
// right behind the command in flight (so no engine can start after it), then `done`.
void queue_quit(CommandWorker& worker, std::atomic<bool>& cancel, std::function<void()> stop,
                std::function<void()> done);

}  // namespace nivro::shell
