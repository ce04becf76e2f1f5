#pragma once

#include <gtk/gtk.h>

#include <functional>
#include <memory>
#include <string>
#include <variant>

namespace nivro::shell {

inline constexpr const char* tray_id = "main-tray";
inline constexpr const char* tray_open_label = "Открыть NIVRO";
inline constexpr const char* tray_quit_label = "Выход";
// The icon's tooltip while the tunnel's engine does not answer, and while it answers but no
// delay test through the route passes.
inline constexpr const char* tray_stalled_tooltip = "NIVRO — НЕТ ОТВЕТА";
inline constexpr const char* tray_unreachable_tooltip = "NIVRO — НЕТ СВЯЗИ";

struct TrayActions {
    std::function<void()> open;  // the menu's "open" and a left-button release on the icon
    std::function<void()> quit;
    // The icon came into sight on a panel, or went out of it.
    std::function<void()> shown_changed;
};

// The program's tray icon with its two-item menu. Main thread only.
class Tray {
public:
    virtual ~Tray() = default;
    virtual void hide() = 0;  // gone from the panel at once
    // Whether a panel really shows the icon: a StatusNotifier host is registered with the
    // watcher our item is registered with, or the XEmbed icon is embedded.
    virtual bool shown() const = 0;
    virtual void set_tooltip(const std::string& text) = 0;
};

// A StatusNotifierItem on the session bus (registered whenever a watcher runs, now or
// later), and an XEmbed icon as well where no watcher runs at start.
std::variant<std::unique_ptr<Tray>, std::string> make_tray(GdkPixbuf* icon, TrayActions actions);

// `register_now`: a watcher runs, and failing to register with it is an error.
std::variant<std::unique_ptr<Tray>, std::string> make_status_notifier_tray(GDBusConnection* bus, GdkPixbuf* icon,
                                                                            TrayActions actions, bool register_now);
std::variant<std::unique_ptr<Tray>, std::string> make_status_icon_tray(GdkPixbuf* icon, TrayActions actions);

// The menu as a GTK popup (for the XEmbed icon and hosts that ask the item to show it).
GtkWidget* make_tray_popup(const TrayActions& actions);

}  // namespace nivro::shell
