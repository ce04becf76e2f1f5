// The watch for games that start: a start is a name that the scan before did not report,
// told once; what already ran as the watch began is no start.
#include "shell/game_watch.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>

namespace nivro::shell {
namespace {

using namespace std::chrono_literals;

// The process list as the test sets it, and every start the watch tells.
class WatchRig {
  public:
    WatchRig()
        : watch_([this](const std::string& image) { told(image); }, 20ms,
                 [this](const std::vector<std::string>& images) { return scan(images); }) {}

    void set_running(std::vector<std::string> running, bool readable = true) {
        std::lock_guard lock(mutex_);
        running_ = std::move(running);
        readable_ = readable;
    }
    // Waits until the watch has scanned `n` more times; a watch that stopped scanning fails the wait,
    // or every check after it would pass on a dead watch.
    [[nodiscard]] ::testing::AssertionResult scans(int n) {
        std::unique_lock lock(mutex_);
        const int from = scans_;
        if (changed_.wait_for(lock, 10s, [&] { return scans_ >= from + n; })) return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure()
               << "expected " << n << " more scans within 10 s, saw " << scans_ - from;
    }
    std::vector<std::string> starts() {
        std::lock_guard lock(mutex_);
        return starts_;
    }
    std::vector<std::string> asked() {
        std::lock_guard lock(mutex_);
        return asked_;
    }
    int scan_count() {
        std::lock_guard lock(mutex_);
        return scans_;
    }
    GameWatch& watch() { return watch_; }

  private:
    std::optional<std::vector<std::string>> scan(const std::vector<std::string>& images) {
        std::lock_guard lock(mutex_);
        ++scans_;
        asked_ = images;
        changed_.notify_all();
        if (!readable_) return std::nullopt;
        std::vector<std::string> out;
        for (const auto& image : images)
            if (std::find(running_.begin(), running_.end(), image) != running_.end()) out.push_back(image);
        return out;
    }
    void told(const std::string& image) {
        std::lock_guard lock(mutex_);
        starts_.push_back(image);
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> running_;
    bool readable_ = true;
    int scans_ = 0;
    std::vector<std::string> asked_;
    std::vector<std::string> starts_;
    GameWatch watch_;  // last: its thread uses the rest
};

TEST(GameWatch, AStartIsToldOnceAndAGameRunningAsTheWatchBeganIsNone) {
    WatchRig rig;
    rig.set_running({"dota2.exe"});
    rig.watch().watch({"cs2.exe", "dota2.exe"}, true);
    ASSERT_TRUE(rig.scans(2));
    EXPECT_TRUE(rig.starts().empty()) << "dota2.exe ran before the watch";
    EXPECT_EQ(rig.asked(), (std::vector<std::string>{"cs2.exe", "dota2.exe"}));

    rig.set_running({"dota2.exe", "cs2.exe"});
    ASSERT_TRUE(rig.scans(3));
    EXPECT_EQ(rig.starts(), std::vector<std::string>{"cs2.exe"});

    // Ended and started again: a second start.
    rig.set_running({"dota2.exe"});
    ASSERT_TRUE(rig.scans(2));
    rig.set_running({"dota2.exe", "cs2.exe"});
    ASSERT_TRUE(rig.scans(2));
    EXPECT_EQ(rig.starts(), (std::vector<std::string>{"cs2.exe", "cs2.exe"}));
}

TEST(GameWatch, ANameAddedWhileItRunsIsNoStartAndAnUnreadableListChangesNothing) {
    WatchRig rig;
    rig.watch().watch({"cs2.exe"}, true);
    ASSERT_TRUE(rig.scans(1));
    rig.set_running({"valorant.exe"});
    rig.watch().watch({"cs2.exe", "valorant.exe"}, true);
    ASSERT_TRUE(rig.scans(2));
    EXPECT_TRUE(rig.starts().empty());

    // A scan that fails is no news, and what ran before it still counts as running.
    rig.set_running({"valorant.exe", "cs2.exe"}, false);
    ASSERT_TRUE(rig.scans(2));
    EXPECT_TRUE(rig.starts().empty());
    rig.set_running({"valorant.exe", "cs2.exe"});
    ASSERT_TRUE(rig.scans(2));
    EXPECT_EQ(rig.starts(), std::vector<std::string>{"cs2.exe"});
}

TEST(GameWatch, OffOrWithNoNamesItDoesNotScanAndOnAgainStartsFresh) {
    WatchRig rig;
    rig.watch().watch({"cs2.exe"}, true);
    ASSERT_TRUE(rig.scans(1));
    for (const auto& [images, on] : {std::pair{std::vector<std::string>{"cs2.exe"}, false},
                                     std::pair{std::vector<std::string>{}, true}}) {
        rig.watch().watch(images, on);
        std::this_thread::sleep_for(60ms);  // a scan in flight as the watch stopped ends
        const int before = rig.scan_count();
        rig.set_running({"cs2.exe"});
        std::this_thread::sleep_for(200ms);  // ten intervals
        EXPECT_EQ(rig.scan_count(), before);
        rig.set_running({});
    }
    // The game started while nobody watched: running as the watch begins again, so no start.
    rig.set_running({"cs2.exe"});
    rig.watch().watch({"cs2.exe"}, true);
    ASSERT_TRUE(rig.scans(3));
    EXPECT_TRUE(rig.starts().empty());
}

}  // namespace
}  // namespace nivro::shell
