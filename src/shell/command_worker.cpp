/*
 * Runs jobs on two threads, each taking from the front of its own queue, with one mutex and one
 * condition variable for both. submit and finish add work under the lock and then wake the
 * threads. finish shuts the door but leaves the threads running; the destructor stops and joins
 * them.
 */
#include "shell/command_worker.h"

namespace nivro::shell {

CommandWorker::CommandWorker() {
    tunnel_.thread = std::thread([this] { run(tunnel_); });
    other_.thread = std::thread([this] { run(other_); });
}

CommandWorker::~CommandWorker() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        tunnel_.jobs.clear();
        other_.jobs.clear();
    }
    wake_.notify_all();
    for (Queue* queue : {&tunnel_, &other_}) {
        if (queue->thread.joinable()) queue->thread.join();
    }
}

bool CommandWorker::submit(Job job, Lane lane) {
    {
        std::lock_guard lock(mutex_);
        if (finishing_ || stopping_) return false;
        (lane == Lane::tunnel ? tunnel_ : other_).jobs.push_back(std::move(job));
    }
    // Both lanes wait on the same condition, so waking just one thread could reach the wrong lane.
    wake_.notify_all();
    return true;
}

void CommandWorker::finish(Job last) {
    {
        std::lock_guard lock(mutex_);
        if (finishing_ || stopping_) return;
        finishing_ = true;
        other_.jobs.clear();
        tunnel_.jobs.clear();
        tunnel_.jobs.push_back(std::move(last));
    }
    wake_.notify_all();
}

void CommandWorker::run(Queue& queue) {
    for (;;) {
        Job job;
        {
            std::unique_lock lock(mutex_);
            wake_.wait(lock, [&] { return stopping_ || !queue.jobs.empty(); });
            if (stopping_) return;
            job = std::move(queue.jobs.front());
            queue.jobs.pop_front();
        }
        // Run without the lock, so a job may itself call submit.
        job();
    }
}

}  // namespace nivro::shell
