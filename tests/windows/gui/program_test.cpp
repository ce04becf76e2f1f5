// NIVRO.exe as a whole: shown at start or kept in the tray, one instance per user, and
// ending from the tray's quit item with the engine stopped.
#include <gtest/gtest.h>

#include <fstream>

#include "build_config.h"
#include "platform/handle_win32.h"
#include "shell/win32/main_window_win32.h"
#include "shell/win32/tray_icon_win32.h"
#include "support/wintest.h"

namespace nivro::wintest {
namespace {

using namespace std::chrono_literals;
using platform::own_handle;
using platform::UniqueHandle;

class Program : public ::testing::Test {
protected:
    void SetUp() override {
        NIVRO_REQUIRE_DISPLAY();
        env.set(L"APPDATA", appdata.path().wstring());
        env.set(L"NIVRO_TEST_INSTANCE_ID", L"wintest" + std::to_wstring(GetCurrentProcessId()));
        env.set(L"NIVRO_TEST_PROGRAM_DIR", program.path().wstring());
        env.set(L"NIVRO_TEST_ENGINE_IMAGE", engine_image);
        // Wine has no WebView2 runtime: the window, tray and hand-over are tested without
        // the page (the page view has tests of its own).
        env.set(L"NIVRO_TEST_WITHOUT_PAGE", L"1");
    }
    void TearDown() override {
        if (process) {
            TerminateProcess(process.get(), 1);
            WaitForSingleObject(process.get(), INFINITE);
        }
    }

    // Starts NIVRO.exe with arguments it should ignore.
    DWORD start() {
        std::wstring line = L"\"" + helper(L"NIVRO.exe").wstring() + L"\" --ignored \"and this\"";
        STARTUPINFOW si{};
        si.cb = sizeof(si);
        PROCESS_INFORMATION pi{};
        EXPECT_TRUE(CreateProcessW(helper(L"NIVRO.exe").c_str(), line.data(), nullptr, nullptr, FALSE, 0, nullptr,
                                   nullptr, &si, &pi));
        process = own_handle(pi.hProcess);
        own_handle(pi.hThread);
        return pi.dwProcessId;
    }

    // An engine of the program folder running on its own, as one left behind is; empty when
    // it did not start and record itself.
    UniqueHandle start_engine() {
        fs::copy_file(helper(L"nivro-wintest-engine.exe"), program.path() / engine_image);
        std::wstring line = L"\"" + (program.path() / engine_image).wstring() + L"\" run";
        STARTUPINFOW si{};
        si.cb = sizeof(si);
        PROCESS_INFORMATION pi{};
        if (!CreateProcessW((program.path() / engine_image).c_str(), line.data(), nullptr, nullptr, FALSE,
                            CREATE_NO_WINDOW, nullptr, nullptr, &si, &pi))
            return {};
        UniqueHandle engine = own_handle(pi.hProcess);
        own_handle(pi.hThread);
        if (!wait_for_file(fs::path((program.path() / engine_image).wstring() + L".record"), 10s)) return {};
        return engine;
    }

    TempFolder appdata;
    TempFolder program;
    ScopedEnv env;
    std::wstring engine_image = L"nivro-engine-" + std::to_wstring(GetCurrentProcessId()) + L".exe";
    UniqueHandle process;
};

TEST_F(Program, ShownAtStartHandsOverAndQuitsFromTheTray) {
    const DWORD pid = start();
    HWND window = nullptr;
    ASSERT_TRUE(eventually([&] { return (window = window_of(pid, shell::main_window_class)) && IsWindowVisible(window); }));
    HWND tray = window_of(pid, shell::tray_window_class);
    ASSERT_TRUE(tray);

    // Closing hides; the program and its tray stay.
    PostMessageW(window, WM_CLOSE, 0, 0);
    ASSERT_TRUE(eventually([&] { return !IsWindowVisible(window); }));
    EXPECT_EQ(WaitForSingleObject(process.get(), 200), static_cast<DWORD>(WAIT_TIMEOUT));

    // A second start ends with 0 and brings the first one's window back.
    Finished second = run_captured(helper(L"NIVRO.exe"), {L"--whatever"}, 15s);
    EXPECT_EQ(second.exit_code, 0u);
    EXPECT_FALSE(second.timed_out);
    EXPECT_TRUE(eventually([&] { return IsWindowVisible(window) != FALSE; }, 5s));

    // An engine left running: the quit's stop ends it (it runs from the program folder).
    UniqueHandle stray = start_engine();
    ASSERT_TRUE(stray);

    PostMessageW(tray, WM_COMMAND, shell::tray_quit_command, 0);
    ASSERT_EQ(WaitForSingleObject(process.get(), 15000), WAIT_OBJECT_0);
    DWORD code = 99;
    GetExitCodeProcess(process.get(), &code);
    EXPECT_EQ(code, 0u);
    process.reset();
    EXPECT_EQ(WaitForSingleObject(stray.get(), 5000), WAIT_OBJECT_0) << "the engine outlived the quit";
}

// The end of the session is a quit: by the time WM_ENDSESSION has returned (after which the
// system may end the process) the engine is gone, and NIVRO then ends with 0.
TEST_F(Program, TheEndOfTheSessionIsAQuitThatStopsTheEngineFirst) {
    const DWORD pid = start();
    HWND window = nullptr;
    ASSERT_TRUE(eventually([&] { return (window = window_of(pid, shell::main_window_class)) && IsWindowVisible(window); }));
    UniqueHandle engine = start_engine();
    ASSERT_TRUE(engine);

    DWORD_PTR answer = 0;
    ASSERT_TRUE(SendMessageTimeoutW(window, WM_QUERYENDSESSION, 0, ENDSESSION_LOGOFF, SMTO_NORMAL, 5000, &answer));
    EXPECT_EQ(answer, static_cast<DWORD_PTR>(TRUE)) << "the session's end was held up";
    EXPECT_EQ(WaitForSingleObject(engine.get(), 0), static_cast<DWORD>(WAIT_TIMEOUT))
        << "the session may yet go on: nothing ends before it does";
    ASSERT_TRUE(SendMessageTimeoutW(window, WM_ENDSESSION, TRUE, ENDSESSION_LOGOFF, SMTO_NORMAL, 20000, &answer));
    EXPECT_EQ(WaitForSingleObject(engine.get(), 0), WAIT_OBJECT_0) << "the engine outlived the session's end";
    ASSERT_EQ(WaitForSingleObject(process.get(), 15000), WAIT_OBJECT_0);
    DWORD code = 99;
    GetExitCodeProcess(process.get(), &code);
    EXPECT_EQ(code, 0u);
    process.reset();
}

TEST_F(Program, StartMinimizedShowsOnlyTheTrayUntilALeftClick) {
    // A flag of any content, put there by hand.
    fs::create_directories(appdata.path() / build::app_id);
    std::ofstream(appdata.path() / build::app_id / "start_minimized") << "anything";

    const DWORD pid = start();
    HWND tray = nullptr;
    ASSERT_TRUE(eventually([&] { return (tray = window_of(pid, shell::tray_window_class)) != nullptr; }));
    HWND window = window_of(pid, shell::main_window_class);
    ASSERT_TRUE(window);
    Sleep(300);
    EXPECT_FALSE(IsWindowVisible(window));

    PostMessageW(tray, shell::tray_callback_message, 1, WM_LBUTTONUP);
    EXPECT_TRUE(eventually([&] { return IsWindowVisible(window) != FALSE; }, 5s));

    PostMessageW(tray, WM_COMMAND, shell::tray_quit_command, 0);
    ASSERT_EQ(WaitForSingleObject(process.get(), 15000), WAIT_OBJECT_0);
    process.reset();
}

// A second start while the first is still setting up (a slow shell at login) is taken at
// once and ends with 0; the first shows its window once it can, even when it was to start
// in the tray.
TEST_F(Program, ASecondStartDuringASlowSetupIsKeptAndShowsTheWindow) {
    fs::create_directories(appdata.path() / build::app_id);
    std::ofstream(appdata.path() / build::app_id / "start_minimized") << "1";
    env.set(L"NIVRO_TEST_SETUP_DELAY_MS", L"8000");
    const DWORD pid = start();
    HWND window = nullptr;
    ASSERT_TRUE(eventually([&] { return (window = window_of(pid, shell::main_window_class)) != nullptr; }));
    EXPECT_EQ(window_of(pid, shell::tray_window_class), nullptr) << "the setup was not delayed";

    Finished second = run_captured(helper(L"NIVRO.exe"), {}, 30s);
    EXPECT_FALSE(second.timed_out);
    EXPECT_EQ(second.exit_code, 0u) << second.out;
    EXPECT_EQ(window_of(pid, shell::tray_window_class), nullptr) << "the hand-over came after the setup";
    EXPECT_TRUE(eventually([&] { return IsWindowVisible(window) != FALSE; }, 20s));
    HWND tray = window_of(pid, shell::tray_window_class);
    ASSERT_TRUE(tray);
    PostMessageW(tray, WM_COMMAND, shell::tray_quit_command, 0);
    ASSERT_EQ(WaitForSingleObject(process.get(), 15000), WAIT_OBJECT_0);
    process.reset();
}

}  // namespace
}  // namespace nivro::wintest
