#pragma once

#include <windows.h>

#include <functional>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <variant>

#include "shell/page_view.h"

namespace nivro::shell {

inline constexpr const wchar_t* main_window_class = L"NIVRO.MainWindow";
inline constexpr const wchar_t* main_window_title = L"NIVRO";
// Logical pixels; the window has no frame, so its outer size is its content size.
inline constexpr SIZE main_window_size{1120, 720};
inline constexpr SIZE main_window_minimum{1000, 660};
// The window's own message that runs the tasks posted to it; the program's messages
// start above it.
inline constexpr UINT run_tasks_message = WM_APP + 1;

// The frameless window "main": created hidden and centred, a close request hides it,
// its edges resize it, and it keeps the system's shadow. The page's view fills it.
class MainWindow : public WindowControls {
public:
    static std::variant<std::unique_ptr<MainWindow>, std::string> create(HINSTANCE instance, HICON big_icon,
                                                                          HICON small_icon);
    ~MainWindow() override;
    MainWindow(const MainWindow&) = delete;
    MainWindow& operator=(const MainWindow&) = delete;

    HWND hwnd() const { return hwnd_; }

    // Puts the page's view into the window; false when it cannot attach.
    bool set_content(std::unique_ptr<PageView> view);

    void show_main_window();  // show, restore, focus: each step tried whatever the last did
    void show_and_focus();    // start-up: no restore step

    // Runs `task` on the window's thread; callable from any thread. Tasks still queued
    // when the window goes are dropped.
    void post(std::function<void()> task);

    // Runs `handler` for a message of the program's own range (WM_APP and above) sent
    // to this window, on the window's thread.
    void on_app_message(UINT message, std::function<void()> handler);

    // What a close request (the system's or the page's) does; hiding until one is given.
    void on_close(std::function<void()> handler) { on_close_ = std::move(handler); }

    // What the end of the session does (WM_ENDSESSION as the session ends, also the restart
    // manager's request to close): the system may end the process once it has returned, so it
    // runs to its end first. The session's end is never held up (WM_QUERYENDSESSION).
    void on_session_end(std::function<void()> handler) { on_session_end_ = std::move(handler); }

    // WindowControls
    void minimize() override;
    void request_close() override;
    void show() override;
    void hide() override;
    void focus() override;
    void restore() override;
    void start_move_drag() override;
    void start_resize_drag(Edge edge) override;

    // Only create() makes one.
    class Key {
        friend class MainWindow;
        Key() = default;
    };
    explicit MainWindow(Key) {}

private:
    static LRESULT CALLBACK window_proc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam);
    LRESULT handle(UINT message, WPARAM wparam, LPARAM lparam);
    LRESULT hit_test(LPARAM lparam) const;
    void place_view();
    int scale(int logical) const;

    HWND hwnd_ = nullptr;
    std::unique_ptr<PageView> view_;
    std::map<UINT, std::function<void()>> app_messages_;
    std::function<void()> on_close_;
    std::function<void()> on_session_end_;
    std::mutex tasks_mutex_;
    std::deque<std::function<void()>> tasks_;
};

}  // namespace nivro::shell
