#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/output_tail.h"

namespace nivro::platform {

// What the thread that watches a child has learnt: its output so far and whether it has
// ended. Written by that thread, read from any.
class ChildWatch {
public:
    void add_output(std::string_view bytes) {
        bool up = false;
        {
            std::lock_guard lock(mutex_);
            const bool before = tail_.started();
            tail_.add(bytes);
            up = !before && tail_.started();
        }
        if (up) changed_.notify_all();
    }

    void mark_ended() {
        {
            std::lock_guard lock(mutex_);
            ended_ = true;
        }
        changed_.notify_all();
    }

    bool ended() const {
        std::lock_guard lock(mutex_);
        return ended_;
    }

    bool started() const {
        std::lock_guard lock(mutex_);
        return tail_.started();
    }

    bool wait_ended_until(std::chrono::steady_clock::time_point deadline) const {
        std::unique_lock lock(mutex_);
        return changed_.wait_until(lock, deadline, [this] { return ended_; });
    }

    // Until the child has ended, has said it is up, or `deadline`; whether it has ended.
    bool wait_ended_or_started_until(std::chrono::steady_clock::time_point deadline) const {
        std::unique_lock lock(mutex_);
        changed_.wait_until(lock, deadline, [this] { return ended_ || tail_.started(); });
        return ended_;
    }

    std::string last_failure_line() const {
        std::lock_guard lock(mutex_);
        return tail_.last_failure_line();
    }

    std::string first_line() const {
        std::lock_guard lock(mutex_);
        return tail_.first_nonempty_line();
    }

    std::string last_line() const {
        std::lock_guard lock(mutex_);
        return tail_.last_nonempty_line();
    }

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    OutputTail tail_;
    bool ended_ = false;
};

}  // namespace nivro::platform
