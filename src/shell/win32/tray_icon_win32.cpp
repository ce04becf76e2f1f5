/*
 * Keeps an icon with a two-item menu in the taskbar's notification area and turns clicks on it
 * into calls of the owner's handlers. create() builds the menu and a hidden window, then calls
 * add(); window_proc() finds the object through the window's user data and passes messages to
 * handle(), which serves clicks, menu commands, the retry timer and the taskbar's return. added_
 * tells whether the icon is in place and gates tooltip and balloon updates, while removed_ stops a
 * returning taskbar from bringing it back. The window's thread must pump messages.
 */
#include "shell/win32/tray_icon_win32.h"

#include <shellapi.h>

#include <utility>

namespace nivro::shell {
namespace {

constexpr UINT icon_id = 1;
constexpr UINT_PTR retry_timer = 1;

NOTIFYICONDATAW icon_data(HWND hwnd) {
    NOTIFYICONDATAW data{};
    data.cbSize = sizeof(data);
    data.hWnd = hwnd;
    data.uID = icon_id;
    return data;
}

}  // namespace

std::wstring fit_balloon_text(std::wstring_view text, std::size_t units) {
    // Strictly less, because the NUL needs a unit too: with 64 units, a text of 63 stays whole,
    // and one of 64 is cut to 62 plus the ellipsis, which with the NUL makes 64 again.
    if (text.size() < units) return std::wstring(text);
    // Below two units there is no room for ellipsis and NUL, and units - 2 would wrap round to a
    // huge length.
    if (units < 2) return {};
    // Room for the ellipsis; a surrogate pair is kept whole or left out.
    std::size_t keep = units - 2;
    if (keep > 0 && IS_HIGH_SURROGATE(text[keep - 1])) --keep;
    while (keep > 0 && (text[keep - 1] == L' ' || text[keep - 1] == L'\n')) --keep;
    std::wstring out(text.substr(0, keep));
    out += L'\u2026';
    return out;
}

std::variant<std::unique_ptr<TrayIcon>, std::string> TrayIcon::create(HINSTANCE instance, HICON icon,
                                                                       TrayHandlers handlers, TrayRetry retry) {
    // Kept across calls, since registering the same class name a second time would fail.
    static ATOM atom = 0;
    if (!atom) {
        WNDCLASSEXW wc{};
        wc.cbSize = sizeof(wc);
        wc.lpfnWndProc = window_proc;
        wc.hInstance = instance;
        wc.lpszClassName = tray_window_class;
        atom = RegisterClassExW(&wc);
        if (!atom) return std::string("cannot register the tray's window class");
    }
    auto tray = std::make_unique<TrayIcon>(Key{});
    tray->icon_ = icon;
    tray->handlers_ = std::move(handlers);
    tray->retry_ = std::move(retry);
    if (!tray->retry_.add) tray->retry_.add = [](NOTIFYICONDATAW& data) { return Shell_NotifyIconW(NIM_ADD, &data) != FALSE; };
    tray->taskbar_created_ = RegisterWindowMessageW(L"TaskbarCreated");

    tray->menu_.reset(CreatePopupMenu());
    if (!tray->menu_) return std::string("cannot create the tray menu");
    if (!AppendMenuW(tray->menu_.get(), MF_STRING, tray_open_command, tray_open_text)) {
        return std::string("cannot create the tray menu item \"open\"");
    }
    if (!AppendMenuW(tray->menu_.get(), MF_STRING, tray_quit_command, tray_quit_text)) {
        return std::string("cannot create the tray menu item \"quit\"");
    }

    // The object travels as the creation parameter: window_proc() stores it at WM_NCCREATE, so
    // hwnd_ is already set when this call returns.
    if (!CreateWindowExW(WS_EX_TOOLWINDOW, tray_window_class, L"", WS_POPUP, 0, 0, 0, 0, nullptr, nullptr, instance,
                         tray.get())) {
        return std::string("cannot create the tray's window");
    }
    // An elevated process still hears the taskbar's restart from the unelevated shell.
    ChangeWindowMessageFilterEx(tray->hwnd_, tray->taskbar_created_, MSGFLT_ALLOW, nullptr);
    // A refused icon is not an error: create() still succeeds and the timer goes on trying, by
    // default 150 times 2000 ms, which is 300 seconds.
    if (!tray->add()) {
        tray->attempts_left_ = tray->retry_.attempts;
        SetTimer(tray->hwnd_, retry_timer, tray->retry_.interval_ms, nullptr);
    }
    return tray;
}

TrayIcon::~TrayIcon() {
    remove();
    if (hwnd_) {
        // DestroyWindow sends further messages to window_proc(); with the pointer cleared they go
        // to the default procedure instead of an object being destroyed.
        SetWindowLongPtrW(hwnd_, GWLP_USERDATA, 0);
        DestroyWindow(hwnd_);
    }
}

// Builds the icon from the stored fields, so it serves the first try, the timer and a new taskbar
// alike. shown_changed is called only when added_ really flips, so repeated refusals stay silent.
bool TrayIcon::add() {
    NOTIFYICONDATAW data = icon_data(hwnd_);
    data.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP;
    data.uCallbackMessage = tray_callback_message;
    data.hIcon = icon_;
    lstrcpynW(data.szTip, tooltip_.c_str(), ARRAYSIZE(data.szTip));
    const bool was = added_;
    added_ = retry_.add(data);
    if (added_) KillTimer(hwnd_, retry_timer);
    if (added_ != was && handlers_.shown_changed) handlers_.shown_changed();
    return added_;
}

void TrayIcon::remove() {
    // Set even when no icon is there, and the timer is stopped before the early return, because an
    // icon still being refused must not turn up later.
    removed_ = true;
    KillTimer(hwnd_, retry_timer);
    if (!added_) return;
    NOTIFYICONDATAW data = icon_data(hwnd_);
    Shell_NotifyIconW(NIM_DELETE, &data);
    added_ = false;
}

void TrayIcon::set_tooltip(std::wstring_view text) {
    // Stored before the check: while the icon is absent nothing is sent, and the next add() picks
    // the text up.
    tooltip_.assign(text);
    if (!added_) return;
    NOTIFYICONDATAW data = icon_data(hwnd_);
    data.uFlags = NIF_TIP;
    lstrcpynW(data.szTip, tooltip_.c_str(), ARRAYSIZE(data.szTip));
    Shell_NotifyIconW(NIM_MODIFY, &data);
}

std::optional<NOTIFYICONDATAW> TrayIcon::show_balloon(std::wstring_view title, std::wstring_view body) {
    if (!added_) return std::nullopt;
    // A balloon without a body is not shown at all.
    if (body.empty()) std::swap(title, body);
    if (body.empty()) return std::nullopt;
    NOTIFYICONDATAW data = icon_data(hwnd_);
    data.uFlags = NIF_INFO;
    data.dwInfoFlags = NIIF_INFO;
    const std::wstring fitted_title = fit_balloon_text(title, ARRAYSIZE(data.szInfoTitle));
    const std::wstring fitted_body = fit_balloon_text(body, ARRAYSIZE(data.szInfo));
    // copy() writes no NUL; the zeroed structure supplies it, as fit_balloon_text() returns at
    // most one unit less than the field holds.
    fitted_title.copy(data.szInfoTitle, fitted_title.size());
    fitted_body.copy(data.szInfo, fitted_body.size());
    Shell_NotifyIconW(NIM_MODIFY, &data);
    return data;
}

void TrayIcon::show_menu() {
    POINT at{};
    GetCursorPos(&at);
    // Without being foreground the menu would not close when the user clicks elsewhere.
    SetForegroundWindow(hwnd_);
    // Runs its own message loop until the menu closes; the choice then reaches handle() as
    // WM_COMMAND.
    TrackPopupMenuEx(menu_.get(), TPM_RIGHTBUTTON | TPM_BOTTOMALIGN, at.x, at.y, hwnd_, nullptr);
    // The customary empty message after a notification-area menu: it forces a task switch, without
    // which the next menu may close as soon as it opens.
    PostMessageW(hwnd_, WM_NULL, 0, 0);
}

LRESULT CALLBACK TrayIcon::window_proc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
    if (message == WM_NCCREATE) {
        auto* self = static_cast<TrayIcon*>(reinterpret_cast<CREATESTRUCTW*>(lparam)->lpCreateParams);
        self->hwnd_ = hwnd;
        SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(self));
    }
    auto* self = reinterpret_cast<TrayIcon*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
    // Null for messages that come before WM_NCCREATE and for those sent after the destructor has
    // cleared the pointer.
    if (!self) return DefWindowProcW(hwnd, message, wparam, lparam);
    return self->handle(message, wparam, lparam);
}

LRESULT TrayIcon::handle(UINT message, WPARAM wparam, LPARAM lparam) {
    // A failed registration leaves 0, which is also the value of WM_NULL, the message show_menu()
    // posts; without the second test that would pass for a new taskbar.
    if (message == taskbar_created_ && taskbar_created_ != 0) {
        // The taskbar came (back) without our icon: Explorer started late or restarted.
        if (!removed_) {
            const bool was = added_;
            // The new taskbar knows nothing of the old icon, so added_ is cleared first. A
            // successful add() then sees false turn to true and reports it; a failed one sees no
            // change, so the loss of a shown icon is reported here.
            added_ = false;
            if (!add() && was && handlers_.shown_changed) handlers_.shown_changed();
        }
        return 0;
    }
    switch (message) {
        case WM_TIMER:
            // The order matters: add() stops the timer itself on success, and only a failure uses
            // up an attempt. Starting from 150, the 150th failed tick reaches 0 and ends the
            // retries.
            if (wparam == retry_timer && !add() && --attempts_left_ <= 0) KillTimer(hwnd_, retry_timer);
            return 0;
        case tray_callback_message:
            // The callback carries the icon's id in wparam and the mouse message in lparam.
            if (wparam != icon_id) return 0;
            // Only a left-button release shows the window; a double click does it through
            // its releases. The right button opens the menu, as the system does.
            switch (LOWORD(lparam)) {
                case WM_LBUTTONUP:
                    if (handlers_.open) handlers_.open();
                    break;
                case WM_RBUTTONUP:
                    show_menu();
                    break;
                default:
                    break;
            }
            return 0;
        case WM_COMMAND:
            if (LOWORD(wparam) == tray_open_command && handlers_.open) handlers_.open();
            if (LOWORD(wparam) == tray_quit_command && handlers_.quit) handlers_.quit();
            return 0;
        default:
            break;
    }
    return DefWindowProcW(hwnd_, message, wparam, lparam);
}

}  // namespace nivro::shell
