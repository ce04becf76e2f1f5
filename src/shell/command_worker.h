#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace nivro::shell {

// The one thread that runs command bodies, one at a time, in the order they arrive, so
// the main loop never waits on the network or a child process.
class CommandWorker {
public:
    using Job = std::function<void()>;

    CommandWorker();
    ~CommandWorker();  // drops what has not started and waits for the job in flight
    CommandWorker(const CommandWorker&) = delete;
    CommandWorker& operator=(const CommandWorker&) = delete;

    // Queues `job`; false (and the job dropped) once `finish` has been called.
    bool submit(Job job);

    // Drops every job not yet started, refuses later ones, and runs `last` right behind
    // the job in flight. A second call does nothing.
    void finish(Job last);

private:
    void run();

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<Job> jobs_;
    bool finishing_ = false;
    bool stopping_ = false;
    std::thread thread_;
};

}  // namespace nivro::shell
