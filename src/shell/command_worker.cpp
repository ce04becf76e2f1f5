#include "shell/command_worker.h"

namespace nivro::shell {

CommandWorker::CommandWorker() : thread_([this] { run(); }) {}

CommandWorker::~CommandWorker() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        jobs_.clear();
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
}

bool CommandWorker::submit(Job job) {
    {
        std::lock_guard lock(mutex_);
        if (finishing_ || stopping_) return false;
        jobs_.push_back(std::move(job));
    }
    wake_.notify_one();
    return true;
}

void CommandWorker::finish(Job last) {
    {
        std::lock_guard lock(mutex_);
        if (finishing_ || stopping_) return;
        finishing_ = true;
        jobs_.clear();
        jobs_.push_back(std::move(last));
    }
    wake_.notify_one();
}

void CommandWorker::run() {
    for (;;) {
        Job job;
        {
            std::unique_lock lock(mutex_);
            wake_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
            if (stopping_) return;
            job = std::move(jobs_.front());
            jobs_.pop_front();
        }
        job();
    }
}

}  // namespace nivro::shell
