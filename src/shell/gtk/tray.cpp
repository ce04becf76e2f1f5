#include "shell/gtk/tray.h"

#include "shell/gtk/gobject_ptr.h"

namespace nivro::shell {

namespace {

bool watcher_running(GDBusConnection* bus) {
    GError* raw = nullptr;
    gvariant_ptr answer(g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                    "org.freedesktop.DBus", "NameHasOwner",
                                                    g_variant_new("(s)", "org.kde.StatusNotifierWatcher"),
                                                    G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &raw));
    gerror_ptr error(raw);
    if (!answer) return false;
    gboolean has = FALSE;
    g_variant_get(answer.get(), "(b)", &has);
    return has;
}

}  // namespace

std::variant<std::unique_ptr<Tray>, std::string> make_tray(GdkPixbuf* icon, TrayActions actions) {
    GError* raw = nullptr;
    gobject_ptr<GDBusConnection> bus(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &raw));
    gerror_ptr error(raw);
    if (bus && watcher_running(bus.get())) return make_status_notifier_tray(bus.get(), icon, std::move(actions));
    return make_status_icon_tray(icon, std::move(actions));
}

GtkWidget* make_tray_popup(const TrayActions& actions) {
    GtkWidget* menu = gtk_menu_new();
    auto add = [menu](const char* label, const std::function<void()>& action) {
        GtkWidget* item = gtk_menu_item_new_with_label(label);
        using Action = std::function<void()>;
        auto owned = std::make_unique<Action>(action);
        g_signal_connect_data(item, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer f) { (*static_cast<Action*>(f))(); }),
                              owned.release(), [](gpointer f, GClosure*) { std::unique_ptr<Action>(static_cast<Action*>(f)); },
                              GConnectFlags{});
        gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
        gtk_widget_show(item);
    };
    add(tray_open_label, actions.open);
    add(tray_quit_label, actions.quit);
    return menu;
}

}  // namespace nivro::shell
