// The engine starts without a console window: from a program without a console, as
// NIVRO.exe is, directly and through nivro-invoke's connect against the loopback service.
#include <gtest/gtest.h>

#include "build_config.h"
#include "platform/handle_win32.h"
#include "platform/process.h"
#include "support/wintest.h"

namespace nivro::wintest {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using platform::own_handle;

fs::path engine_in(const fs::path& folder, const std::wstring& name) {
    fs::copy_file(helper(L"nivro-wintest-engine.exe"), folder / name, fs::copy_options::overwrite_existing);
    return folder / name;
}

json first_record(const fs::path& record) {
    auto text = wait_for_file(record, 10s);
    if (!text) return json();
    return json::parse(text->substr(0, text->find('\n')));
}

TEST(HiddenEngine, StartsWithoutAConsoleWindow) {
    NIVRO_REQUIRE_DISPLAY();
    TempFolder folder;
    fs::path engine = engine_in(folder.path(), L"engine-hidden.exe");
    ScopedEnv env;

    // The control: a console program started plainly from here gets a console window.
    env.set(L"NIVRO_STANDIN_RECORD", (folder.path() / L"plain.record").wstring());
    std::wstring line = L"\"" + engine.wstring() + L"\" run";
    STARTUPINFOW si{};
    si.cb = sizeof(si);
    PROCESS_INFORMATION pi{};
    ASSERT_TRUE(CreateProcessW(engine.c_str(), line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi));
    auto plain_process = own_handle(pi.hProcess);
    auto plain_thread = own_handle(pi.hThread);
    json plain = first_record(folder.path() / L"plain.record");
    TerminateProcess(plain_process.get(), 1);
    WaitForSingleObject(plain_process.get(), INFINITE);
    EXPECT_EQ(plain["console_window"], true);

    env.set(L"NIVRO_STANDIN_RECORD", (folder.path() / L"hidden.record").wstring());
    auto started = platform::start_process(engine, {"run"}, folder.path());
    ASSERT_TRUE(std::holds_alternative<platform::ChildProcess>(started));
    auto& child = std::get<platform::ChildProcess>(started);
    json hidden = first_record(folder.path() / L"hidden.record");
    platform::kill_process(child);
    platform::wait_process(child);
    EXPECT_EQ(hidden["console_window"], false);
}

TEST(Connect, NivroInvokeWritesTheFileStartsTheEngineHiddenAndReports) {
    NIVRO_REQUIRE_DISPLAY();
    NIVRO_REQUIRE_HOST(host);
    // A folder and a process name outside the ANSI code page reach the core intact. (Wine's
    // ANSI code page follows the Unix locale, UTF-8 here, so only Windows can fail this.)
    TempFolder program(L" программа");
    fs::path engine = engine_in(program.path(), platform::widen(build::engine_image));
    const std::string tag = test_tag();
    const std::vector<std::wstring> common = {L"--service", platform::widen(host.base(tag)), L"--program-dir",
                                              program.path().wstring()};

    // Without a console, as NIVRO.exe runs. The result is all that is printed: the stray
    // kill, with nothing to kill, stays silent.
    std::vector<std::wstring> args = common;
    args.insert(args.end(), {L"connect", LR"({"route":"DE","procs":["cs2.exe","League of Legends.exe","Игра.exe"]})"});
    Finished connect = run_captured(helper(L"nivro-invoke.exe"), args, 30s, DETACHED_PROCESS);
    ASSERT_EQ(connect.exit_code, 0u) << connect.out;
    EXPECT_EQ(json::parse(connect.last_line()),
              json({{"ok", true}, {"tunnel", true}, {"route", "DE"}, {"ping", 12}, {"was", 80}}));
    EXPECT_EQ(connect.out.find('\n'), connect.out.size() - 1) << connect.out;

    // The service's answer, compact with its keys in order, and the engine's API on loopback.
    const std::string written = read_file(program.path() / L"nivro-tunnel.json");
    const std::string answered = R"({"inbounds":[],"log":{"level":"warn"},"outbounds":[{"tag":"out","type":"direct"}]})";
    json api = json::parse(written, nullptr, false);
    ASSERT_TRUE(api.is_object()) << written;
    EXPECT_EQ(api["experimental"]["clash_api"]["external_controller"].get<std::string>().rfind("127.0.0.1:", 0), 0u);
    api.erase("experimental");
    EXPECT_EQ(api.dump(), answered);

    json engine_seen = first_record(fs::path(engine.wstring() + L".record"));
    ASSERT_TRUE(engine_seen.is_object());
    EXPECT_EQ(engine_seen["argv"], json({platform::narrow(engine.wstring()), "run", "-c",
                                         platform::narrow((program.path() / L"nivro-tunnel.json").wstring())}));
    EXPECT_EQ(fs::path(platform::widen(engine_seen["cwd"].get<std::string>())), program.path());
    EXPECT_EQ(engine_seen["console_window"], false);
    // The engine outlives nivro-invoke, as it outlives a NIVRO whose window is closed.
    const DWORD engine_pid = engine_seen["pid"].get<DWORD>();
    EXPECT_FALSE(wait_gone(engine_pid, 0ms));

    auto seen = host.requests(tag);
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0]["method"], "GET");
    EXPECT_EQ(seen[0]["target"], "/api/nivro/" + tag + "/config?route=DE&procs=cs2.exe,League%20of%20Legends.exe,%D0%98%D0%B3%D1%80%D0%B0.exe");
    EXPECT_EQ(seen[1]["method"], "POST");
    EXPECT_EQ(seen[1]["target"], "/api/nivro/" + tag + "/connect");
    EXPECT_EQ(seen[1]["body"], R"({"route":"DE"})");

    // A later run's disconnect finds the engine running from the program folder.
    args = common;
    args.push_back(L"disconnect");
    Finished disconnect = run_captured(helper(L"nivro-invoke.exe"), args, 30s, DETACHED_PROCESS);
    EXPECT_EQ(disconnect.exit_code, 0u);
    EXPECT_EQ(json::parse(disconnect.last_line()), json({{"ok", true}}));
    EXPECT_TRUE(wait_gone(engine_pid, 5s));
}

TEST(Connect, AnEngineThatEndsAtOnceFailsTheConnectWithItsLastLine) {
    NIVRO_REQUIRE_HOST(host);
    TempFolder program;
    fs::path engine = engine_in(program.path(), platform::widen(build::engine_image));
    ScopedEnv env;
    env.set(L"NIVRO_STANDIN_EXIT", L"1");
    env.set(L"NIVRO_STANDIN_SAY_ERR", L"FATAL[0000] decode config: unknown field \"x\"");
    std::vector<std::wstring> args = {L"--service", platform::widen(host.base(test_tag())), L"--program-dir",
                                      program.path().wstring(), L"connect", L"{}"};
    Finished connect = run_captured(helper(L"nivro-invoke.exe"), args, 30s, DETACHED_PROCESS);
    ASSERT_EQ(connect.exit_code, 0u) << connect.out;
    EXPECT_EQ(json::parse(connect.last_line()),
              json({{"ok", false}, {"error", "tunnel_exited: FATAL[0000] decode config: unknown field \"x\""}}));
    json engine_seen = first_record(fs::path(engine.wstring() + L".record"));
    ASSERT_TRUE(engine_seen.is_object());
    EXPECT_TRUE(wait_gone(engine_seen["pid"].get<DWORD>(), 0ms));
}

// An empty program folder: the engine's absence is told as such, before anything starts,
// not as the system's file-not-found text.
TEST(Connect, MissingEngineIsToldAsMissing) {
    NIVRO_REQUIRE_HOST(host);
    TempFolder program;
    std::vector<std::wstring> args = {L"--service", platform::widen(host.base(test_tag())), L"--program-dir",
                                      program.path().wstring(), L"connect", L"{}"};
    Finished connect = run_captured(helper(L"nivro-invoke.exe"), args, 30s, DETACHED_PROCESS);
    ASSERT_EQ(connect.exit_code, 0u) << connect.out;
    json out = json::parse(connect.last_line());
    EXPECT_EQ(out["ok"], false);
    EXPECT_EQ(out["error"], "engine_missing");
    EXPECT_FALSE(fs::exists(program.path() / L"nivro-tunnel.json")) << "nothing written";
}

// The version check as Windows runs it: `sing-box.exe version` hidden, its first line read
// through the pipe; an engine too old is never started, one whose answer cannot be read is.
TEST(Connect, TheEnginesVersionDecidesBeforeItsStart) {
    NIVRO_REQUIRE_HOST(host);
    struct Case {
        const wchar_t* version;
        std::string error;  // empty: it connects
    };
    const std::vector<Case> cases = {
        {L"1.10.7", "engine_too_old: 1.10.7"}, {L"-", ""}, {L"1.13.2", ""}};
    for (const auto& c : cases) {
        SCOPED_TRACE(platform::narrow(c.version));
        TempFolder program;
        fs::path engine = engine_in(program.path(), platform::widen(build::engine_image));
        ScopedEnv env;
        env.set(L"NIVRO_STANDIN_VERSION", c.version);
        std::vector<std::wstring> common = {L"--service", platform::widen(host.base(test_tag())),
                                            L"--program-dir", program.path().wstring()};
        auto args = common;
        args.insert(args.end(), {L"connect", L"{}"});
        Finished connect = run_captured(helper(L"nivro-invoke.exe"), args, 30s, DETACHED_PROCESS);
        ASSERT_EQ(connect.exit_code, 0u) << connect.out;
        const json out = json::parse(connect.last_line());
        const fs::path record(engine.wstring() + L".record");
        auto disconnect = [&] {
            auto stop = common;
            stop.push_back(L"disconnect");
            run_captured(helper(L"nivro-invoke.exe"), stop, 30s, DETACHED_PROCESS);
        };
        if (!c.error.empty()) {
            if (out.value("ok", false)) disconnect();
            EXPECT_EQ(out, json({{"ok", false}, {"error", c.error}}));
            EXPECT_FALSE(fs::exists(record)) << "an engine too old was started";
            EXPECT_FALSE(fs::exists(program.path() / L"nivro-tunnel.json"));
            continue;
        }
        EXPECT_EQ(out["ok"], true) << out;
        json seen = first_record(record);
        ASSERT_TRUE(seen.is_object());
        EXPECT_EQ(seen["argv"][1], "run") << "the version run records nothing";
        disconnect();
        EXPECT_TRUE(wait_gone(seen["pid"].get<DWORD>(), 5s));
    }
}

}  // namespace
}  // namespace nivro::wintest
