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

struct TrayActions {
    std::function<void()> open;  // the menu's "open" and a left-button release on the icon
    std::function<void()> quit;
};

// The program's tray icon with its two-item menu. Main thread only.
class Tray {
public:
    virtual ~Tray() = default;
    virtual void hide() = 0;  // gone from the panel at once
};

// A StatusNotifierItem where a watcher runs on the session bus, else an XEmbed icon.
std::variant<std::unique_ptr<Tray>, std::string> make_tray(GdkPixbuf* icon, TrayActions actions);

std::variant<std::unique_ptr<Tray>, std::string> make_status_notifier_tray(GDBusConnection* bus, GdkPixbuf* icon,
                                                                            TrayActions actions);
std::variant<std::unique_ptr<Tray>, std::string> make_status_icon_tray(GdkPixbuf* icon, TrayActions actions);

// The menu as a GTK popup (for the XEmbed icon and hosts that ask the item to show it).
GtkWidget* make_tray_popup(const TrayActions& actions);

}  // namespace nivro::shell
