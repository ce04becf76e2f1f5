// NIVRO on Windows: one instance per user, the frameless window with the page in WebView2,
// and the tray icon. The page's bridge messages go through the same router as on Linux.
#include <windows.h>
#include <objbase.h>
#include <shellapi.h>
#include <shlobj.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <cstdint>
#include <cwchar>
#include <filesystem>
#include <memory>
#include <mutex>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "build_config.h"
#include "core/app_state.h"
#include "core/connect.h"
#include "core/core_commands.h"
#include "core/engine_readings.h"
#include "core/figures_monitor.h"
#include "core/settings_store.h"
#include "core/supervisor.h"
#include "platform/handle_win32.h"
#include "platform/running_processes.h"
#include "platform/single_instance.h"
#include "platform/text_win32.h"
#include "shell/bridge_router.h"
#include "shell/command_worker.h"
#include "shell/desktop_services.h"
#include "shell/engine_end.h"
#include "shell/game_watch.h"
#include "shell/page_response.h"
#include "shell/quit_sequence.h"
#include "shell/webview_failure.h"
#include "shell/win32/main_window_win32.h"
#include "shell/win32/page_view_win32.h"
#include "shell/win32/tray_icon_win32.h"
#include "shell/win32/tunnel_service_pipe_win32.h"
#include "tunnel_service/line_protocol.h"
#include "shell/win32/webview2_failure_win32.h"

namespace {

using nivro::platform::narrow;

constexpr int startup_failure = 101;
// Messages of the program's own to the window's thread.
constexpr UINT show_message = WM_APP + 10;
constexpr UINT quit_done_message = WM_APP + 11;
// The main window's timer that looks whether it is shown, for the figures.
constexpr UINT_PTR visibility_timer = 1;
// The program icon's resource identifier (nivro.rc).
constexpr int icon_resource = 1;

int fail(const std::string& text) {
    std::fprintf(stderr, "error while running %s: %s\n", nivro::build::product_name, text.c_str());
    return startup_failure;
}

nivro::platform::Handover this_start() {
    nivro::platform::Handover mine;
    int count = 0;
    if (wchar_t** args = CommandLineToArgvW(GetCommandLineW(), &count)) {
        for (int i = 0; i < count; ++i) mine.args.push_back(narrow(args[i]));
        LocalFree(args);
    }
    wchar_t cwd[MAX_PATH];
    DWORD n = GetCurrentDirectoryW(MAX_PATH, cwd);
    if (n > 0 && n < MAX_PATH) mine.cwd = narrow(std::wstring_view(cwd, n));
    return mine;
}

HICON load_icon(HINSTANCE instance, int metric_x, int metric_y) {
    // Shared icons come from the module's resources and need no destroying.
    return static_cast<HICON>(LoadImageW(instance, MAKEINTRESOURCEW(icon_resource), IMAGE_ICON,
                                         GetSystemMetrics(metric_x), GetSystemMetrics(metric_y), LR_SHARED));
}

// The folder of NIVRO.exe itself (not the program folder a test build may be given).
std::filesystem::path executable_dir() {
    std::wstring path(MAX_PATH, L'\0');
    for (;;) {
        DWORD n = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
        if (n == 0) return L".";
        if (n < path.size()) {
            path.resize(n);
            return std::filesystem::path(path).parent_path();
        }
        path.resize(path.size() * 2);
    }
}

// The web view's data (local storage among it) lives per user, never in the program folder.
std::filesystem::path webview_data_dir() {
    std::filesystem::path base;
    if (auto v = nivro::platform::environment_value(L"LOCALAPPDATA"); v && !v->empty()) {
        base = *v;
    } else {
        PWSTR known = nullptr;
        if (SUCCEEDED(SHGetKnownFolderPath(FOLDERID_LocalAppData, 0, nullptr, &known))) base = known;
        CoTaskMemFree(known);
    }
    return base / nivro::platform::widen(nivro::build::app_id) / L"WebView2";
}

bool test_switch(const wchar_t* name) {
#ifdef NIVRO_TEST_AUTOMATION
    auto v = nivro::platform::environment_value(name);
    return v && *v == L"1";
#else
    (void)name;
    return false;
#endif
}

// An outside link goes to the system's handler for its scheme.
void open_outside(const std::wstring& uri) {
#ifdef NIVRO_TEST_AUTOMATION
    // Test builds: recorded instead of opened.
    if (auto file = nivro::platform::environment_value(L"NIVRO_TEST_OPENED_URLS")) {
        if (FILE* f = _wfopen(file->c_str(), L"ab")) {
            std::fprintf(f, "%s\n", nivro::platform::narrow(uri).c_str());
            std::fclose(f);
        }
        return;
    }
#endif
    ShellExecuteW(nullptr, L"open", uri.c_str(), nullptr, nullptr, SW_SHOWNORMAL);
}

// A later start may come while this one is still setting up: it is taken at once and its
// "show" kept until the window can take it.
class EarlyHandovers {
public:
    void arrived() {
        std::lock_guard lock(mutex_);
        if (window_) {
            PostMessageW(window_, show_message, 0, 0);
        } else {
            wanted_ = true;
        }
    }
    void window_ready(HWND window) {
        std::lock_guard lock(mutex_);
        window_ = window;
        if (wanted_) PostMessageW(window_, show_message, 0, 0);
    }

private:
    std::mutex mutex_;
    HWND window_ = nullptr;
    bool wanted_ = false;
};

struct PageFailure {
    nivro::shell::WebViewFailure failure;
    std::uint32_t code;
};

// Says why there is no window, where a user sees it and on the error stream.
int report(const PageFailure& failure) {
    const auto text = nivro::shell::page_failure_text(failure.failure, failure.code, webview_data_dir());
    if (!test_switch(L"NIVRO_TEST_NO_MESSAGE_BOX")) {
        MessageBoxW(nullptr, nivro::platform::widen(text.message).c_str(), L"NIVRO",
                    MB_OK | MB_ICONERROR | MB_SETFOREGROUND);
    }
    return fail(text.error);
}

#ifdef NIVRO_TEST_AUTOMATION
// Test builds: each balloon as it was handed to the system, one JSON line.
void record_balloon(const NOTIFYICONDATAW& data) {
    auto file = nivro::platform::environment_value(L"NIVRO_TEST_BALLOON_RECORD");
    if (!file) return;
    const nlohmann::json line{{"title", narrow(data.szInfoTitle)},
                              {"body", narrow(data.szInfo)},
                              {"flags", data.dwInfoFlags}};
    if (FILE* f = _wfopen(file->c_str(), L"ab")) {
        std::fprintf(f, "%s\n", line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace).c_str());
        std::fclose(f);
    }
}
#endif

// The game watch's scan; test builds record each one when asked, so that a test knows when
// the watch has looked.
nivro::shell::GameWatch::Scan game_scan() {
#ifdef NIVRO_TEST_AUTOMATION
    if (auto file = nivro::platform::environment_value(L"NIVRO_TEST_GAME_SCANS")) {
        return [file = *file](const std::vector<std::string>& images) {
            auto running = nivro::platform::running_images(images);
            const nlohmann::json line{{"images", images}, {"running", running ? nlohmann::json(*running) : nullptr}};
            if (FILE* f = _wfopen(file.c_str(), L"ab")) {
                std::fprintf(f, "%s\n", line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace).c_str());
                std::fclose(f);
            }
            return running;
        };
    }
#endif
    return {};
}

// What the page may ask of the desktop: a notification is the tray icon's balloon, and the
// watch for games runs on whether or not the window is shown.
class WindowsDesktop : public nivro::shell::DesktopServices {
public:
    WindowsDesktop(const std::unique_ptr<nivro::shell::TrayIcon>& tray, nivro::shell::GameWatch& games,
                   const bool& quitting)
        : tray_(tray), games_(games), quitting_(quitting) {}

    void notify(const std::string& title, const std::string& body) override {
        if (quitting_ || !tray_) return;
        auto handed = tray_->show_balloon(nivro::platform::widen(title), nivro::platform::widen(body));
#ifdef NIVRO_TEST_AUTOMATION
        if (handed) record_balloon(*handed);
#else
        (void)handed;
#endif
    }

    void watch_games(std::vector<std::string> images, bool on) override {
        games_.watch(std::move(images), on && !quitting_);
    }

private:
    const std::unique_ptr<nivro::shell::TrayIcon>& tray_;
    nivro::shell::GameWatch& games_;
    const bool& quitting_;
};

// How the tray icon is added and tried again; test builds may have the taskbar refuse it.
nivro::shell::TrayRetry tray_retry() {
    nivro::shell::TrayRetry retry;
#ifdef NIVRO_TEST_AUTOMATION
    if (auto v = nivro::platform::environment_value(L"NIVRO_TEST_TRAY_REFUSALS")) {
        // The first N tries refused; -1: all of them.
        const long refusals = std::wcstol(v->c_str(), nullptr, 10);
        retry.add = [refusals, tries = 0L](NOTIFYICONDATAW& data) mutable {
            if (refusals < 0 || tries++ < refusals) return false;
            return Shell_NotifyIconW(NIM_ADD, &data) != FALSE;
        };
    }
#endif
    return retry;
}

#ifdef NIVRO_TEST_AUTOMATION
// Test builds only: loopback services, stand-in engines, and an instance of their own.
void apply_test_overrides(nivro::CoreConfig& config, std::string& instance_name) {
    using nivro::platform::environment_value;
    if (auto v = environment_value(L"NIVRO_TEST_SERVICE_URL")) config.service.base_url = narrow(*v);
    if (auto v = environment_value(L"NIVRO_TEST_PROGRAM_DIR")) config.program_dir = *v;
    if (auto v = environment_value(L"NIVRO_TEST_ENGINE_IMAGE")) config.engine_image = narrow(*v);
    if (auto v = environment_value(L"NIVRO_TEST_INSTANCE_ID")) {
        instance_name += '.';
        instance_name += narrow(*v);
    }
}
#endif

// Where the tunnel service's events go once there is a page to tell; they arrive on the
// link's own thread, before the window exists or after it is gone as well.
class ServiceEvents {
public:
    using Handler = std::function<void(const std::string&, const nlohmann::json&)>;
    void set(Handler handler) {
        std::lock_guard guard(lock_);
        handler_ = std::move(handler);
    }
    void tell(const std::string& event, const nlohmann::json& data) {
        std::lock_guard guard(lock_);
        if (handler_) handler_(event, data);
    }

private:
    std::mutex lock_;
    Handler handler_;
};

// The installed tunnel service, which runs the engine with the rights a tunnel needs. Test
// builds use only the service a test names, so no test reaches an installed one by chance.
// `events`: none for a link that only asks (the figures' own, so that a delay test in flight
// never holds back a command's request on the other).
std::shared_ptr<nivro::TunnelServiceLink> tunnel_service_link(const std::shared_ptr<ServiceEvents>& events) {
    std::wstring pipe = nivro::tunnel_service::pipe_name;
    std::wstring service = L"NIVROTunnel";
#ifdef NIVRO_TEST_AUTOMATION
    auto test_pipe = nivro::platform::environment_value(L"NIVRO_TEST_TUNNEL_PIPE");
    if (!test_pipe) return nullptr;
    pipe = *test_pipe;
    service = nivro::platform::environment_value(L"NIVRO_TEST_TUNNEL_SERVICE").value_or(L"");
#endif
    nivro::shell::TunnelServicePipe::EventHandler on_event;
    if (events) on_event = [events](const std::string& event, const nlohmann::json& data) { events->tell(event, data); };
    return std::make_shared<nivro::shell::TunnelServicePipe>(pipe, service, std::move(on_event));
}

}  // namespace

// One taskbar button for the program, its shortcuts and its pinned entry: the process's
// windows carry the same AppUserModelID as the installer's shortcuts, set before any window.
void claim_app_user_model_id() {
    const std::wstring id = nivro::platform::widen(nivro::build::app_id);
#ifdef NIVRO_TEST_AUTOMATION
    int windows_before = 0;
    EnumThreadWindows(
        GetCurrentThreadId(), [](HWND, LPARAM count) -> BOOL { return ++*reinterpret_cast<int*>(count), TRUE; },
        reinterpret_cast<LPARAM>(&windows_before));
#endif
    const HRESULT result = SetCurrentProcessExplicitAppUserModelID(id.c_str());
#ifdef NIVRO_TEST_AUTOMATION
    // Test builds: the ID as it was handed to the system (Wine keeps none to ask for).
    if (auto file = nivro::platform::environment_value(L"NIVRO_TEST_APP_ID_RECORD")) {
        const nlohmann::json line{{"app_id", narrow(id)}, {"result", result}, {"windows_before", windows_before}};
        if (FILE* f = _wfopen(file->c_str(), L"ab")) {
            std::fprintf(f, "%s\n", line.dump().c_str());
            std::fclose(f);
        }
    }
#else
    (void)result;
#endif
}

int WINAPI wWinMain(HINSTANCE instance, HINSTANCE, PWSTR, int) {
    claim_app_user_model_id();
    nivro::CoreConfig config = nivro::default_core_config();
    std::string instance_name = nivro::build::app_id;
#ifdef NIVRO_TEST_AUTOMATION
    apply_test_overrides(config, instance_name);
#endif
    auto service_events = std::make_shared<ServiceEvents>();
    config.tunnel_service = tunnel_service_link(service_events);

    // 1. The single-instance guard, before anything is shown.
    auto guard = nivro::platform::InstanceGuard::claim(instance_name, this_start());
    if (guard.role() == nivro::platform::InstanceGuard::Role::handed_over) return 0;
    if (guard.role() == nivro::platform::InstanceGuard::Role::failed) {
        return fail("cannot reach or become the running instance");
    }
    static EarlyHandovers handovers;  // outlives the guard's listener
    guard.listen([](nivro::platform::Handover) { handovers.arrived(); });

    // The web view's objects live in this thread's single-threaded apartment.
    if (FAILED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED))) return fail("cannot initialise COM");

    static nivro::AppState state;  // lives until the process ends
    HICON big_icon = load_icon(instance, SM_CXICON, SM_CYICON);
    HICON small_icon = load_icon(instance, SM_CXSMICON, SM_CYSMICON);
    auto made = nivro::shell::MainWindow::create(instance, big_icon, small_icon);
    if (auto* failure = std::get_if<std::string>(&made)) return fail(*failure);
    auto& window = *std::get<std::unique_ptr<nivro::shell::MainWindow>>(made);
    const HWND main_hwnd = window.hwnd();

    std::atomic<bool> cancel{false};
    // Every service request of every command can be abandoned by the quit.
    config.service.cancel = &cancel;
    const nivro::CommandBodies bodies = nivro::make_command_bodies(config, state);
    std::unique_ptr<nivro::shell::TrayIcon> tray;
    nivro::shell::PageView* page_view = nullptr;  // owned by the window
    bool quitting = false;
    // Its thread ends before the view and the window it tells of a start go.
    nivro::shell::GameWatch games(
        [&window, &page_view, &quitting](const std::string& image) {
            window.post([&page_view, &quitting, data = nlohmann::json{{"proc", image}}.dump()] {
                if (page_view && !quitting) page_view->send_event("game_started", data);
            });
        },
        std::chrono::seconds(3), game_scan());
    WindowsDesktop desktop(tray, games, quitting);
    std::optional<nivro::shell::BridgeRouter> router;
    nivro::shell::CommandWorker worker;  // joined before the router goes: its jobs use it
    router.emplace(
        window, bodies, worker, [&window](std::function<void()> task) { window.post(std::move(task)); }, &desktop);
    std::optional<PageFailure> page_failure;
    std::function<void()> quit_now;      // the quit below, once it exists
    std::function<void()> tell_desktop;  // tells the page of the tray, once there is one
    nivro::shell::WebViewHostOptions page;
    page.loader_dir = executable_dir();
    page.user_data_dir = webview_data_dir();
    page.csp = nivro::shell::content_security_policy(nivro::build::service_origin);
    page.post = [&window](std::function<void()> task) { window.post(std::move(task)); };
    // Raised inside attach() or later from a web view callback (also when the view is made
    // anew after a failure, with a tunnel perhaps up): the quit runs, which stops the
    // tunnel, and the failure is told after the loop, outside any of the web view's handlers.
    page.on_failure = [&page_failure, &window, &quit_now](nivro::shell::WebViewFailure failure, std::uint32_t code) {
        page_failure = PageFailure{failure, code};
        window.post([&quit_now] {
            if (quit_now) {
                quit_now();
            } else {
                PostQuitMessage(startup_failure);
            }
        });
    };
    page.open_outside = open_outside;
    // Each load of the page learns whether there is a tray to close into and whether a
    // notification can be shown, as on Linux.
    page.on_page_loaded = [&tell_desktop] {
        if (tell_desktop) tell_desktop();
    };
    const bool without_page = test_switch(L"NIVRO_TEST_WITHOUT_PAGE");
    if (!without_page) {
        auto view = nivro::shell::windows_page_view_factory(std::move(page))(
            window, [&router](nivro::shell::BridgeCall call) { router->handle(std::move(call)); });
        page_view = view.get();
        if (!window.set_content(std::move(view))) {
            return page_failure ? report(*page_failure) : fail("cannot put the page into the window");
        }
    }

    nivro::shell::report_engine_ends(
        state, worker, config.program_dir, config.engine_image, [&window](std::function<void()> task) { window.post(std::move(task)); },
        [&page_view, &quitting](const std::string& data) {
            if (page_view && !quitting) page_view->send_event("tunnel_ended", data);
        });
    // The worker goes with this function; an engine cannot outlive the quit, but the
    // state outlives both.
    // The service's tunnel ends as NIVRO's own engine would: the page is told the same.
    service_events->set([&window, &page_view, &quitting](const std::string& event, const nlohmann::json& data) {
        if (event != "tunnel_ended") return;
        // Its engine is gone: no figures are asked for any more.
        nivro::set_service_tunnel(state, false);
        window.post([&page_view, &quitting, text = data.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)] {
            if (page_view && !quitting) page_view->send_event("tunnel_ended", text);
        });
    });
    struct HookReset {
        std::shared_ptr<ServiceEvents> events;
        ~HookReset() {
            state.engine_ended = nullptr;
            events->set(nullptr);
        }
    } hook_reset{service_events};

    // The running tunnel's figures: through the web API of NIVRO's own engine, or asked of
    // the tunnel service, which measures its engine and keeps that engine's API to itself.
    nivro::FiguresMonitor::Setup figures_setup{state, nivro::delay_test_url(config.service.base_url)};
    if (config.tunnel_service) figures_setup.service = tunnel_service_link(nullptr);
    figures_setup.on_figures = [&window, &page_view, &quitting](const nlohmann::json& data) {
        window.post([&page_view, &quitting, text = data.dump()] {
            if (page_view && !quitting) page_view->send_event("figures", text);
        });
    };
    // The tray names the worse of the two: a silent engine, then a route that passes no test.
    struct LinkHealth {
        bool stalled = false;
        bool unreachable = false;
    };
    LinkHealth health;  // the window's thread only
    const auto tell_tray = [&tray, &health] {
        if (!tray) return;
        tray->set_tooltip(health.stalled       ? nivro::shell::tray_stalled_tooltip
                          : health.unreachable ? nivro::shell::tray_unreachable_tooltip
                                               : nivro::shell::tray_tooltip);
    };
    figures_setup.on_stalled = [&window, &page_view, &quitting, &health, tell_tray](bool stalled) {
        window.post([&page_view, &quitting, &health, tell_tray, stalled] {
            health.stalled = stalled;
            if (!quitting) tell_tray();
            if (page_view && !quitting) {
                page_view->send_event("tunnel_stalled", stalled ? R"({"stalled":true})" : R"({"stalled":false})");
            }
        });
    };
    figures_setup.on_unreachable = [&window, &page_view, &quitting, &health,
                                    tell_tray](bool unreachable) {
        window.post([&page_view, &quitting, &health, tell_tray, unreachable] {
            health.unreachable = unreachable;
            if (!quitting) tell_tray();
            if (page_view && !quitting) {
                page_view->send_event("tunnel_unreachable", unreachable
                                                                ? R"({"unreachable":true})"
                                                                : R"({"unreachable":false})");
            }
        });
    };
    nivro::FiguresMonitor figures(std::move(figures_setup));
    // Hidden in the tray or minimized, the figures are read for health only. Windows tells
    // the window's own procedure of that; looking twice a second needs nothing of it.
    static std::function<void()> look_at_window;  // the timer's procedure has no context
    look_at_window = [&figures, main_hwnd] {
        figures.set_window_shown(IsWindowVisible(main_hwnd) && !IsIconic(main_hwnd));
    };
    look_at_window();
    SetTimer(main_hwnd, visibility_timer, 500, [](HWND, UINT, UINT_PTR, DWORD) {
        if (look_at_window) look_at_window();
    });
    struct VisibilityReset {
        HWND hwnd;
        ~VisibilityReset() {
            KillTimer(hwnd, visibility_timer);
            look_at_window = nullptr;
        }
    } visibility_reset{main_hwnd};

    // Quit: window and tray go at once; the engine is stopped behind the command in flight,
    // then the loop ends with 0.
    const nivro::platform::UniqueHandle finished = nivro::platform::own_handle(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (!finished) return fail("cannot create the quit's event");
    auto quit = [&] {
        if (quitting) return;
        quitting = true;
        router->stop_commands();
        games.watch({}, false);
        figures.stop();
        window.hide();
        if (tray) tray->remove();
        nivro::shell::queue_quit(
            worker, cancel, [&config] { nivro::disconnect_tunnel(config, state); },
            [main_hwnd, finished = finished.get()] {
                SetEvent(finished);
                if (!PostMessageW(main_hwnd, quit_done_message, 0, 0)) ExitProcess(0);
            });
    };
    quit_now = quit;
    window.on_app_message(show_message, [&window] { window.show_main_window(); });
    window.on_app_message(quit_done_message, [] { PostQuitMessage(0); });
    // The end of the session is a quit, as the tray's: the engine stops (the tunnel service's
    // tunnel as the tray's quit stops it), then NIVRO ends with 0. The system may end the
    // process once this returns, so it waits for the quit's stop.
    window.on_session_end([&quit, &finished] {
        quit();
        WaitForSingleObject(finished.get(), INFINITE);
    });

    // 5. The setup hook: the tray, then the window unless the start-minimized flag is set.
#ifdef NIVRO_TEST_AUTOMATION
    // Test builds: a slow setup, as a slow shell at login makes it.
    if (auto v = nivro::platform::environment_value(L"NIVRO_TEST_SETUP_DELAY_MS")) Sleep(std::wcstoul(v->c_str(), nullptr, 10));
#endif
    // A balloon needs the icon in the notification area: without it (the taskbar refused it
    // and the retries have not won yet) the page says notifications cannot be shown.
    tell_desktop = [&] {
        if (!page_view || quitting || !tray) return;
        const bool shown = tray->shown();
        page_view->send_event("tray", shown ? R"({"shown":true})" : R"({"shown":false})");
        page_view->send_event("notifications", shown ? R"({"available":true})" : R"({"available":false})");
    };
    nivro::shell::TrayHandlers tray_handlers{[&window] { window.show_main_window(); }, quit, {}};
    // Maybe from inside create(): the change is taken on the window's thread, afterwards.
    tray_handlers.shown_changed = [&] {
        window.post([&] {
            if (!tray || quitting) return;
            tell_desktop();
            // The icon was the way back to a hidden window.
            if (!tray->shown() && !IsWindowVisible(main_hwnd)) window.show_main_window();
        });
    };
    auto made_tray = nivro::shell::TrayIcon::create(instance, small_icon, std::move(tray_handlers), tray_retry());
    if (auto* failure = std::get_if<std::string>(&made_tray)) return fail(*failure);
    tray = std::move(std::get<std::unique_ptr<nivro::shell::TrayIcon>>(made_tray));
    // Closing goes to the tray only while its icon is there; without one it ends NIVRO, as
    // on Linux, or the window would close to nowhere with the process and the tunnel on.
    window.on_close([&] {
        if (tray && tray->shown()) {
            window.hide();
        } else {
            quit();
        }
    });
    // Started in the tray with no icon to click: the window shows all the same.
    if (!nivro::start_minimized_flag(config.data_base, config.app_id) || !tray->shown()) window.show_and_focus();

    // Starts that came meanwhile, and later ones, bring the window up.
    handovers.window_ready(main_hwnd);

    MSG msg;
    while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
    }
    if (page_failure) {
        // Nothing of this instance stays on screen while the user reads why.
        window.hide();
        if (tray) tray->remove();
        router->stop_commands();
        return report(*page_failure);
    }
    return 0;
}
