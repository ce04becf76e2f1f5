// The window host and the tray icon, on a display.
#include <windows.h>
#include <shellapi.h>

#include <gtest/gtest.h>

#include <optional>
#include <thread>

#include "shell/bridge_router.h"
#include "shell/win32/main_window_win32.h"
#include "shell/win32/tray_icon_win32.h"
#include "support/wintest.h"

namespace nivro::wintest {
namespace {

using namespace std::chrono_literals;

// Runs the thread's message loop for a while.
void pump(std::chrono::milliseconds d) {
    // The deadline is set once, before the loop, and the queue is emptied before the time is
    // checked. Even pump(0ms) therefore handles what is already waiting.
    auto end = std::chrono::steady_clock::now() + d;
    do {
        MSG msg;
        // A null window takes messages for every window of this thread and also its windowless
        // timers. PeekMessageW does not wait, so an empty queue falls through to the time check
        // instead of blocking the test.
        while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
            TranslateMessage(&msg);
            DispatchMessageW(&msg);
        }
        Sleep(5);
    } while (std::chrono::steady_clock::now() < end);
}

// With a null module LoadIconW gives a shared system icon, which nobody has to destroy.
HICON test_icon() { return LoadIconW(nullptr, IDI_APPLICATION); }

// create gives either a window or an error text. The text becomes a test failure here and the
// caller gets null, so each test follows with ASSERT_TRUE before it uses the window.
std::unique_ptr<shell::MainWindow> make_window() {
    auto made = shell::MainWindow::create(GetModuleHandleW(nullptr), test_icon(), test_icon());
    if (auto* error = std::get_if<std::string>(&made)) {
        ADD_FAILURE() << *error;
        return nullptr;
    }
    // std::get yields a reference into the variant, and a unique_ptr cannot be copied, so the
    // window has to be moved out.
    return std::move(std::get<std::unique_ptr<shell::MainWindow>>(made));
}

TEST(MainWindow, CreatedHiddenCentredFramelessAtItsSize) {
    NIVRO_REQUIRE_DISPLAY();
    auto window = make_window();
    ASSERT_TRUE(window);
    HWND hwnd = window->hwnd();
    EXPECT_FALSE(IsWindowVisible(hwnd));
    wchar_t title[64];
    GetWindowTextW(hwnd, title, 64);
    EXPECT_STREQ(title, L"NIVRO");

    // The expected sizes are given at 96 dpi and scaled to the window's own dpi: at 144 dpi 1120
    // by 720 becomes 1680 by 1080.
    const int dpi = static_cast<int>(GetDpiForWindow(hwnd));
    RECT outer{};
    RECT client{};
    GetWindowRect(hwnd, &outer);
    GetClientRect(hwnd, &client);
    EXPECT_EQ(client.right - client.left, MulDiv(1120, dpi, 96));
    EXPECT_EQ(client.bottom - client.top, MulDiv(720, dpi, 96));
    // No frame: the client area is the whole window.
    EXPECT_EQ(outer.right - outer.left, client.right);
    EXPECT_EQ(outer.bottom - outer.top, client.bottom);

    RECT work{};
    SystemParametersInfoW(SPI_GETWORKAREA, 0, &work, 0);
    // Halving whole pixels can drop a half on either side, hence the tolerance of one pixel.
    EXPECT_NEAR((outer.left + outer.right) / 2, (work.left + work.right) / 2, 1);
    EXPECT_NEAR((outer.top + outer.bottom) / 2, (work.top + work.bottom) / 2, 1);

    EXPECT_NE(SendMessageW(hwnd, WM_GETICON, ICON_SMALL, 0), 0);
    EXPECT_NE(SendMessageW(hwnd, WM_GETICON, ICON_BIG, 0), 0);
}

TEST(MainWindow, NoSmallerThanItsMinimum) {
    NIVRO_REQUIRE_DISPLAY();
    auto window = make_window();
    ASSERT_TRUE(window);
    HWND hwnd = window->hwnd();
    window->show_and_focus();
    const int dpi = static_cast<int>(GetDpiForWindow(hwnd));
    // The structure starts zeroed and the message is sent directly, so the minimum read below is
    // what the window's procedure filled in. At 120 dpi 1000 by 660 becomes 1250 by 825.
    MINMAXINFO info{};
    SendMessageW(hwnd, WM_GETMINMAXINFO, 0, reinterpret_cast<LPARAM>(&info));
    EXPECT_EQ(info.ptMinTrackSize.x, MulDiv(1000, dpi, 96));
    EXPECT_EQ(info.ptMinTrackSize.y, MulDiv(660, dpi, 96));
    // Larger is fine, with no maximum of its own.
    SetWindowPos(hwnd, nullptr, 0, 0, 1500, 900, SWP_NOMOVE | SWP_NOZORDER);
    pump(50ms);
    RECT r{};
    GetWindowRect(hwnd, &r);
    EXPECT_EQ(r.right - r.left, 1500);
    EXPECT_EQ(r.bottom - r.top, 900);
}

TEST(MainWindow, CloseHidesAndShowRestoresAndFocuses) {
    NIVRO_REQUIRE_DISPLAY();
    auto window = make_window();
    ASSERT_TRUE(window);
    HWND hwnd = window->hwnd();
    window->show_and_focus();
    pump(50ms);
    EXPECT_TRUE(IsWindowVisible(hwnd));

    // The system's close request and the page's close button take the same path.
    SendMessageW(hwnd, WM_CLOSE, 0, 0);
    // The default handling of WM_CLOSE destroys a window. The handle must still be valid here,
    // since the same window is shown again below.
    EXPECT_TRUE(IsWindow(hwnd));
    EXPECT_FALSE(IsWindowVisible(hwnd));
    window->show_main_window();
    pump(50ms);
    EXPECT_TRUE(IsWindowVisible(hwnd));
    window->request_close();
    pump(50ms);
    EXPECT_TRUE(IsWindow(hwnd));
    EXPECT_FALSE(IsWindowVisible(hwnd));

    window->show_main_window();
    window->minimize();
    pump(50ms);
    EXPECT_TRUE(IsIconic(hwnd));
    window->show_main_window();
    pump(100ms);
    // A minimized window still counts as visible to IsWindowVisible, so only this check together
    // with IsIconic shows that it was really restored.
    EXPECT_TRUE(IsWindowVisible(hwnd));
    EXPECT_FALSE(IsIconic(hwnd));
    EXPECT_EQ(GetForegroundWindow(), hwnd);
}

TEST(MainWindow, RunsTheProgramsOwnMessages) {
    NIVRO_REQUIRE_DISPLAY();
    auto window = make_window();
    ASSERT_TRUE(window);
    int seen = 0;
    // Only the first of the two posted numbers has a handler. A count of exactly 1 shows that
    // handlers are looked up by message number and that the other message passes without effect.
    window->on_app_message(WM_APP + 20, [&] { ++seen; });
    PostMessageW(window->hwnd(), WM_APP + 20, 0, 0);
    PostMessageW(window->hwnd(), WM_APP + 21, 0, 0);
    pump(50ms);
    EXPECT_EQ(seen, 1);
}

// A page view that records what the window asks of it.
struct RecordingView : shell::PageView {
    struct Seen {
        void* parent = nullptr;
        std::vector<RECT> bounds;
        int focused = 0;
        std::vector<bool> visibility;
    };
    // The record lives outside the view because set_content takes the view over, and a refused one
    // is gone by the time the test looks. With attaches false, the parent is still noted before
    // the refusal.
    explicit RecordingView(Seen& seen, bool attaches = true) : seen_(seen), attaches_(attaches) {}
    bool attach(void* parent) override {
        seen_.parent = parent;
        return attaches_;
    }
    void set_bounds(int x, int y, int width, int height) override {
        // Position and size are stored as edges. At 96 dpi a 1300 by 850 window should give (6, 6,
        // 1288, 838), kept as left 6, top 6, right 1294, bottom 844.
        seen_.bounds.push_back(RECT{x, y, x + width, y + height});
    }
    void focus() override { ++seen_.focused; }
    void visibility_changed(bool visible) override {
        // Repeats of the same state are folded together, so the test compares changes and not the
        // number of calls: true, true, false is kept as true, false.
        if (seen_.visibility.empty() || seen_.visibility.back() != visible) seen_.visibility.push_back(visible);
    }
    Seen& seen_;
    bool attaches_;
};

// The view fills the window but for the thin strip at its edges where the window itself
// is grabbed to resize it (6 px at 96 dpi); a maximized window has no such strip.
TEST(MainWindow, ThePageViewFillsTheWindowAndFollowsItsSizeFocusAndVisibility) {
    NIVRO_REQUIRE_DISPLAY();
    auto window = make_window();
    ASSERT_TRUE(window);
    HWND hwnd = window->hwnd();
    RecordingView::Seen refused;
    EXPECT_FALSE(window->set_content(nullptr));
    EXPECT_FALSE(window->set_content(std::make_unique<RecordingView>(refused, false)));
    // The parent is handed over in attach itself, so even the refused view has seen it; what it
    // must not get is bounds.
    EXPECT_EQ(refused.parent, hwnd);
    EXPECT_TRUE(refused.bounds.empty()) << "a view that did not attach is not used";

    RecordingView::Seen seen;
    ASSERT_TRUE(window->set_content(std::make_unique<RecordingView>(seen)));
    EXPECT_EQ(seen.parent, hwnd);
    const int edge = MulDiv(6, static_cast<int>(GetDpiForWindow(hwnd)), 96);
    // Only the latest bounds are checked, because one resize may report several. The ASSERT leaves
    // just this lambda, which is enough to keep back() off an empty list.
    auto expect_inside = [&](int width, int height) {
        ASSERT_FALSE(seen.bounds.empty());
        const RECT& b = seen.bounds.back();
        EXPECT_EQ(b.left, edge);
        EXPECT_EQ(b.top, edge);
        EXPECT_EQ(b.right, width - edge);
        EXPECT_EQ(b.bottom, height - edge);
    };
    RECT client{};
    GetClientRect(hwnd, &client);
    // No resize has happened yet, so these bounds must have come from set_content itself.
    expect_inside(client.right, client.bottom);

    window->show_and_focus();
    SetWindowPos(hwnd, nullptr, 0, 0, 1300, 850, SWP_NOMOVE | SWP_NOZORDER);
    pump(50ms);
    expect_inside(1300, 850);
    EXPECT_GE(seen.focused, 1) << "the window's focus goes on to the page";

    // Out of sight in the tray or the taskbar, and back.
    seen.visibility.clear();
    window->hide();
    // Each step is pumped before the next, so that every change reaches the view on its own and
    // the list below reads hide, show, minimize, show.
    pump(50ms);
    window->show_main_window();
    pump(50ms);
    window->minimize();
    pump(50ms);
    window->show_main_window();
    pump(50ms);
    EXPECT_EQ(seen.visibility, (std::vector<bool>{false, true, false, true}));
}

TEST(MainWindow, ThePagesBridgeDrivesTheWindowAndAnswersOnItsThread) {
    NIVRO_REQUIRE_DISPLAY();
    auto window = make_window();
    ASSERT_TRUE(window);
    HWND hwnd = window->hwnd();
    CommandBodies bodies;
    std::thread::id body_thread;
    // Written on the worker's thread and read by the test only after the answer has come back
    // through the window's messages.
    bodies.get_routes = [&] {
        body_thread = std::this_thread::get_id();
        return nlohmann::json::array({{{"id", "SE"}}});
    };
    // The router needs the worker to be built, yet is declared before it. Locals are destroyed in
    // reverse order, so this way the worker goes first, while the router still exists.
    std::optional<shell::BridgeRouter> router;
    shell::CommandWorker worker;
    // The last argument is the way back to the window's thread: a task given to it runs when that
    // thread handles its messages, which here means inside pump.
    router.emplace(*window, bodies, worker, [&](std::function<void()> task) { window->post(std::move(task)); });

    std::vector<std::string> answers;
    std::thread::id answer_thread;
    auto send = [&](const char* text) {
        shell::BridgeCall call;
        call.text = text;
        call.resolve = [&](const std::string& v) {
            answers.push_back(v);
            answer_thread = std::this_thread::get_id();
        };
        call.reject = [&](const std::string& v) { answers.push_back("rejected: " + v); };
        router->handle(std::move(call));
    };

    send(R"({"op":"show"})");
    pump(50ms);
    EXPECT_TRUE(IsWindowVisible(hwnd));
    send(R"({"op":"minimize"})");
    pump(50ms);
    EXPECT_TRUE(IsIconic(hwnd));
    send(R"({"op":"restore"})");
    pump(50ms);
    EXPECT_FALSE(IsIconic(hwnd));
    send(R"({"op":"close"})");
    pump(50ms);
    EXPECT_TRUE(IsWindow(hwnd));
    EXPECT_FALSE(IsWindowVisible(hwnd)) << "the page's close button hides, as the system's close does";
    // Nothing is pumped between this call and the check, so the refusal has to come from within
    // handle. The four "null" answers before it belong to show, minimize, restore and close.
    send(R"({"op":"maximize"})");
    EXPECT_EQ(answers, (std::vector<std::string>{"null", "null", "null", "null",
                                                 "rejected: window operation not allowed: maximize"}));

    answers.clear();
    send(R"({"cmd":"get_routes"})");
    EXPECT_TRUE(answers.empty()) << "a command is answered through the window's messages";
    // The worker takes its own time, so this waits in steps of 10 ms, up to about two seconds, and
    // stops at the first answer.
    for (int i = 0; i < 200 && answers.empty(); ++i) pump(10ms);
    EXPECT_EQ(answers, std::vector<std::string>{R"([{"id":"SE"}])"});
    EXPECT_NE(body_thread, std::this_thread::get_id());
    EXPECT_EQ(answer_thread, std::this_thread::get_id());
}

// The tray's callbacks hold a reference to this, so a test declares it before the tray and it
// outlives the icon.
struct Counts {
    int open = 0;
    int quit = 0;
};

std::unique_ptr<shell::TrayIcon> make_tray(Counts& counts, shell::TrayRetry retry = {}) {
    auto made = shell::TrayIcon::create(GetModuleHandleW(nullptr), test_icon(),
                                        {[&counts] { ++counts.open; }, [&counts] { ++counts.quit; }, {}},
                                        std::move(retry));
    if (auto* error = std::get_if<std::string>(&made)) {
        ADD_FAILURE() << *error;
        return nullptr;
    }
    return std::move(std::get<std::unique_ptr<shell::TrayIcon>>(made));
}

TEST(TrayIcon, OnlyALeftButtonReleaseOpens) {
    NIVRO_REQUIRE_DISPLAY();
    Counts counts;
    auto tray = make_tray(counts);
    ASSERT_TRUE(tray);
    // The taskbar reports mouse events with the icon's number in wParam, here 1, and the mouse
    // message in lParam. Sending that pair directly imitates a click without moving the pointer.
    for (UINT event : {WM_MOUSEMOVE, WM_LBUTTONDOWN, WM_LBUTTONDBLCLK, WM_RBUTTONDOWN, WM_MBUTTONDOWN, WM_MBUTTONUP}) {
        SendMessageW(tray->hwnd(), shell::tray_callback_message, 1, event);
    }
    EXPECT_EQ(counts.open, 0);
    SendMessageW(tray->hwnd(), shell::tray_callback_message, 1, WM_LBUTTONUP);
    EXPECT_EQ(counts.open, 1);
    // A double click opens through its releases.
    SendMessageW(tray->hwnd(), shell::tray_callback_message, 1, WM_LBUTTONDOWN);
    SendMessageW(tray->hwnd(), shell::tray_callback_message, 1, WM_LBUTTONUP);
    SendMessageW(tray->hwnd(), shell::tray_callback_message, 1, WM_LBUTTONDBLCLK);
    SendMessageW(tray->hwnd(), shell::tray_callback_message, 1, WM_LBUTTONUP);
    // One from the single release above and two from the releases of the double click;
    // WM_LBUTTONDBLCLK itself adds nothing.
    EXPECT_EQ(counts.open, 3);
    EXPECT_EQ(counts.quit, 0);
}

// What the menu showed, read from inside its own loop.
std::vector<std::wstring> shown_items;

// Runs from a timer while the menu is open, since the menu's own loop dispatches timer messages. A
// timer repeats until it is killed, so that comes first.
void CALLBACK read_menu(HWND, UINT, UINT_PTR timer, DWORD) {
    KillTimer(nullptr, timer);
    EnumThreadWindows(
        GetCurrentThreadId(),
        [](HWND hwnd, LPARAM) -> BOOL {
            wchar_t cls[16];
            GetClassNameW(hwnd, cls, 16);
            // "#32768" is the system's window class for menus. Returning TRUE goes on to the
            // thread's next window, and FALSE further down ends the search at the first visible
            // menu.
            if (std::wstring(cls) != L"#32768" || !IsWindowVisible(hwnd)) return TRUE;
            HMENU menu = reinterpret_cast<HMENU>(SendMessageW(hwnd, MN_GETHMENU, 0, 0));
            for (int i = 0; menu && i < GetMenuItemCount(menu); ++i) {
                wchar_t text[64];
                GetMenuStringW(menu, static_cast<UINT>(i), text, 64, MF_BYPOSITION);
                shown_items.push_back(text);
            }
            return FALSE;
        },
        0);
    // Called even when no menu was found. Without it the menu would stay open and the SendMessageW
    // that opened it would not return.
    EndMenu();
}

TEST(TrayIcon, RightButtonOpensTheTwoItemMenu) {
    NIVRO_REQUIRE_DISPLAY();
    Counts counts;
    auto tray = make_tray(counts);
    ASSERT_TRUE(tray);
    shown_items.clear();
    // The timer must be set before the click, because the click does not return until the menu
    // closes. The callback has no argument for the test's data, which is why the items go through
    // a global that is cleared first.
    SetTimer(nullptr, 0, 300, read_menu);
    SendMessageW(tray->hwnd(), shell::tray_callback_message, 1, WM_RBUTTONUP);
    EXPECT_EQ(shown_items, (std::vector<std::wstring>{L"Открыть NIVRO", L"Выход"}));
    EXPECT_EQ(counts.open, 0) << "the right button does not show the window";

    // The items' commands, as the menu delivers them.
    SendMessageW(tray->hwnd(), WM_COMMAND, shell::tray_open_command, 0);
    EXPECT_EQ(counts.open, 1);
    SendMessageW(tray->hwnd(), WM_COMMAND, shell::tray_quit_command, 0);
    EXPECT_EQ(counts.quit, 1);
}

TEST(TrayIcon, ComesBackWhenTheTaskbarRestarts) {
    NIVRO_REQUIRE_DISPLAY();
    Counts counts;
    auto tray = make_tray(counts);
    ASSERT_TRUE(tray);
    NOTIFYICONDATAW data{};
    data.cbSize = sizeof(data);
    // The taskbar knows an icon by its window and number together. Filling in the tray's own pair
    // lets the test ask about, and remove, the very icon the tray added.
    data.hWnd = tray->hwnd();
    data.uID = 1;
    data.uFlags = NIF_TIP;
    lstrcpynW(data.szTip, L"NIVRO", ARRAYSIZE(data.szTip));
    // The icon is there: it can be changed.
    EXPECT_TRUE(Shell_NotifyIconW(NIM_MODIFY, &data));
    // A restarted taskbar has lost it.
    EXPECT_TRUE(Shell_NotifyIconW(NIM_DELETE, &data));
    // Modifying an icon that is not there fails. This proves it is gone, so the success at the end
    // can only come from the tray adding it again.
    EXPECT_FALSE(Shell_NotifyIconW(NIM_MODIFY, &data));
    // A registered message has the same number for everyone who registers that text, so this
    // matches what a restarted taskbar broadcasts.
    SendMessageW(tray->hwnd(), RegisterWindowMessageW(L"TaskbarCreated"), 0, 0);
    EXPECT_TRUE(Shell_NotifyIconW(NIM_MODIFY, &data));
}

// At login the taskbar may refuse the icon for a while: start-up goes on, and the icon
// comes once the taskbar takes it, on its next try or when the taskbar announces itself.
TEST(TrayIcon, RefusedAtStartItIsAddedOnceTheTaskbarTakesIt) {
    NIVRO_REQUIRE_DISPLAY();
    NOTIFYICONDATAW probe{};
    probe.cbSize = sizeof(probe);
    probe.uID = 1;
    probe.uFlags = NIF_TIP;
    lstrcpynW(probe.szTip, L"NIVRO", ARRAYSIZE(probe.szTip));
    auto refusing = [](int refusals, int& tries) {
        return [refusals, &tries](NOTIFYICONDATAW& data) {
            return ++tries > refusals && Shell_NotifyIconW(NIM_ADD, &data) != FALSE;
        };
    };

    // Tried again on a timer.
    Counts counts;
    int tries = 0;
    auto tray = make_tray(counts, {50, 100, refusing(3, tries)});
    ASSERT_TRUE(tray) << "a refused icon does not stop start-up";
    EXPECT_FALSE(tray->shown());
    // Timed tries need the message loop, so nothing happens until this. It runs well past the
    // fourth try, so a timer left going would push the count above 4.
    pump(1000ms);
    EXPECT_TRUE(tray->shown());
    EXPECT_EQ(tries, 4) << "no more tries once it is there";
    probe.hWnd = tray->hwnd();
    EXPECT_TRUE(Shell_NotifyIconW(NIM_MODIFY, &probe));
    tray.reset();

    // The taskbar's arrival brings it at once, long before the next timed try.
    int late_tries = 0;
    auto late = make_tray(counts, {60000, 5, refusing(1, late_tries)});
    ASSERT_TRUE(late);
    EXPECT_FALSE(late->shown());
    // Sent, not posted, and nothing is pumped afterwards: the icon must be added while this
    // message is handled, which uses the second call, the first one accepted.
    SendMessageW(late->hwnd(), RegisterWindowMessageW(L"TaskbarCreated"), 0, 0);
    EXPECT_TRUE(late->shown());
    probe.hWnd = late->hwnd();
    EXPECT_TRUE(Shell_NotifyIconW(NIM_MODIFY, &probe));
}

}  // namespace
}  // namespace nivro::wintest
