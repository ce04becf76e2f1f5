// get_running against real processes: copies of the stand-in engine under catalog image
// names, asked in this process and through nivro-invoke.exe.
#include <gtest/gtest.h>

#include "core/running_command.h"
#include "platform/process.h"
#include "support/wintest.h"

namespace nivro::wintest {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// A copy of the stand-in engine under `name`, running until the end of the scope.
class StandIn {
  public:
    StandIn(const fs::path& folder, const std::wstring& name)
        : record_(folder / (name + L".record")) {
        const fs::path program = folder / name;
        fs::copy_file(helper(L"nivro-wintest-engine.exe"), program,
                      fs::copy_options::overwrite_existing);
        // The engine records itself beside its program once it runs.
        auto started = platform::start_process(program, {"run"}, folder);
        // A constructor cannot use the fatal ASSERT macros. The failure is noted and child_ stays
        // empty, which makes end() do nothing.
        if (auto* error = std::get_if<platform::SystemError>(&started)) {
            ADD_FAILURE() << "start failed: " << error->text();
            return;
        }
        child_.emplace(std::move(std::get<platform::ChildProcess>(started)));
        // Up once it has written its record.
        EXPECT_TRUE(wait_for_file(record_, 10s)) << platform::narrow(name) << " did not start";
    }
    ~StandIn() { end(); }
    StandIn(const StandIn&) = delete;
    StandIn& operator=(const StandIn&) = delete;

    // May be called early and again by the destructor: the reset turns the second call into a
    // no-op. Waiting after the kill means the process has ended once this returns.
    void end() {
        if (!child_) return;
        platform::kill_process(*child_);
        platform::wait_process(*child_);
        child_.reset();
    }

  private:
    fs::path record_;
    std::optional<platform::ChildProcess> child_;
};

// nivro-invoke.exe's get_running: its exit status and its one line (the answer or the
// rejection).
std::pair<DWORD, std::string> invoke(const json& args) {
    // The JSON travels as a single argument, and the answer comes back through the capture pipe,
    // so the child needs no console.
    Finished run =
        run_captured(helper(L"nivro-invoke.exe"), {L"get_running", platform::widen(args.dump())},
                     30s, DETACHED_PROCESS);
    return {run.exit_code, run.last_line()};
}

// The process id keeps this name from matching a program that happens to run on the machine.
const std::string absent = "nivro-absent-" + std::to_string(GetCurrentProcessId()) + ".exe";

TEST(RunningProcesses, CatalogNamesMatchIgnoringCaseInTheGivenOrder) {
    TempFolder folder(L" игры");
    StandIn cs2(folder.path(), L"cs2.exe");
    StandIn lol(folder.path(), L"League of Legends.exe");
    StandIn valorant(folder.path(), L"VALORANT-Win64-Shipping.exe");
    StandIn tanks(folder.path(), L"Танки Ёлки.exe");

    // Only whole image names may match, in any letter case, Cyrillic included. A prefix, a name
    // with a suffix, one without ".exe" and the empty string drop out, so ten names asked give
    // four back, spelt as asked.
    const std::vector<std::string> asked = {
        absent,
        "CS2.EXE",
        "league of legends.EXE",
        "cs2.exe",  // the same image as "CS2.EXE": reported once, as first spelt
        "valorant-win64-shipping.exe",
        "VALORANT-Win64-",
        "VALORANT-Win64-Shipping.exe.old",
        "League of Legends",
        "танки ёлки.EXE",
        "",
    };
    const json expected = {
        {"ok", true},
        {"running",
         {"CS2.EXE", "league of legends.EXE", "valorant-win64-shipping.exe", "танки ёлки.EXE"}}};
    EXPECT_EQ(get_running_command(asked), expected);

    // This compares text: dump() writes the keys sorted, "ok" before "running".
    EXPECT_EQ(invoke(json{{"procs", asked}}), std::make_pair(DWORD{0}, expected.dump()));
}

TEST(RunningProcesses, AnEndedProcessIsNotRunning) {
    TempFolder folder;
    const std::string name = "nivro-ends-" + std::to_string(GetCurrentProcessId()) + ".exe";
    const json running = {{"ok", true}, {"running", {name}}};
    const json none = {{"ok", true}, {"running", json::array()}};
    EXPECT_EQ(get_running_command({name}), none);
    StandIn game(folder.path(), platform::widen(name));
    EXPECT_EQ(get_running_command({name}), running);
    EXPECT_EQ(invoke(json{{"procs", {name}}}), std::make_pair(DWORD{0}, running.dump()));
    game.end();
    EXPECT_EQ(get_running_command({name}), none);
    // An empty list is a valid question and gets an empty array, not a rejection.
    EXPECT_EQ(get_running_command({}), none);
}

TEST(RunningProcesses, NivroInvokeRejectsBadLists) {
    // The two size cases lie one past their limits: 257 names against 256, and 261 characters
    // against 260.
    const std::vector<std::pair<json, std::string>> cases = {
        {json::object(), "get_running: argument 'procs' is required"},
        {json{{"procs", {"cs2.exe", 2}}},
         "get_running: argument 'procs' must be an array of strings, but holds a number"},
        {json{{"procs", "cs2.exe"}},
         "get_running: argument 'procs' must be an array of strings, got a string"},
        {json{{"procs", std::vector<std::string>(257, "cs2.exe")}},
         "get_running: argument 'procs' may hold at most 256 names, got 257"},
        {json{{"procs", {std::string(261, 'x')}}},
         "get_running: argument 'procs' may hold names of at most 260 characters, but item 0 has "
         "261"},
    };
    for (const auto& [args, says] : cases) {
        // Cut to 80 characters because the list of 257 names would swamp the failure message.
        SCOPED_TRACE(args.dump().substr(0, 80));
        // A rejection is told from an answer by exit status 2 instead of 0.
        EXPECT_EQ(invoke(args), std::make_pair(DWORD{2}, says));
    }
}

}  // namespace
}  // namespace nivro::wintest
