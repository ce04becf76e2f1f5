#pragma once

#include <windows.h>
#include <shellapi.h>

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace nivro::shell {

inline constexpr const wchar_t* tray_window_class = L"NIVRO.Tray";
inline constexpr const wchar_t* tray_tooltip = L"NIVRO";
// While the tunnel's engine runs but does not answer.
inline constexpr const wchar_t* tray_stalled_tooltip = L"NIVRO — НЕТ ОТВЕТА";
inline constexpr const wchar_t* tray_unreachable_tooltip = L"NIVRO — НЕТ СВЯЗИ";
inline constexpr const wchar_t* tray_open_text = L"Открыть NIVRO";
inline constexpr const wchar_t* tray_quit_text = L"Выход";
// The menu's items, as WM_COMMAND identifiers of the tray's window.
inline constexpr UINT tray_open_command = 1;
inline constexpr UINT tray_quit_command = 2;
// The icon's notifications to its window.
inline constexpr UINT tray_callback_message = WM_APP + 1;

// At login the taskbar may not be there yet and refuses the icon: it is tried again on
// the taskbar's arrival and on a timer, for about five minutes.
struct TrayRetry {
    UINT interval_ms = 2000;
    int attempts = 150;
    // Adds the icon; Shell_NotifyIconW(NIM_ADD) unless a test stands in for it.
    std::function<bool(NOTIFYICONDATAW&)> add;
};

struct TrayHandlers {
    std::function<void()> open;  // the menu's "open" and a left-button release on the icon
    std::function<void()> quit;
    // The icon came into the notification area or left it (not by remove()); maybe from
    // inside create().
    std::function<void()> shown_changed;
};

// `text` as a balloon's field of `units` UTF-16 units (its terminating NUL among them) holds
// it: whole when it fits, else cut where a character ends, with an ellipsis.
std::wstring fit_balloon_text(std::wstring_view text, std::size_t units);

// The notification-area icon with the two-item menu. It lives in a hidden window of its
// own, a top-level one so that it hears the taskbar restart and adds itself back.
class TrayIcon {
public:
    static std::variant<std::unique_ptr<TrayIcon>, std::string> create(HINSTANCE instance, HICON icon,
                                                                        TrayHandlers handlers, TrayRetry retry = {});
    ~TrayIcon();  // removes the icon
    TrayIcon(const TrayIcon&) = delete;
    TrayIcon& operator=(const TrayIcon&) = delete;

    HWND hwnd() const { return hwnd_; }
    void remove();  // gone from the notification area at once
    bool shown() const { return added_; }
    // The icon's tooltip from now on, also after the taskbar comes back.
    void set_tooltip(std::wstring_view text);
    // A balloon from the icon with the information sign, its texts cut to fit. The request
    // handed to the system, or nothing when the icon is not in the notification area.
    std::optional<NOTIFYICONDATAW> show_balloon(std::wstring_view title, std::wstring_view body);

    class Key {
        friend class TrayIcon;
        Key() = default;
    };
    explicit TrayIcon(Key) {}

private:
    static LRESULT CALLBACK window_proc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam);
    LRESULT handle(UINT message, WPARAM wparam, LPARAM lparam);
    bool add();
    void show_menu();

    HWND hwnd_ = nullptr;
    HICON icon_ = nullptr;
    struct MenuDestroyer {
        void operator()(HMENU menu) const { DestroyMenu(menu); }
    };
    std::unique_ptr<std::remove_pointer_t<HMENU>, MenuDestroyer> menu_;
    TrayHandlers handlers_;
    TrayRetry retry_;
    int attempts_left_ = 0;
    UINT taskbar_created_ = 0;
    bool added_ = false;
    bool removed_ = false;
    std::wstring tooltip_ = tray_tooltip;
};

}  // namespace nivro::shell
