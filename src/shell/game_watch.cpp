/*
 * Scans the process list on its own thread and reports names that have newly appeared. watch
 * changes the question under the mutex and sets changed_, which wakes the thread and voids a scan
 * in progress. Scans and on_start run with the lock released, so neither holds up a caller of
 * watch.
 */
#include "shell/game_watch.h"

#include "platform/running_processes.h"

namespace nivro::shell {

GameWatch::GameWatch(std::function<void(const std::string&)> on_start,
                     std::chrono::milliseconds interval, Scan scan)
    : on_start_(std::move(on_start)),
      interval_(interval),
      scan_(scan ? std::move(scan) : Scan(platform::running_images)),
      thread_([this] { run(); }) {}

GameWatch::~GameWatch() {
    {
        std::lock_guard lock(mutex_);
        stop_ = true;
    }
    wake_.notify_all();
    thread_.join();
}

void GameWatch::watch(std::vector<std::string> images, bool on) {
    {
        std::lock_guard lock(mutex_);
        on = on && !images.empty();
        if (!on) {
            seen_.clear();
            fresh_.clear();
        } else {
            // After a pause every name counts as new. Going from {a} to {a, b} makes only b fresh,
            // so a start of a is still noticed.
            const std::set<std::string> before = on_ ? std::set<std::string>(images_.begin(), images_.end())
                                                     : std::set<std::string>{};
            for (const auto& image : images)
                if (!before.count(image)) fresh_.insert(image);
        }
        images_ = std::move(images);
        on_ = on;
        changed_ = true;
    }
    wake_.notify_all();
}

void GameWatch::run() {
    std::unique_lock lock(mutex_);
    while (!stop_) {
        if (!on_) {
            wake_.wait(lock, [&] { return stop_ || changed_; });
            changed_ = false;
            continue;
        }
        changed_ = false;
        const auto images = images_;
        lock.unlock();
        auto running = scan_(images);
        lock.lock();
        // What was asked has changed meanwhile: this scan answers an old question.
        if (changed_ || stop_) continue;
        std::vector<std::string> started;
        // A failed scan leaves seen_ and fresh_ alone, so the next good one compares with the last
        // good one.
        if (running) {
            std::set<std::string> now(running->begin(), running->end());
            for (const auto& image : *running)
                if (!seen_.count(image) && !fresh_.count(image)) started.push_back(image);
            // Names no longer running drop out, so a later restart is told again.
            seen_ = std::move(now);
            fresh_.clear();
        }
        lock.unlock();
        for (const auto& image : started) on_start_(image);
        lock.lock();
        // A change made while on_start ran is already flagged, and the wait ends at once.
        wake_.wait_for(lock, interval_, [&] { return stop_ || changed_; });
    }
}

}  // namespace nivro::shell
