/*
 * Raises the cancel flag before queueing the ending, because `stop` has to wait for the command in
 * flight.
 */
#include "shell/quit_sequence.h"

namespace nivro::shell {

void queue_quit(CommandWorker& worker, std::atomic<bool>& cancel, std::function<void()> stop,
                std::function<void()> done) {
    cancel.store(true);
    worker.finish([stop = std::move(stop), done = std::move(done)] {
        stop();
        done();
    });
}

}  // namespace nivro::shell
