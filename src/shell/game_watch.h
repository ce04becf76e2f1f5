#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace nivro::shell {

// Watches for games that start, on a thread of its own: every `interval` while on, one scan
// of the process list for the names it was given. A name reported now and not at the scan
// before is a start, told once; a name is not taken for started when it already ran as the
// watch began or as the name was added.
class GameWatch {
  public:
    using Scan = std::function<std::optional<std::vector<std::string>>(const std::vector<std::string>&)>;
    // `on_start` runs on the watch's thread.
    GameWatch(std::function<void(const std::string& image)> on_start,
              std::chrono::milliseconds interval = std::chrono::seconds(3), Scan scan = {});
    ~GameWatch();
    GameWatch(const GameWatch&) = delete;
    GameWatch& operator=(const GameWatch&) = delete;

    // The names to watch from now on; an empty list or `on` false stops the scans.
    void watch(std::vector<std::string> images, bool on);

  private:
    void run();

    std::function<void(const std::string&)> on_start_;
    std::chrono::milliseconds interval_;
    Scan scan_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::vector<std::string> images_;
    bool on_ = false;
    bool changed_ = false;
    bool stop_ = false;
    std::set<std::string> seen_;   // running at the last scan
    std::set<std::string> fresh_;  // added since the last scan: no start of theirs is known
    std::thread thread_;
};

}  // namespace nivro::shell
