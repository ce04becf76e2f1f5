// start_tunnel and stop_tunnel with real child processes of the stand-in engine.
#include "core/supervisor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <fstream>

#include "tunnel_test_support.h"

namespace nivro {
namespace {

using nlohmann::json;
using test::EngineFolder;
using test::ScopedEnv;
using namespace std::chrono_literals;

class SupervisorTest : public ::testing::Test {
  protected:
    EngineFolder folder;
    AppState state;

    std::filesystem::path config() const { return folder.dir() / "nivro-tunnel.json"; }

    long start() {
        auto error = start_tunnel(state, folder.dir(), folder.image(), config());
        EXPECT_FALSE(error) << error->text();
        std::lock_guard lock(state.engine.lock);
        return state.engine.child ? state.engine.child->id() : -1;
    }
    bool slot_empty() {
        std::lock_guard lock(state.engine.lock);
        return !state.engine.child.has_value();
    }
    // An engine started outside the slot that detaches itself, as an earlier run of the
    // program leaves one; its pid, or -1. The test adopts orphans to reap it.
    long start_orphan() {
        {
            ScopedEnv detach("NIVRO_STANDIN_DETACH", "1");
            auto started = platform::start_process(folder.engine(), {"run"}, folder.dir());
            EXPECT_TRUE(std::holds_alternative<platform::ChildProcess>(started));
            if (!std::holds_alternative<platform::ChildProcess>(started)) return -1;
            platform::wait_process(std::get<platform::ChildProcess>(started));
        }
        auto lines = folder.wait_records(1);
        EXPECT_EQ(lines.size(), 1u);
        return lines.size() == 1 ? lines[0]["pid"].get<long>() : -1;
    }
};

TEST_F(SupervisorTest, StartsTheEngineOnTheFileInTheProgramFolder) {
    ScopedEnv probe("NIVRO_STANDIN_PROBE", "inherited");
    long pid = start();
    auto lines = folder.wait_records(1);
    ASSERT_EQ(lines.size(), 1u);
    const json& line = lines[0];
    EXPECT_EQ(line["pid"], pid);
    EXPECT_EQ(line["ppid"], ::getpid());
    EXPECT_EQ(line["argv"],
              json::array({folder.engine().string(), "run", "-c", config().string()}));
    EXPECT_EQ(line["cwd"], folder.dir().string());
    EXPECT_EQ(line["probe"], "inherited");
    // Standard streams only: nothing else this process holds open reaches the engine.
    for (const auto& fd : line["fds"]) EXPECT_LE(fd.get<int>(), 2);
    EXPECT_TRUE(test::process_running(pid));
}

TEST_F(SupervisorTest, StopEndsAndReapsTheEngine) {
    long pid = start();
    ASSERT_EQ(folder.wait_records(1).size(), 1u);
    stop_tunnel(state, folder.dir(), folder.image());
    EXPECT_TRUE(slot_empty());
    EXPECT_FALSE(test::process_running(pid));
    EXPECT_TRUE(test::zombie_children().empty());
    // The lock is free again.
    EXPECT_TRUE(state.engine.lock.try_lock());
    state.engine.lock.unlock();
}

TEST_F(SupervisorTest, StopWithNothingRunningAndTwiceInARow) {
    stop_tunnel(state, folder.dir(), folder.image());
    EXPECT_TRUE(slot_empty());
    long pid = start();
    stop_tunnel(state, folder.dir(), folder.image());
    stop_tunnel(state, folder.dir(), folder.image());
    EXPECT_TRUE(slot_empty());
    EXPECT_FALSE(test::process_running(pid));
    EXPECT_TRUE(test::zombie_children().empty());
}

TEST_F(SupervisorTest, MissingEngineIsAStartFailureThatLeavesTheSlotEmpty) {
    std::filesystem::remove(folder.engine());
    auto error = start_tunnel(state, folder.dir(), folder.image(), config());
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code, ENOENT);
    EXPECT_EQ(error->text(), "No such file or directory (os error 2)");
    EXPECT_TRUE(slot_empty());
}

TEST_F(SupervisorTest, UnstartableEngineReportsTheSystemError) {
    std::filesystem::permissions(
        folder.engine(), std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    auto error = start_tunnel(state, folder.dir(), folder.image(), config());
    ASSERT_TRUE(error);
    EXPECT_EQ(error->text(), "Permission denied (os error 13)");
    EXPECT_TRUE(slot_empty());
}

TEST_F(SupervisorTest, StartFailureKeepsAHeldEngine) {
    long pid = start();
    auto error = start_tunnel(state, folder.dir() / "missing", folder.image(), config());
    ASSERT_TRUE(error);
    std::lock_guard lock(state.engine.lock);
    ASSERT_TRUE(state.engine.child);
    EXPECT_EQ(state.engine.child->id(), pid);
}

// Records the generations the engines' watching threads report as ended.
class EndLog {
  public:
    explicit EndLog(AppState& state) {
        state.engine_ended = [this](std::uint64_t generation) {
            std::lock_guard lock(mutex_);
            ended_.push_back(generation);
            changed_.notify_all();
        };
    }
    bool wait_for(std::uint64_t generation) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, 10s, [&] {
            return std::find(ended_.begin(), ended_.end(), generation) != ended_.end();
        });
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::uint64_t> ended_;
};

TEST_F(SupervisorTest, EngineThatEndsByItselfIsNoticedAndTakenWithItsLastLine) {
    EndLog ends(state);
    ScopedEnv code("NIVRO_STANDIN_EXIT", "3");
    ScopedEnv later("NIVRO_STANDIN_EXIT_AFTER_MS", "300");
    ScopedEnv say("NIVRO_STANDIN_SAY_ERR", "\x1b[31mFATAL\x1b[0m[0000] start service: bad rule\r");
    long pid = start();
    const auto generation = tunnel_generation(state);
    ASSERT_NE(generation, 0u);
    ASSERT_TRUE(ends.wait_for(generation));
    EXPECT_FALSE(slot_empty());  // the watch only tells; the thread of commands takes it
    EXPECT_EQ(take_ended_tunnel(state, generation), "FATAL[0000] start service: bad rule");
    EXPECT_TRUE(slot_empty());
    EXPECT_FALSE(test::process_running(pid));
    EXPECT_TRUE(test::zombie_children().empty());
    EXPECT_EQ(take_ended_tunnel(state, generation), std::nullopt);
}

TEST_F(SupervisorTest, AnEndThatIsNotTheSlotsOwnIsNotTaken) {
    EndLog ends(state);
    // Stopped by us: whether or not the watch saw the end before it was stopped itself,
    // there is nothing left to take.
    start();
    const auto stopped = tunnel_generation(state);
    stop_tunnel(state, folder.dir(), folder.image());
    EXPECT_EQ(take_ended_tunnel(state, stopped), std::nullopt);

    // Replaced: the end of the old engine does not take the new one.
    long running = start();
    const auto current = tunnel_generation(state);
    EXPECT_NE(current, stopped);
    EXPECT_EQ(take_ended_tunnel(state, stopped), std::nullopt);
    // Still running: nothing to take either.
    EXPECT_EQ(take_ended_tunnel(state, current), std::nullopt);
    EXPECT_TRUE(test::process_running(running));
    EXPECT_FALSE(slot_empty());
}

TEST_F(SupervisorTest, SettleCatchesAnEngineThatEndsAtOnceAndLeavesARunningOne) {
    {
        ScopedEnv code("NIVRO_STANDIN_EXIT", "4");
        long pid = start();
        auto reason = settle_tunnel(state, tunnel_generation(state),
                                    std::chrono::steady_clock::now() + 5s);
        EXPECT_EQ(reason, "exit status 4");  // no output: how it ended
        EXPECT_TRUE(slot_empty());
        EXPECT_FALSE(test::process_running(pid));
        EXPECT_TRUE(test::zombie_children().empty());
    }
    long pid = start();
    EXPECT_EQ(settle_tunnel(state, tunnel_generation(state),
                            std::chrono::steady_clock::now() + 200ms),
              std::nullopt);
    EXPECT_TRUE(test::process_running(pid));
    EXPECT_FALSE(slot_empty());
}

TEST_F(SupervisorTest, SettleEndsWhenTheEngineSaysItIsUp) {
    start();
    auto begun = std::chrono::steady_clock::now();
    EXPECT_EQ(settle_tunnel(state, tunnel_generation(state), begun + 5s), std::nullopt);
    EXPECT_LT(std::chrono::steady_clock::now() - begun, 2s) << "not the whole window";
    EXPECT_FALSE(slot_empty());
    stop_tunnel(state, folder.dir(), folder.image());

    // An engine whose log level hides the line gets the whole window.
    ScopedEnv quiet("NIVRO_STANDIN_WITHHOLD_STARTED", "1");
    start();
    begun = std::chrono::steady_clock::now();
    EXPECT_EQ(settle_tunnel(state, tunnel_generation(state), begun + 300ms), std::nullopt);
    EXPECT_GE(std::chrono::steady_clock::now() - begun, 300ms);
}

TEST_F(SupervisorTest, AKilledEngineEndsWithHowItEndedNotItsLastInfoLine) {
    EndLog ends(state);
    long pid = start();
    const auto generation = tunnel_generation(state);
    // Up, and so with an INFO line as its last.
    bool up = false;
    for (int i = 0; i < 1000 && !up; ++i) {
        {
            std::lock_guard lock(state.engine.lock);
            up = state.engine.child->last_output_line().find("sing-box started") != std::string::npos;
        }
        if (!up) std::this_thread::sleep_for(5ms);
    }
    ASSERT_TRUE(up);
    ::kill(pid, SIGKILL);
    ASSERT_TRUE(ends.wait_for(generation));
    EXPECT_EQ(take_ended_tunnel(state, generation), "signal 9");
}

// Resident memory of this process, in KiB.
long resident_kib() {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
    return -1;
}

// The number of the flooding stand-in's last whole line, or -1 when none shows up.
long long flood_count(AppState& state) {
    const std::string head = "flood line ", tail = " of the stand-in engine";
    for (int attempt = 0; attempt < 2000; ++attempt) {
        std::string line;
        {
            std::lock_guard lock(state.engine.lock);
            line = state.engine.child->last_output_line();
        }
        // A read may end inside a line: look again until the last one is whole.
        if (line.rfind(head, 0) == 0 && line.size() > head.size() + tail.size() &&
            line.ends_with(tail))
            return std::stoll(line.substr(head.size()));
        std::this_thread::sleep_for(1ms);
    }
    return -1;
}

TEST_F(SupervisorTest, AnEngineThatFloodsItsOutputForAMinuteNeverBlocksOnIt) {
    ScopedEnv flood("NIVRO_STANDIN_FLOOD", "1");
    start();
    ASSERT_EQ(folder.wait_records(1).size(), 1u);
    std::this_thread::sleep_for(5s);
    const long settled = resident_kib();
    long long count = flood_count(state);
    ASSERT_GE(count, 0);
    for (int second = 0; second < 55; ++second) {
        std::this_thread::sleep_for(1s);
        const long long now = flood_count(state);
        ASSERT_GT(now, count) << "the engine stopped writing after " << second + 5 << " s";
        count = now;
    }
#if defined(__SANITIZE_ADDRESS__)
    // The sanitizer keeps freed memory in quarantine (up to 256 MiB): resident memory says
    // nothing about ours there. The tail's own bound is checked in OutputTail's tests.
    (void)settled;
#else
    EXPECT_LT(resident_kib() - settled, 4 * 1024) << "after " << count << " lines";
#endif
    std::lock_guard lock(state.engine.lock);
    EXPECT_FALSE(state.engine.child->ended());
}

TEST(TunnelEndReason, TheLastLineMadeReadableElseHowItEnded) {
    using platform::ProcessEnd;
    struct Case {
        const char* name;
        std::string line;
        std::optional<ProcessEnd> end;
        std::string reason;
    };
    const std::string ascii_210(210, 'x');
    std::string long_cyrillic;
    for (int i = 0; i < 210; ++i) long_cyrillic += "ж";
    std::string first_200_cyrillic;
    for (int i = 0; i < 200; ++i) first_200_cyrillic += "ж";
    const std::vector<Case> cases = {
        {"plain", "start inbound/tun[tun-in]: permission denied", ProcessEnd{false, 1},
         "start inbound/tun[tun-in]: permission denied"},
        {"colours, tabs and the ends trimmed", "  \x1b[31mFATAL\x1b[0m\t[0000] x\r ",
         ProcessEnd{false, 1}, "FATAL [0000] x"},
        {"other control characters dropped", std::string{'a', '\x01', 'b', '\x7f', '\0', 'c'}, std::nullopt,
         "abc"},
        {"broken UTF-8 shown as a replacement", "bad \xff\xc3 end", std::nullopt,
         "bad \xEF\xBF\xBD\xEF\xBF\xBD end"},
        {"200 characters, not bytes", long_cyrillic, std::nullopt, first_200_cyrillic},
        {"200 ASCII characters", ascii_210, std::nullopt, std::string(200, 'x')},
        {"no line: the exit status", "", ProcessEnd{false, 3}, "exit status 3"},
        {"only a colour code: the signal", "\x1b[0m", ProcessEnd{true, 9}, "signal 9"},
        {"nothing known", " ", std::nullopt, "exit status unknown"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(tunnel_end_reason(c.line, c.end), c.reason);
    }
}

TEST_F(SupervisorTest, EngineThatEndedByItselfIsStoppedSilently) {
    ScopedEnv exit_at_once("NIVRO_STANDIN_EXIT", "3");
    long pid = start();
    ASSERT_EQ(folder.wait_records(1).size(), 1u);
    ASSERT_TRUE(test::wait_until_gone(pid));  // a zombie by now, still held in the slot
    stop_tunnel(state, folder.dir(), folder.image());
    EXPECT_TRUE(slot_empty());
    EXPECT_TRUE(test::zombie_children().empty());
}

TEST_F(SupervisorTest, EngineIgnoringPoliteSignalsIsStillEnded) {
    ScopedEnv stubborn("NIVRO_STANDIN_IGNORE_TERM", "1");
    long pid = start();
    ASSERT_EQ(folder.wait_records(1).size(), 1u);
    stop_tunnel(state, folder.dir(), folder.image());
    EXPECT_FALSE(test::process_running(pid));
}

// Started from `program`, not held by anyone: ended here unless the test ends it.
platform::ChildProcess start_elsewhere(const std::filesystem::path& program) {
    auto started = platform::start_process(program, {"run"}, program.parent_path());
    EXPECT_TRUE(std::holds_alternative<platform::ChildProcess>(started));
    return std::move(std::get<platform::ChildProcess>(started));
}

TEST_F(SupervisorTest, EveryStopEndsTheEnginesOfTheProgramFolderAndNoOther) {
    test::AdoptOrphans adopt;
    // An orphan started outside the slot, as an earlier run of the program leaves it.
    const long orphan = start_orphan();
    ASSERT_GT(orphan, 0);
    ASSERT_TRUE(test::process_running(orphan));

    // A held engine that forked a successor of the same image.
    long held;
    {
        ScopedEnv fork("NIVRO_STANDIN_FORK", "1");
        held = start();
    }
    auto lines = folder.wait_records(3);
    ASSERT_EQ(lines.size(), 3u);
    std::vector<long> pids;
    for (const auto& l : lines) pids.push_back(l["pid"].get<long>());

    // Not ours: the same name run from another folder (a user's own engine), and another
    // name, in the program folder and elsewhere.
    test::TempDir elsewhere;
    const auto same_name = elsewhere.path() / folder.image();
    const auto other_name = folder.dir() / (folder.image() + "-other");
    std::filesystem::copy_file(folder.engine(), same_name);
    std::filesystem::copy_file(folder.engine(), other_name);
    EngineFolder other;
    std::vector<platform::ChildProcess> bystanders;
    bystanders.push_back(start_elsewhere(same_name));
    bystanders.push_back(start_elsewhere(other_name));
    bystanders.push_back(start_elsewhere(other.engine()));
    // Each has recorded itself, so each runs its program by now.
    for (const auto& program : {same_name, other_name, other.engine()}) {
        auto end = std::chrono::steady_clock::now() + 10s;
        while (test::read_file(program.string() + ".record").empty() &&
               std::chrono::steady_clock::now() < end) {
            std::this_thread::sleep_for(2ms);
        }
        ASSERT_FALSE(test::read_file(program.string() + ".record").empty()) << program;
    }

    stop_tunnel(state, folder.dir(), folder.image());
    for (long pid : pids) EXPECT_FALSE(test::process_running(pid)) << pid;
    EXPECT_FALSE(test::process_running(held));
    for (auto& b : bystanders) {
        EXPECT_TRUE(test::process_running(b.id()))
            << "a process that is not ours was ended: " << b.id();
        platform::kill_process(b);
        platform::wait_process(b);
    }
}

TEST_F(SupervisorTest, ProgramFolderNamedThroughALinkIsStillOurs) {
    test::AdoptOrphans adopt;
    const long orphan = start_orphan();
    ASSERT_GT(orphan, 0);
    const auto link = folder.root() / "link to the program folder";
    std::filesystem::create_directory_symlink(folder.dir(), link);
    stop_tunnel(state, link, folder.image());
    EXPECT_FALSE(test::process_running(orphan));
}

}  // namespace
}  // namespace nivro
