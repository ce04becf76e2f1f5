// Processes: the engine's command line, folder, window and handles; ending it; the
// stray kill of the program folder's engines.
#include "platform/process.h"

#include <gtest/gtest.h>
#include <windows.h>
// After windows.h, which it needs.
#include <psapi.h>

#include <algorithm>
#include <mutex>
#include <thread>

#include "core/supervisor.h"
#include "core/tunnel_launch.h"
#include "platform/handle_win32.h"
#include "platform/text_win32.h"
#include "support/wintest.h"

namespace nivro::wintest {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using platform::own_handle;
using platform::UniqueHandle;

// A copy of the stand-in engine under `name` in `folder`.
fs::path engine_in(const fs::path& folder, const std::wstring& name) {
    fs::create_directories(folder);
    fs::copy_file(helper(L"nivro-wintest-engine.exe"), folder / name, fs::copy_options::overwrite_existing);
    return folder / name;
}

// Waits up to 10 s for the record beside the engine and parses its first line only. A record that
// never appears gives a null value, so callers check is_object() before they read fields. Without
// a line break the find yields npos, and the whole text is parsed.
json record_of(const fs::path& engine) {
    auto text = wait_for_file(fs::path(engine.wstring() + L".record"), 10s);
    if (!text) return json();
    return json::parse(text->substr(0, text->find('\n')));
}

// Unwraps a start result. A failed start is first recorded with its text, then std::get throws
// because the variant holds the error, which ends the test. ASSERT macros cannot be used here, as
// they need a function that returns void.
platform::ChildProcess started(std::variant<platform::ChildProcess, platform::SystemError> result) {
    if (auto* error = std::get_if<platform::SystemError>(&result)) {
        ADD_FAILURE() << "start failed: " << error->text();
    }
    return std::move(std::get<platform::ChildProcess>(result));
}

// The wait belongs to the kill: termination is only requested by the first call, and Windows keeps
// the image file undeletable until the process is really gone.
void end(platform::ChildProcess& child) {
    platform::kill_process(child);
    platform::wait_process(child);
}

TEST(Process, PassesEveryArgumentIntactInTheProgramFolder) {
    // The space and the Cyrillic letters carry into the engine's path, the config argument and the
    // working folder, so quoting and UTF-16 conversion are tested in all three.
    TempFolder root(L" с пробелом");
    const fs::path program_folder = root.path() / L"Program Files (x86)" / L"NIVRO ёж";
    fs::path engine = engine_in(program_folder, L"engine-arguments.exe");
    // The second case targets the Windows quoting rules. An empty argument vanishes unless written
    // as a pair of quotes. An argument with a space that ends in a backslash needs that backslash
    // doubled, or it would escape the closing quote. The value a\\"b has two backslashes before a
    // quote, so it must travel as a\\\\\"b. The percent signs and &|<>^ come through unchanged
    // only if no command shell sits in between.
    const std::vector<std::vector<std::string>> cases = {
        // As the supervisor passes it: the path's own narrow form, which is UTF-8 here.
        {"run", "-c", (program_folder / L"nivro-tunnel.json").string()},
        {"", "two words", "tab\there", "quote\"inside", "\"", "ends with\\", "C:\\dir\\", "a\\\\\"b",
         "\\\\server\\share\\x y", "Привет, мир", "emoji 🙂", "%PATH%", "&|<>^"},
    };
    for (const auto& args : cases) {
        SCOPED_TRACE(args.size());
        // Both cases run the same image, so the first case's record would otherwise satisfy
        // record_of at once and the second case would be compared with old arguments.
        fs::remove(fs::path(engine.wstring() + L".record"));
        auto child = started(platform::start_process(engine, args, program_folder));
        json seen = record_of(engine);
        end(child);
        ASSERT_TRUE(seen.is_object());
        // The program's own path comes first in the argument list, ahead of the arguments passed
        // to start_process.
        std::vector<std::string> expected = {platform::narrow(engine.wstring())};
        expected.insert(expected.end(), args.begin(), args.end());
        // The record holds two argument lists, and both must match, so an argument that only one
        // way of splitting the command line gets right still fails.
        EXPECT_EQ(seen["argv"].get<std::vector<std::string>>(), expected);
        EXPECT_EQ(seen["crt_argv"].get<std::vector<std::string>>(), expected);
        EXPECT_EQ(fs::path(platform::widen(seen["cwd"].get<std::string>())), program_folder);
    }
}

TEST(Process, InheritsEnvironmentAndStandardStreamsButNoOtherHandle) {
    TempFolder folder;
    fs::path engine = engine_in(folder.path(), L"engine-streams.exe");
    ScopedEnv env;
    // Set before the start, because a process receives its environment block when it is created.
    // The Cyrillic value shows that it arrives without loss.
    env.set(L"NIVRO_STANDIN_PROBE", L"проба 1");
    env.set(L"NIVRO_STANDIN_SAY", L"said on stdout");

    // Our standard output becomes a pipe that the engine should write to.
    SECURITY_ATTRIBUTES inheritable{sizeof(inheritable), nullptr, TRUE};
    HANDLE out_read = nullptr;
    HANDLE out_write = nullptr;
    ASSERT_TRUE(CreatePipe(&out_read, &out_write, &inheritable, 0));
    UniqueHandle out_reader = own_handle(out_read);
    UniqueHandle out_writer = own_handle(out_write);
    // And an inheritable pipe the engine must not get: its reader sees the end of the
    // stream only if no one else holds the writing end.
    HANDLE stray_read = nullptr;
    HANDLE stray_write = nullptr;
    ASSERT_TRUE(CreatePipe(&stray_read, &stray_write, &inheritable, 0));
    UniqueHandle stray_reader = own_handle(stray_read);
    UniqueHandle stray_writer = own_handle(stray_write);

    // The standard output handle belongs to the whole process, so it is swapped for just this one
    // start and put back straight after.
    HANDLE saved_out = GetStdHandle(STD_OUTPUT_HANDLE);
    SetStdHandle(STD_OUTPUT_HANDLE, out_write);
    auto child = started(platform::start_process(engine, {"run"}, folder.path()));
    SetStdHandle(STD_OUTPUT_HANDLE, saved_out);
    // Waiting for the record proves the engine is running, so the handle check below looks at a
    // live process and not at one that has yet to start.
    json seen = record_of(engine);

    // With our writing end closed, a copy inherited by the engine would be the only thing keeping
    // the pipe open. The peek would then succeed with zero bytes available; with no copy left it
    // fails with ERROR_BROKEN_PIPE.
    stray_writer.reset();
    DWORD available = 0;
    EXPECT_FALSE(PeekNamedPipe(stray_reader.get(), nullptr, 0, nullptr, &available, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_BROKEN_PIPE)) << "the engine holds a stray handle";

    out_writer.reset();
    std::string said(64, '\0');
    DWORD got = 0;
    // Peeking first makes sure bytes are waiting, so the read below returns at once with what is
    // there and cannot hang on a silent engine.
    ASSERT_TRUE(PeekNamedPipe(out_reader.get(), nullptr, 0, nullptr, &available, nullptr));
    ASSERT_GT(available, 0u);
    ASSERT_TRUE(ReadFile(out_reader.get(), said.data(), static_cast<DWORD>(said.size()), &got, nullptr));
    // The read may fill less than the 64 bytes set aside, so the string is cut to the count
    // received.
    said.resize(got);
    end(child);
    // What it said first; the stand-in then logs that it is up, as the engine does.
    EXPECT_EQ(said.substr(0, 14), "said on stdout") << said;
    EXPECT_EQ(seen["probe"], "проба 1");
}

TEST(Process, StartFailureCarriesTheSystemText) {
    TempFolder folder;
    // Builds the expected text from the code. For ERROR_FILE_NOT_FOUND, which is 2, it is the
    // system's message followed by " (os error 2)".
    auto format = [](DWORD code) { return platform::system_message(code) + " (os error " + std::to_string(code) + ")"; };

    auto missing = platform::start_process(folder.path() / L"sing-box.exe", {"run"}, folder.path());
    auto* error = std::get_if<platform::SystemError>(&missing);
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->code, ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(error->text(), format(ERROR_FILE_NOT_FOUND));
    // Windows ends its message texts with a line break, which must not reach a text that is shown
    // on one line.
    EXPECT_EQ(error->text().find('\n'), std::string::npos);
    EXPECT_NE(error->text().back(), ' ');

    // Here the image exists and only the working folder is missing. The exact code is left open;
    // it must be nonzero, and the text must be built from that same code.
    fs::path engine = engine_in(folder.path(), L"engine-nowhere.exe");
    auto no_folder = platform::start_process(engine, {"run"}, folder.path() / L"missing folder");
    error = std::get_if<platform::SystemError>(&no_folder);
    ASSERT_NE(error, nullptr);
    EXPECT_NE(error->code, 0);
    EXPECT_EQ(error->text(), format(static_cast<DWORD>(error->code)));
}

TEST(Process, KillEndsTheChildWithStatusOne) {
    TempFolder folder;
    fs::path engine = engine_in(folder.path(), L"engine-kill.exe");
    auto child = started(platform::start_process(engine, {"run"}, folder.path()));
    // The kill should hit an engine that is already running its own code, and the record shows
    // that it is.
    ASSERT_TRUE(record_of(engine).is_object());
    // A handle of our own, opened before the kill, keeps the process object alive. The exit code
    // can then be read afterwards whatever the child object does with its handle.
    UniqueHandle watch = own_handle(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE, FALSE,
                                                static_cast<DWORD>(child.id())));
    ASSERT_TRUE(watch);
    platform::kill_process(child);
    platform::wait_process(child);
    // A timeout of zero only looks at the state, so the process must already have ended when
    // wait_process returned.
    EXPECT_EQ(WaitForSingleObject(watch.get(), 0), WAIT_OBJECT_0);
    DWORD code = 0;
    GetExitCodeProcess(watch.get(), &code);
    EXPECT_EQ(code, 1u);
}

TEST(Process, KillingAChildThatEndedByItselfIsQuiet) {
    TempFolder folder;
    fs::path engine = engine_in(folder.path(), L"engine-ended.exe");
    ScopedEnv env;
    // Status 7 differs from the 1 that a kill leaves, so the last check can tell which of the two
    // ended the process.
    env.set(L"NIVRO_STANDIN_EXIT", L"7");
    auto child = started(platform::start_process(engine, {"run"}, folder.path()));
    UniqueHandle watch = own_handle(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE, FALSE,
                                                static_cast<DWORD>(child.id())));
    // The engine must have ended by itself before the kill, or the test would only repeat the
    // ordinary kill.
    ASSERT_EQ(WaitForSingleObject(watch.get(), 10000), WAIT_OBJECT_0);

    auto start = std::chrono::steady_clock::now();
    platform::kill_process(child);
    platform::wait_process(child);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
    DWORD code = 0;
    GetExitCodeProcess(watch.get(), &code);
    EXPECT_EQ(code, 7u) << "the ended child's own status stays";

}

// What the kill relies on: Windows refuses to terminate an ended process, and that
// refusal must not count as a failure.
TEST(Process, WindowsRefusesToTerminateAnEndedProcess) {
    if (under_wine()) GTEST_SKIP() << "Wine terminates an ended process without complaint";
    TempFolder folder;
    fs::path engine = engine_in(folder.path(), L"engine-refused.exe");
    ScopedEnv env;
    env.set(L"NIVRO_STANDIN_EXIT", L"0");
    auto child = started(platform::start_process(engine, {"run"}, folder.path()));
    platform::wait_process(child);
    // An ended process can be opened by its id only while some handle to it remains, so this also
    // depends on the child keeping its handle after the wait.
    UniqueHandle again = own_handle(OpenProcess(PROCESS_TERMINATE, FALSE, static_cast<DWORD>(child.id())));
    ASSERT_TRUE(again);
    EXPECT_FALSE(TerminateProcess(again.get(), 1));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
}

// A zero wait makes this a single look at the process, with no time given to it to end.
bool running(const platform::ChildProcess& child) {
    return !wait_gone(static_cast<DWORD>(child.id()), 0ms);
}

// Every stop ends the engine it holds and an orphan run from the program folder, and
// nothing else: not the same name run from another folder, not another name.
TEST(Process, StopEndsTheEnginesOfTheProgramFolderAndNoOther) {
    TempFolder root;
    // Our process id in the name, as in nivro-stray-4242.exe, keeps a concurrent run of these
    // tests from having engines of the same name.
    const std::wstring image = L"nivro-stray-" + std::to_wstring(GetCurrentProcessId()) + L".exe";
    const fs::path program_folder = root.path() / L"Program Files" / L"NIVRO";
    fs::path engine = engine_in(program_folder, image);
    fs::path same_name_elsewhere = engine_in(root.path() / L"elsewhere", image);
    fs::path other_name = engine_in(program_folder, L"nivro-bystander.exe");

    AppState state;
    ASSERT_FALSE(start_tunnel(state, program_folder, platform::narrow(image),
                              program_folder / L"nivro-tunnel.json"));
    std::vector<platform::ChildProcess> others;
    // The orphan as an earlier run leaves it: started from the folder, held by no one.
    others.push_back(started(platform::start_process(engine, {"run"}, program_folder)));
    // The order in the vector matters below: 0 is the orphan, 1 the same name from elsewhere, 2
    // the other name from the program folder. The last two each match on one of name and folder,
    // so a kill that checked only one of them would end a bystander.
    others.push_back(started(platform::start_process(same_name_elsewhere, {"run"}, root.path())));
    others.push_back(started(platform::start_process(other_name, {"run"}, root.path())));
    for (const auto& exe : {engine, same_name_elsewhere, other_name}) {
        ASSERT_TRUE(wait_for_file(fs::path(exe.wstring() + L".record"), 10s));
    }
    DWORD held = 0;
    {
        // The id is copied out under the lock because the stop ends this child, and the check
        // afterwards needs a number that outlives it.
        std::lock_guard lock(state.engine.lock);
        ASSERT_TRUE(state.engine.child);
        held = static_cast<DWORD>(state.engine.child->id());
    }

    // The folder as another spelling names it: letter case and a relative path.
    std::wstring upper = program_folder.wstring();
    // Upper-cases in place, so the stop gets a path ending in PROGRAM FILES\NIVRO\..\NIVRO. It
    // names the same folder, but a plain text comparison with the engine's image path would find
    // no match.
    CharUpperBuffW(upper.data(), static_cast<DWORD>(upper.size()));
    stop_tunnel(state, fs::path(upper) / L".." / L"NIVRO", platform::narrow(image));
    EXPECT_TRUE(wait_gone(held, 0ms)) << "the held engine";
    EXPECT_TRUE(wait_gone(static_cast<DWORD>(others[0].id()), 0ms)) << "the orphan";
    EXPECT_TRUE(running(others[1])) << "the same name from another folder was ended";
    EXPECT_TRUE(running(others[2])) << "another name was ended";

    // Nothing left to kill is the normal case after a clean stop.
    auto start = std::chrono::steady_clock::now();
    // The slot is empty and no process matches now, so this call must come back promptly and still
    // leave the bystander running.
    stop_tunnel(state, program_folder, platform::narrow(image));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    EXPECT_TRUE(running(others[1]));
    // The orphan has already ended by now; killing an ended child is allowed, as
    // KillingAChildThatEndedByItselfIsQuiet checks.
    for (auto& child : others) end(child);
}

// The engine's own output and end, as the supervisor keeps and tells them.
class EngineEnd : public ::testing::Test {
  protected:
    void SetUp() override {
        image = "nivro-ends-" + std::to_string(GetCurrentProcessId()) + ".exe";
        engine_in(folder.path(), platform::widen(image));
        // Set before any engine starts, so no end is missed. The list has its own mutex because
        // the call may come from a thread other than the test's.
        state.engine_ended = [this](std::uint64_t generation) {
            std::lock_guard lock(mutex);
            told.push_back(generation);
        };
    }
    // `told` and `mutex` are declared after `state` and so are destroyed before it. The engine is
    // stopped here, while the callback can still reach them.
    void TearDown() override { stop_tunnel(state, folder.path(), image); }

    // Returns the generation that names this run of the engine. The other calls take it, so an end
    // is matched to the run it belongs to.
    std::uint64_t start() {
        auto error = start_tunnel(state, folder.path(), image, folder.path() / L"nivro-tunnel.json");
        EXPECT_FALSE(error) << error->text();
        return tunnel_generation(state);
    }
    // Polls for up to 10 s and takes the mutex anew on each attempt, so the callback can get in
    // between.
    bool was_told(std::uint64_t generation) {
        return eventually([&] {
            std::lock_guard lock(mutex);
            return std::find(told.begin(), told.end(), generation) != told.end();
        }, 10s);
    }
    bool slot_empty() {
        std::lock_guard lock(state.engine.lock);
        return !state.engine.child;
    }

    TempFolder folder;
    std::string image;
    ScopedEnv env;
    AppState state;
    std::mutex mutex;
    std::vector<std::uint64_t> told;
};

TEST_F(EngineEnd, AnEngineThatEndsLaterIsToldAndTakenWithItsLastLine) {
    // The engine lives 2000 ms and the settle below waits 500 ms, so the settle passes and the end
    // comes later through the callback. The trailing \r in the line must not appear in what is
    // taken.
    env.set(L"NIVRO_STANDIN_EXIT", L"3");
    env.set(L"NIVRO_STANDIN_EXIT_AFTER_MS", L"2000");
    env.set(L"NIVRO_STANDIN_SAY_ERR", L"FATAL[0002] start inbound/tun: доступ запрещён\r");
    const auto generation = start();
    // Still running when the connect would claim success.
    EXPECT_EQ(settle_tunnel(state, generation, std::chrono::steady_clock::now() + 500ms), std::nullopt);
    ASSERT_TRUE(was_told(generation));
    EXPECT_EQ(take_ended_tunnel(state, generation), "FATAL[0002] start inbound/tun: доступ запрещён");
    EXPECT_TRUE(slot_empty());
    // Taking the end also clears it, so a second take for the same generation finds nothing.
    EXPECT_EQ(take_ended_tunnel(state, generation), std::nullopt);
}

TEST_F(EngineEnd, AnEngineThatEndsAtOnceIsCaughtWithHowItEnded) {
    // Small statuses are told in decimal. A negative one is read as unsigned 32 bits: -1073741819
    // + 4294967296 = 3221225477, which is 0xC0000005.
    const std::vector<std::pair<std::wstring, std::string>> cases = {
        {L"3", "exit status 3"},
        // A crash's status value.
        {L"-1073741819", "exit status 0xC0000005"},
    };
    for (const auto& [code, reason] : cases) {
        SCOPED_TRACE(reason);
        env.set(L"NIVRO_STANDIN_EXIT", code);
        const auto generation = start();
        // The 10 s are only a limit, as the engine ends at once. A failed settle also empties the
        // slot, with no take_ended_tunnel call needed.
        EXPECT_EQ(settle_tunnel(state, generation, std::chrono::steady_clock::now() + 10s), reason);
        EXPECT_TRUE(slot_empty());
    }
}

// The Windows tunnel service's start and NIVRO.exe's own: connected only once the engine is
// up, whether its log shows its line (waited for) or hides it (its API asked), and a start
// that never comes up fails.
TEST_F(EngineEnd, AStartCountsOnlyOnceTheEngineIsUp) {
    const json config = {{"outbounds", json::array({{{"type", "direct"}, {"tag", "out"}}})}};
    const auto launch_on = [&](json with) {
        TunnelLaunch launch;
        launch.program_dir = folder.path();
        launch.engine_image = image;
        launch.config = std::move(with);
        launch.route = "SE";
        return launch;
    };
    env.set(L"NIVRO_STANDIN_STARTED_AFTER_MS", L"1500");
    // A null value stands for a config without a "log" key, which leaves the engine's line
    // visible; the level "warn" hides it.
    for (const json& log : {json(nullptr), json({{"level", "warn"}})}) {
        SCOPED_TRACE(log.dump());
        json with = config;
        if (!log.is_null()) with["log"] = log;
        auto launch = launch_on(with);
        ASSERT_FALSE(launch_tunnel(state, launch));
        auto failed = settle_launch(state, launch);
        EXPECT_FALSE(failed) << failed->dump();
        EXPECT_GE(std::chrono::steady_clock::now() - launch.started_at, 1500ms) << "claimed before it was up";
        // Both rounds run the same image in the same slot, so the first engine is stopped before
        // the second starts.
        stop_tunnel(state, folder.path(), image);
    }
    env.set(L"NIVRO_STANDIN_STARTED_AFTER_MS", std::nullopt);
    env.set(L"NIVRO_STANDIN_HANG_START", L"1");
    auto launch = launch_on(config);
    ASSERT_FALSE(launch_tunnel(state, launch));
    auto failed = settle_launch(state, launch);
    ASSERT_TRUE(failed) << "an engine that never came up was called connected";
    // The hung engine is still alive when the time runs out, so the failed settle has to give it
    // up itself for the slot to be empty.
    EXPECT_EQ((*failed)["error"], "tunnel_start_failed: the engine did not say it was up within 10 s");
    EXPECT_TRUE(slot_empty());
}

TEST_F(EngineEnd, AnEngineThatFloodsItsOutputForAMinuteNeverBlocksOnIt) {
    env.set(L"NIVRO_STANDIN_FLOOD", L"1");
    start();
    // The number of the last whole line; a read may end inside one.
    auto count = [&]() -> long long {
        const std::string head = "flood line ", tail = " of the stand-in engine";
        for (int attempt = 0; attempt < 2000; ++attempt) {
            std::string line;
            {
                std::lock_guard lock(state.engine.lock);
                line = state.engine.child->last_output_line();
            }
            if (line.rfind(head, 0) == 0 && line.size() > head.size() + tail.size() && line.ends_with(tail))
                return std::stoll(line.substr(head.size()));
            Sleep(1);
        }
        return -1;
    };
    // This process's private memory, in KiB.
    auto private_kib = [] {
        // The call takes the shorter base structure, so the cast is needed, and cb tells it that
        // the longer one with PrivateUsage was passed.
        PROCESS_MEMORY_COUNTERS_EX counters{};
        counters.cb = sizeof(counters);
        GetProcessMemoryInfo(GetCurrentProcess(), reinterpret_cast<PROCESS_MEMORY_COUNTERS*>(&counters),
                             sizeof(counters));
        return static_cast<long long>(counters.PrivateUsage / 1024);
    };
    // The first 5 s let buffers reach their working size before memory is measured. With the 55
    // rounds of one second below, that makes the minute.
    Sleep(5000);
    const long long settled = private_kib();
    long long last = count();
    ASSERT_GE(last, 0);
    for (int second = 0; second < 55; ++second) {
        Sleep(1000);
        const long long now = count();
        // An engine blocked on a full pipe would leave the same number standing, so the number
        // must rise in every round.
        ASSERT_GT(now, last) << "the engine stopped writing after " << second + 5 << " s";
        last = now;
    }
    // The limit is 4 MiB of growth. Output that was stored instead of dropped would grow with the
    // number of lines.
    EXPECT_LT(private_kib() - settled, 4 * 1024) << "after " << last << " lines";
    // The lock ends with the test body, before TearDown calls stop_tunnel on the same state.
    std::lock_guard lock(state.engine.lock);
    EXPECT_FALSE(state.engine.child->ended());
}

}  // namespace
}  // namespace nivro::wintest
