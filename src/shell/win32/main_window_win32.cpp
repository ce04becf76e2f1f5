#include "shell/win32/main_window_win32.h"

#include <dwmapi.h>
#include <windowsx.h>

#include <algorithm>

namespace nivro::shell {
namespace {

// How far into the window its edges resize it, in logical pixels.
constexpr int resize_border = 6;

ATOM register_class(HINSTANCE instance, HICON big_icon, HICON small_icon, WNDPROC proc) {
    static ATOM atom = 0;
    if (atom) return atom;
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof(wc);
    wc.style = CS_HREDRAW | CS_VREDRAW;
    wc.lpfnWndProc = proc;
    wc.hInstance = instance;
    wc.hIcon = big_icon;
    wc.hIconSm = small_icon;
    wc.hCursor = LoadCursorW(nullptr, IDC_ARROW);
    // The page's own navy, so that nothing flashes white before it paints. The class owns
    // the brush for the life of the process.
    wc.hbrBackground = CreateSolidBrush(RGB(0x06, 0x12, 0x2E));
    wc.lpszClassName = main_window_class;
    atom = RegisterClassExW(&wc);
    return atom;
}

}  // namespace

std::variant<std::unique_ptr<MainWindow>, std::string> MainWindow::create(HINSTANCE instance, HICON big_icon,
                                                                           HICON small_icon) {
    if (!register_class(instance, big_icon, small_icon, window_proc)) return std::string("cannot register the window class");
    auto window = std::make_unique<MainWindow>(Key{});
    // Created at its final place and size, hidden; the DPI of the primary monitor decides
    // the device size until the window is shown where it belongs.
    RECT work{};
    SystemParametersInfoW(SPI_GETWORKAREA, 0, &work, 0);
    UINT dpi = GetDpiForSystem();
    int width = MulDiv(main_window_size.cx, static_cast<int>(dpi), 96);
    int height = MulDiv(main_window_size.cy, static_cast<int>(dpi), 96);
    int x = work.left + ((work.right - work.left) - width) / 2;
    int y = work.top + ((work.bottom - work.top) - height) / 2;
    // A normal overlapped window whose frame is taken away in WM_NCCALCSIZE: it keeps the
    // system's shadow, snapping, and minimize and maximize.
    HWND hwnd = CreateWindowExW(WS_EX_APPWINDOW, main_window_class, main_window_title, WS_OVERLAPPEDWINDOW, x, y,
                                width, height, nullptr, nullptr, instance, window.get());
    if (!hwnd) return std::string("cannot create the window (os error ") + std::to_string(GetLastError()) + ")";
    SendMessageW(hwnd, WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(big_icon));
    SendMessageW(hwnd, WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(small_icon));
    // Let the frame change take effect before anything measures the window.
    SetWindowPos(hwnd, nullptr, x, y, width, height, SWP_NOZORDER | SWP_NOACTIVATE | SWP_FRAMECHANGED);
    return window;
}

MainWindow::~MainWindow() {
    view_.reset();
    if (hwnd_) {
        SetWindowLongPtrW(hwnd_, GWLP_USERDATA, 0);
        DestroyWindow(hwnd_);
    }
}

bool MainWindow::set_content(std::unique_ptr<PageView> view) {
    if (!view || !view->attach(hwnd_)) return false;
    view_ = std::move(view);
    place_view();
    return true;
}

void MainWindow::place_view() {
    if (!view_) return;
    RECT client{};
    GetClientRect(hwnd_, &client);
    // The page's view would take every click: a thin strip of the window stays free at
    // the edges, where the window itself is grabbed to resize it.
    const int b = IsZoomed(hwnd_) ? 0 : scale(resize_border);
    const int width = std::max(0, static_cast<int>(client.right) - 2 * b);
    const int height = std::max(0, static_cast<int>(client.bottom) - 2 * b);
    view_->set_bounds(b, b, width, height);
}

void MainWindow::show_main_window() {
    ShowWindow(hwnd_, SW_SHOW);
    if (IsIconic(hwnd_)) ShowWindow(hwnd_, SW_RESTORE);
    SetForegroundWindow(hwnd_);
    SetFocus(hwnd_);
}

void MainWindow::show_and_focus() {
    ShowWindow(hwnd_, SW_SHOW);
    SetForegroundWindow(hwnd_);
    SetFocus(hwnd_);
}

void MainWindow::show() { ShowWindow(hwnd_, SW_SHOW); }

void MainWindow::hide() { ShowWindow(hwnd_, SW_HIDE); }

void MainWindow::focus() {
    SetForegroundWindow(hwnd_);
    SetFocus(hwnd_);
}

void MainWindow::restore() {
    if (IsIconic(hwnd_)) ShowWindow(hwnd_, SW_RESTORE);
}

void MainWindow::post(std::function<void()> task) {
    {
        std::lock_guard lock(tasks_mutex_);
        tasks_.push_back(std::move(task));
    }
    PostMessageW(hwnd_, run_tasks_message, 0, 0);
}

void MainWindow::minimize() { ShowWindow(hwnd_, SW_MINIMIZE); }

void MainWindow::request_close() { PostMessageW(hwnd_, WM_CLOSE, 0, 0); }

void MainWindow::start_move_drag() {
    // The page's title bar is pressed: hand the press to the system's own move loop.
    ReleaseCapture();
    SendMessageW(hwnd_, WM_NCLBUTTONDOWN, HTCAPTION, 0);
}

void MainWindow::start_resize_drag(Edge edge) {
    WPARAM hit = HTBOTTOMRIGHT;
    switch (edge) {
        case Edge::left: hit = HTLEFT; break;
        case Edge::top: hit = HTTOP; break;
        case Edge::right: hit = HTRIGHT; break;
        case Edge::bottom: hit = HTBOTTOM; break;
        case Edge::top_left: hit = HTTOPLEFT; break;
        case Edge::top_right: hit = HTTOPRIGHT; break;
        case Edge::bottom_left: hit = HTBOTTOMLEFT; break;
        case Edge::bottom_right: hit = HTBOTTOMRIGHT; break;
    }
    ReleaseCapture();
    SendMessageW(hwnd_, WM_NCLBUTTONDOWN, hit, 0);
}

void MainWindow::on_app_message(UINT message, std::function<void()> handler) {
    app_messages_[message] = std::move(handler);
}

int MainWindow::scale(int logical) const {
    return MulDiv(logical, static_cast<int>(GetDpiForWindow(hwnd_)), 96);
}

LRESULT MainWindow::hit_test(LPARAM lparam) const {
    POINT p{GET_X_LPARAM(lparam), GET_Y_LPARAM(lparam)};
    RECT r{};
    GetWindowRect(hwnd_, &r);
    if (IsZoomed(hwnd_)) return HTCLIENT;
    const int b = MulDiv(resize_border, static_cast<int>(GetDpiForWindow(hwnd_)), 96);
    const bool left = p.x < r.left + b;
    const bool right = p.x >= r.right - b;
    const bool top = p.y < r.top + b;
    const bool bottom = p.y >= r.bottom - b;
    if (top && left) return HTTOPLEFT;
    if (top && right) return HTTOPRIGHT;
    if (bottom && left) return HTBOTTOMLEFT;
    if (bottom && right) return HTBOTTOMRIGHT;
    if (left) return HTLEFT;
    if (right) return HTRIGHT;
    if (top) return HTTOP;
    if (bottom) return HTBOTTOM;
    return HTCLIENT;
}

LRESULT CALLBACK MainWindow::window_proc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
    if (message == WM_NCCREATE) {
        auto* self = static_cast<MainWindow*>(reinterpret_cast<CREATESTRUCTW*>(lparam)->lpCreateParams);
        self->hwnd_ = hwnd;
        SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(self));
    }
    auto* self = reinterpret_cast<MainWindow*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
    if (!self) return DefWindowProcW(hwnd, message, wparam, lparam);
    return self->handle(message, wparam, lparam);
}

LRESULT MainWindow::handle(UINT message, WPARAM wparam, LPARAM lparam) {
    switch (message) {
        case WM_CREATE: {
            // A one-pixel sliver of frame inside the client area brings the shadow back.
            MARGINS margins{0, 0, 0, 1};
            DwmExtendFrameIntoClientArea(hwnd_, &margins);
            return 0;
        }
        case WM_NCCALCSIZE:
            if (wparam) {
                // No frame: the client area is the whole window, except that a maximized
                // window is laid out past the screen by its frame width.
                if (IsZoomed(hwnd_)) {
                    auto* params = reinterpret_cast<NCCALCSIZE_PARAMS*>(lparam);
                    UINT dpi = GetDpiForWindow(hwnd_);
                    int frame = GetSystemMetricsForDpi(SM_CXFRAME, dpi) + GetSystemMetricsForDpi(SM_CXPADDEDBORDER, dpi);
                    InflateRect(&params->rgrc[0], -frame, -frame);
                }
                return 0;
            }
            break;
        case WM_NCHITTEST:
            return hit_test(lparam);
        case WM_GETMINMAXINFO: {
            auto* info = reinterpret_cast<MINMAXINFO*>(lparam);
            info->ptMinTrackSize.x = scale(main_window_minimum.cx);
            info->ptMinTrackSize.y = scale(main_window_minimum.cy);
            return 0;
        }
        case WM_DPICHANGED: {
            const RECT* suggested = reinterpret_cast<const RECT*>(lparam);
            SetWindowPos(hwnd_, nullptr, suggested->left, suggested->top, suggested->right - suggested->left,
                         suggested->bottom - suggested->top, SWP_NOZORDER | SWP_NOACTIVATE);
            return 0;
        }
        case WM_SIZE:
            if (view_) {
                if (wparam == SIZE_MINIMIZED) {
                    view_->visibility_changed(false);
                } else {
                    place_view();
                    if (IsWindowVisible(hwnd_)) view_->visibility_changed(true);
                }
            }
            return 0;
        case WM_SHOWWINDOW:
            // Hidden to the tray, or shown again.
            if (view_ && lparam == 0) view_->visibility_changed(wparam != FALSE && !IsIconic(hwnd_));
            break;
        case WM_MOVE:
            if (view_) view_->parent_moved();
            break;
        case WM_ACTIVATE:
            if (view_ && LOWORD(wparam) != WA_INACTIVE) view_->focus();
            break;
        case WM_SETFOCUS:
            if (view_) view_->focus();
            return 0;
        case run_tasks_message:
            // One at a time from the queue itself: a task may run a modal loop (the title
            // bar's move), inside which this message comes again; the tasks posted before
            // it must still run first, so no answer to the page overtakes an earlier one.
            for (;;) {
                std::function<void()> task;
                {
                    std::lock_guard lock(tasks_mutex_);
                    if (tasks_.empty()) break;
                    task = std::move(tasks_.front());
                    tasks_.pop_front();
                }
                task();
            }
            return 0;
        case WM_QUERYENDSESSION:
            return TRUE;
        case WM_ENDSESSION:
            if (wparam && on_session_end_) on_session_end_();
            return 0;
        case WM_CLOSE:
            // Closing hides (the program lives on in the tray) unless told otherwise.
            if (on_close_) {
                on_close_();
            } else {
                hide();
            }
            return 0;
        default:
            if (message >= WM_APP) {
                if (auto it = app_messages_.find(message); it != app_messages_.end()) {
                    it->second();
                    return 0;
                }
            }
            break;
    }
    return DefWindowProcW(hwnd_, message, wparam, lparam);
}

}  // namespace nivro::shell
