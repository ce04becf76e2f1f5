#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace nivro::shell {

// The threads that run command bodies, so the main loop never waits on the network or a
// child process. Two lanes, each running its jobs one at a time in the order they arrive:
// the tunnel's (commands that start, stop or read the engine, and the handling of an
// engine's end) and the rest's (requests to the service, process scans, settings), so an
// engine's end and the kill-switch's block never wait behind a slow request.
class CommandWorker {
public:
    using Job = std::function<void()>;
    enum class Lane { tunnel, other };

    CommandWorker();
    ~CommandWorker();  // drops what has not started and waits for the jobs in flight
    CommandWorker(const CommandWorker&) = delete;
    CommandWorker& operator=(const CommandWorker&) = delete;

    // Queues `job` on `lane`; false (and the job dropped) once `finish` has been called.
    bool submit(Job job, Lane lane = Lane::tunnel);

    // Drops every job not yet started on either lane, refuses later ones, and runs `last`
    // right behind the tunnel lane's job in flight. A second call does nothing.
    void finish(Job last);

private:
    struct Queue {
        std::deque<Job> jobs;
        std::thread thread;
    };
    void run(Queue& queue);

    std::mutex mutex_;
    std::condition_variable wake_;
    Queue tunnel_;
    Queue other_;
    bool finishing_ = false;
    bool stopping_ = false;
};

}  // namespace nivro::shell
