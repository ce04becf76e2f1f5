// One instance per user: later starts hand their arguments and folder to the first,
// also before it listens, also several at once, and never hang.
#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <thread>

#include "platform/handle_win32.h"
#include "platform/single_instance.h"
#include "platform/text_win32.h"
#include "platform/user_sid_win32.h"
#include "support/wintest.h"

namespace nivro::wintest {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

// A line that is not JSON throws, which fails the running test. A missing file gives no lines.
std::vector<json> lines_of(const fs::path& file) {
    std::vector<json> out;
    std::istringstream lines(read_file(file));
    for (std::string line; std::getline(lines, line);) out.push_back(json::parse(line));
    return out;
}

// A start of the helper that runs in the background.
class Start {
public:
    // The thread writes to result_ through `this`, so a Start must stay at its address while it
    // runs.
    Start(std::vector<std::wstring> args, fs::path workdir = {})
        : thread_([this, args = std::move(args), workdir] {
              result_ = run_captured(helper(L"nivro-wintest-instance.exe"), args, 30s, 0, workdir);
          }) {}
    // Call it exactly once before the object goes: destroying a thread that was not joined ends
    // the whole test program. The join also makes result_ readable without a lock.
    Finished finish() {
        thread_.join();
        return result_;
    }

private:
    // Declared before thread_, so that it exists by the time the new thread stores into it.
    Finished result_;
    std::thread thread_;
};

class SingleInstance : public ::testing::Test {
protected:
    TempFolder folder;
    // Process id and test name together give each test its own instance, apart from other tests
    // and from parallel runs of the suite.
    std::wstring app_id = L"net.nivro.test." + std::to_wstring(GetCurrentProcessId()) + L"." +
                          platform::widen(::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::path primary_out = folder.path() / L"primary.jsonl";

    // Extra flags go last; no "--" is added, as the primary gets nothing to pass on.
    std::vector<std::wstring> primary_args(std::vector<std::wstring> extra) {
        std::vector<std::wstring> args = {L"--app-id", app_id, L"--out", primary_out.wstring()};
        args.insert(args.end(), extra.begin(), extra.end());
        return args;
    }
    // Runs to the end before returning and writes to its own output file, so its role line never
    // mixes with the primary's. Flags for the helper stand before "--", the arguments to hand over
    // after it.
    Finished second(const std::wstring& name, std::vector<std::wstring> passed, const fs::path& workdir,
                    std::vector<std::wstring> flags = {}) {
        std::vector<std::wstring> args = {L"--app-id", app_id, L"--out", (folder.path() / name).wstring()};
        args.insert(args.end(), flags.begin(), flags.end());
        args.push_back(L"--");
        args.insert(args.end(), passed.begin(), passed.end());
        return run_captured(helper(L"nivro-wintest-instance.exe"), args, 30s, 0, workdir);
    }
    // Must come before any further start: the role line shows that the primary has claimed its
    // place, otherwise another start could win it. The ASSERTs leave only this method, not the
    // calling test.
    void wait_primary() {
        auto first = wait_for_file(primary_out, 10s);
        ASSERT_TRUE(first);
        // Only the first line is parsed, since handovers may already have added more.
        ASSERT_EQ(json::parse(first->substr(0, first->find('\n')))["role"], "primary");
    }
};

TEST_F(SingleInstance, SecondStartHandsOverItsArgumentsAndFolder) {
    Start primary(primary_args({L"--expect", L"1"}));
    wait_primary();
    fs::path cwd = folder.path() / L"рабочая папка";
    fs::create_directories(cwd);
    auto start = Clock::now();
    // A space, Cyrillic letters and an empty last argument are what careless quoting or a narrow
    // code page would lose.
    Finished second_start = second(L"second.jsonl", {L"--flag", L"two words", L"Привет", L""}, cwd);
    EXPECT_LT(Clock::now() - start, 5s);
    EXPECT_EQ(second_start.exit_code, 0u);
    EXPECT_EQ(lines_of(folder.path() / L"second.jsonl").at(0)["role"], "handed_over");

    Finished first = primary.finish();
    EXPECT_EQ(first.exit_code, 0u);
    EXPECT_FALSE(first.timed_out);
    auto seen = lines_of(primary_out);
    // One role line and one handover.
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[1]["args"], json({"--flag", "two words", "Привет", ""}));
    EXPECT_EQ(fs::path(platform::widen(seen[1]["cwd"].get<std::string>())), cwd);
}

TEST_F(SingleInstance, StartsBeforeThePrimaryListensAreNotLost) {
    // The primary reports its role at once but listens only after 4000 ms, so the three starts
    // below run in that gap.
    Start primary(primary_args({L"--listen-after", L"4000", L"--expect", L"3"}));
    wait_primary();
    std::vector<Finished> seconds;
    auto start = Clock::now();
    for (int i = 0; i < 3; ++i) {
        seconds.push_back(second(L"second" + std::to_wstring(i) + L".jsonl", {L"early", std::to_wstring(i)},
                                 folder.path()));
    }
    // Each start wrote into the pipe and left while the primary was still busy.
    EXPECT_LT(Clock::now() - start, 3900ms);
    for (const auto& s : seconds) EXPECT_EQ(s.exit_code, 0u);
    primary.finish();
    auto seen = lines_of(primary_out);
    // The role line plus three handovers. Together with the set below this shows that each arrived
    // exactly once, in whatever order.
    ASSERT_EQ(seen.size(), 4u);
    std::set<std::string> numbers;
    for (size_t i = 1; i < seen.size(); ++i) numbers.insert(seen[i]["args"][1].get<std::string>());
    EXPECT_EQ(numbers, (std::set<std::string>{"0", "1", "2"}));
}

TEST_F(SingleInstance, SeveralStartsAtOnce) {
    const int count = 6;
    Start primary(primary_args({L"--expect", std::to_wstring(count)}));
    wait_primary();
    // Held by pointer because a running Start must not move when the vector grows.
    std::vector<std::unique_ptr<Start>> starts;
    for (int i = 0; i < count; ++i) {
        starts.push_back(std::make_unique<Start>(
            std::vector<std::wstring>{L"--app-id", app_id, L"--out",
                                      (folder.path() / (L"s" + std::to_wstring(i) + L".jsonl")).wstring(), L"--",
                                      L"n", std::to_wstring(i)}));
    }
    for (auto& s : starts) EXPECT_EQ(s->finish().exit_code, 0u);
    Finished first = primary.finish();
    EXPECT_FALSE(first.timed_out);
    auto seen = lines_of(primary_out);
    // With six starts there must be seven lines, and six different numbers among them: a lost
    // handover shortens the file, a doubled one lowers the count of numbers.
    ASSERT_EQ(seen.size(), static_cast<size_t>(count + 1));
    std::set<std::string> numbers;
    for (size_t i = 1; i < seen.size(); ++i) numbers.insert(seen[i]["args"][1].get<std::string>());
    EXPECT_EQ(numbers.size(), static_cast<size_t>(count));
}

TEST_F(SingleInstance, APrimaryThatNeverReadsDoesNotHangASecondStart) {
    // The primary stays alive for 4000 ms without reading. The 3 s bound below is shorter, so a
    // second start that merely waited for the primary to end would fail too.
    Start primary(primary_args({L"--no-listen", L"--linger", L"4000"}));
    wait_primary();
    auto start = Clock::now();
    Finished second_start = second(L"second.jsonl", {L"x"}, folder.path());
    // Well inside the second start's own 5-second limit: it did not wait for a reader.
    EXPECT_LT(Clock::now() - start, 3s);
    EXPECT_FALSE(second_start.timed_out);
    EXPECT_EQ(second_start.exit_code, 0u);
    primary.finish();
}

TEST_F(SingleInstance, AfterThePrimaryEndsTheNextStartIsPrimary) {
    Start primary(primary_args({L"--linger", L"0"}));
    wait_primary();
    // Joined first, so the next start cannot meet a primary that is still on its way out.
    primary.finish();
    // This start is to become primary itself, so it also needs a linger of 0 to end on its own.
    Finished next = second(L"next.jsonl", {}, folder.path(), {L"--linger", L"0"});
    EXPECT_EQ(next.exit_code, 0u);
    EXPECT_EQ(lines_of(folder.path() / L"next.jsonl").at(0)["role"], "primary");
}

TEST_F(SingleInstance, APipeSomeoneElseMadeIsNotTakenOver) {
    if (under_wine()) GTEST_SKIP() << "Wine does not enforce FILE_FLAG_FIRST_PIPE_INSTANCE";
    auto sid = platform::current_user_sid();
    ASSERT_TRUE(sid);
    // Has to equal the name that claim() builds from the application id and the user's SID, or the
    // two would never collide.
    std::wstring pipe_name = L"\\\\.\\pipe\\" + app_id + L"." + sid->text + L".instance";
    // Unlimited instances leave room for another pipe of this name, so the refusal cannot come
    // from a full instance count. The handle stays open until the test ends.
    auto squatter = platform::own_handle(CreateNamedPipeW(pipe_name.c_str(), PIPE_ACCESS_INBOUND, PIPE_TYPE_BYTE,
                                                          PIPE_UNLIMITED_INSTANCES, 4096, 4096, 0, nullptr));
    ASSERT_TRUE(squatter);
    // Claimed in this process, which lets the test read the role directly: failed, neither primary
    // nor handed over.
    auto guard = platform::InstanceGuard::claim(platform::narrow(app_id), {});
    EXPECT_EQ(guard.role(), platform::InstanceGuard::Role::failed);
}

}  // namespace
}  // namespace nivro::wintest
