/*
 * Builds the tray icon and its popup menu. Start-up goes through make_tray, which waits a bounded
 * time for the session bus, asks it whether a StatusNotifier watcher runs, and from that answer
 * decides which icons to make and which failures count. The icons that were made are wrapped in
 * one Tray that passes each call on to them. The popup menu is built separately and keeps its own
 * copies of the actions.
 */
#include "shell/gtk/tray.h"

#include "shell/gtk/gobject_ptr.h"

#include <gdk/gdkx.h>

#include <memory>
#include <utility>

namespace nivro::shell {

namespace {

// How long the session bus may take to let us in.
constexpr guint bus_limit_ms = 5000;

// The session bus, or nothing when it has not let us in within the limit: a bus that
// accepts and never answers would otherwise hold start-up for good.
gobject_ptr<GDBusConnection> session_bus() {
    struct Pending {
        GDBusConnection* bus = nullptr;
        bool done = false;
    };
    // Shared with the callback, which may come after we stopped waiting.
    auto* pending = new std::shared_ptr<Pending>(std::make_shared<Pending>());
    std::shared_ptr<Pending> mine = *pending;
    GMainContext* context = g_main_context_new();
    // GLib delivers an async result to the context that was the thread default when the call
    // began. A private one lets the loop below run this call's callback without dispatching the
    // main loop's other sources.
    g_main_context_push_thread_default(context);
    gobject_ptr<GCancellable> cancel(g_cancellable_new());
    g_bus_get(
        G_BUS_TYPE_SESSION, cancel.get(),
        [](GObject*, GAsyncResult* result, gpointer data) {
            // Frees the heap-held shared_ptr on return; the Pending itself lives until the
            // waiter's copy is gone too.
            std::unique_ptr<std::shared_ptr<Pending>> owner(static_cast<std::shared_ptr<Pending>*>(data));
            GError* raw = nullptr;
            (*owner)->bus = g_bus_get_finish(result, &raw);
            gerror_ptr error(raw);
            (*owner)->done = true;
        },
        pending);
    // Cancelled at the limit; given up a second later if even that does not come back.
    const gint64 cancel_at = g_get_monotonic_time() + gint64{bus_limit_ms} * 1000;
    // Monotonic time is in microseconds: 5000 ms becomes 5,000,000, so the cancel comes after 5 s
    // and the wait ends after 6 s at the latest.
    const gint64 give_up_at = cancel_at + G_USEC_PER_SEC;
    while (!mine->done && g_get_monotonic_time() < give_up_at) {
        if (g_get_monotonic_time() >= cancel_at) g_cancellable_cancel(cancel.get());
        // Non-blocking, with a 10 ms sleep when idle: a blocking iteration could sleep past both
        // deadlines if the bus stays silent.
        if (!g_main_context_iteration(context, FALSE)) g_usleep(10 * 1000);
    }
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
    if (!mine->done) return {};
    return gobject_ptr<GDBusConnection>(std::exchange(mine->bus, nullptr));
}

bool watcher_running(GDBusConnection* bus) {
    GError* raw = nullptr;
    gvariant_ptr answer(g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                    "org.freedesktop.DBus", "NameHasOwner",
                                                    g_variant_new("(s)", "org.kde.StatusNotifierWatcher"),
                                                    G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &raw));
    gerror_ptr error(raw);
    // An error or a timeout counts as no watcher.
    if (!answer) return false;
    gboolean has = FALSE;
    g_variant_get(answer.get(), "(b)", &has);
    return has;
}

// Both icons of a desktop whose panel may show either, or one that comes later.
class CombinedTray final : public Tray {
public:
    // Either pointer may be null, hence the check before each call; with both null, shown() is
    // false.
    CombinedTray(std::unique_ptr<Tray> notifier, std::unique_ptr<Tray> xembed)
        : notifier_(std::move(notifier)), xembed_(std::move(xembed)) {}
    void hide() override {
        if (notifier_) notifier_->hide();
        if (xembed_) xembed_->hide();
    }
    bool shown() const override { return (notifier_ && notifier_->shown()) || (xembed_ && xembed_->shown()); }
    void set_tooltip(const std::string& text) override {
        if (notifier_) notifier_->set_tooltip(text);
        if (xembed_) xembed_->set_tooltip(text);
    }

private:
    std::unique_ptr<Tray> notifier_;
    std::unique_ptr<Tray> xembed_;
};

}  // namespace

std::variant<std::unique_ptr<Tray>, std::string> make_tray(GdkPixbuf* icon, TrayActions actions) {
    gobject_ptr<GDBusConnection> bus = session_bus();
    const bool watcher = bus && watcher_running(bus.get());
    std::unique_ptr<Tray> notifier;
    if (bus) {
        // Gets a copy of the actions, as the XEmbed icon below may need them too.
        auto made = make_status_notifier_tray(bus.get(), icon, actions, watcher);
        if (auto* tray = std::get_if<std::unique_ptr<Tray>>(&made)) {
            notifier = std::move(*tray);
        } else if (watcher) {
            // With a watcher running no XEmbed icon is tried, so this failure is final. Without
            // one the error is dropped and the XEmbed icon may still serve.
            return std::get<std::string>(made);
        }
    }
    // XEmbed icons exist only on X11.
    std::unique_ptr<Tray> xembed;
    if (!watcher && GDK_IS_X11_DISPLAY(gdk_display_get_default())) {
        auto made = make_status_icon_tray(icon, actions);
        if (auto* failure = std::get_if<std::string>(&made)) return *failure;
        xembed = std::move(std::get<std::unique_ptr<Tray>>(made));
    }
    return std::unique_ptr<Tray>(std::make_unique<CombinedTray>(std::move(notifier), std::move(xembed)));
}

GtkWidget* make_tray_popup(const TrayActions& actions) {
    GtkWidget* menu = gtk_menu_new();
    auto add = [menu](const char* label, const std::function<void()>& action) {
        GtkWidget* item = gtk_menu_item_new_with_label(label);
        using Action = std::function<void()>;
        // The item owns a heap copy of the action, so the menu may outlive the caller's
        // TrayActions. GLib runs the second lambda to delete it when the signal's closure goes.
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
