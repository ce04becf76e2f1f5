// The tray icon as a StatusNotifierItem of our own: Activate (a left click on the host's
// icon) shows the window, and the menu is exported with dbusmenu.
#include <libdbusmenu-glib/client.h>
#include <libdbusmenu-glib/menuitem.h>
#include <libdbusmenu-glib/server.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "build_config.h"
#include "shell/gtk/gobject_ptr.h"
#include "shell/gtk/tray.h"

namespace nivro::shell {

namespace {

// Exports a tray item and its menu on the session's D-Bus connection and announces them to the
// StatusNotifier watcher, whose hosts draw the icon. Hosts read the item through `on_get_property`
// and report clicks through `on_call`, which runs the owner's actions. Whether the icon can be
// seen depends on three flags, `hidden_`, `registered_` and `host_`; changes in the watcher or its
// hosts go through `set_shown_parts`, which tells the owner. The object and menu have to be
// exported before the item is registered, because a host may read them at once.
constexpr const char* item_path = "/StatusNotifierItem";
constexpr const char* menu_path = "/MenuBar";

constexpr const char* item_xml = R"xml(<node>
  <interface name="org.kde.StatusNotifierItem">
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="WindowId" type="i" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="IconPixmap" type="a(iiay)" access="read"/>
    <property name="OverlayIconName" type="s" access="read"/>
    <property name="AttentionIconName" type="s" access="read"/>
    <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <property name="Menu" type="o" access="read"/>
    <method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
    <signal name="NewTitle"/>
    <signal name="NewIcon"/>
    <signal name="NewToolTip"/>
    <signal name="NewStatus"><arg name="status" type="s"/></signal>
  </interface>
</node>)xml";

// ARGB32 in network byte order, as the item protocol carries pictures.
std::vector<guint8> argb_of(GdkPixbuf* icon) {
    // Each pixel becomes four bytes, alpha first: an opaque RGB pixel 10, 20, 30 gives 255, 10,
    // 20, 30. No icon gives an empty vector, which `pixmaps` turns into an empty list.
    std::vector<guint8> out;
    if (!icon) return out;
    const int w = gdk_pixbuf_get_width(icon), h = gdk_pixbuf_get_height(icon);
    const int stride = gdk_pixbuf_get_rowstride(icon), channels = gdk_pixbuf_get_n_channels(icon);
    const bool alpha = gdk_pixbuf_get_has_alpha(icon);
    const guint8* px = gdk_pixbuf_read_pixels(icon);
    out.reserve(static_cast<std::size_t>(w * h * 4));
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            // Rows are found by the stride, not by width times channels, since a pixbuf may pad
            // its rows. Channels is 3 without alpha and 4 with it, so `p[3]` is read only when
            // there is alpha.
            const guint8* p = px + y * stride + x * channels;
            out.push_back(alpha ? p[3] : 255);
            out.push_back(p[0]);
            out.push_back(p[1]);
            out.push_back(p[2]);
        }
    }
    return out;
}

// One tray item on the bus. It lives on the heap and must not move: GDBus callbacks hold `this`,
// and the menu items hold pointers into `actions_`.
class StatusNotifierTray final : public Tray {
public:
    StatusNotifierTray(GDBusConnection* bus, GdkPixbuf* icon, TrayActions actions)
        : bus_(retain(bus)), actions_(std::move(actions)), icon_(argb_of(icon)) {
        if (icon) {
            icon_w_ = gdk_pixbuf_get_width(icon);
            icon_h_ = gdk_pixbuf_get_height(icon);
        }
        // The process id keeps the name apart from other running programs: process 4321 asks for
        // org.kde.StatusNotifierItem-4321-1.
        name_ = "org.kde.StatusNotifierItem-" + std::to_string(getpid()) + "-1";
    }

    ~StatusNotifierTray() override {
        // A host query may still be in flight with `this` as its data. Cancelling makes its
        // callback end with an error it recognizes before it touches the object.
        g_cancellable_cancel(cancel_.get());
        if (retry_id_) g_source_remove(retry_id_);
        if (signal_id_) g_dbus_connection_signal_unsubscribe(bus_.get(), signal_id_);
        hide();
        if (popup_) {
            gtk_widget_destroy(popup_);
            g_object_unref(popup_);
        }
    }

    // Runs once, in an order where each step needs the one before. An empty string means success;
    // on failure the destructor undoes what was done, guided by the ids and flags that are still
    // zero or false.
    std::string build(bool register_now) {
        GError* raw = nullptr;
        info_.reset(g_dbus_node_info_new_for_xml(item_xml, &raw));
        gerror_ptr error(raw);
        if (!info_) return "cannot describe the tray item";

        if (auto failure = build_menu(); !failure.empty()) return failure;

        static const GDBusInterfaceVTable vtable = {&StatusNotifierTray::on_call, &StatusNotifierTray::on_get_property,
                                                    nullptr, {}};
        // GLib wants an empty error slot for each call, so `raw` is cleared before it is reused;
        // `error` then frees the old error and owns the new one.
        raw = nullptr;
        object_id_ = g_dbus_connection_register_object(bus_.get(), item_path, info_->interfaces[0], &vtable, this,
                                                       nullptr, &raw);
        error.reset(raw);
        if (object_id_ == 0) return std::string("cannot export the tray item: ") + (error ? error->message : "");

        raw = nullptr;
        gvariant_ptr owned(g_dbus_connection_call_sync(
            bus_.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
            g_variant_new("(su)", name_.c_str(), 4u /* do not queue */), G_VARIANT_TYPE("(u)"),
            G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &raw));
        error.reset(raw);
        guint result = 0;
        if (owned) g_variant_get(owned.get(), "(u)", &result);
        // 1 means this connection is now the primary owner. If another connection holds the name,
        // the call itself succeeds with 3, so the build fails here with no bus error to append. A
        // failed call leaves `result` at 0.
        if (result != 1) return std::string("cannot own the tray item's bus name") + (error ? std::string(": ") + error->message : "");
        named_ = true;

        // With `register_now` a refusal fails the whole build. Without it, registration waits
        // until the name watch below sees a watcher. The flags are set directly, so
        // `shown_changed` is not called during the build and the caller reads `shown()`
        // afterwards.
        if (register_now) {
            if (auto failure = register_with_watcher(); !failure.empty()) return failure;
            registered_ = true;
            host_ = host_registered_now();
        }
        // Hosts come and go: the watcher says so.
        signal_id_ = g_dbus_connection_signal_subscribe(
            bus_.get(), "org.kde.StatusNotifierWatcher", "org.kde.StatusNotifierWatcher", nullptr,
            "/StatusNotifierWatcher", nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
            [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* signal, GVariant*, gpointer self) {
                const std::string name = signal;
                if (name == "StatusNotifierHostRegistered" || name == "StatusNotifierHostUnregistered") {
                    // Asks instead of concluding from the signal: one host leaving does not mean
                    // that none is left.
                    static_cast<StatusNotifierTray*>(self)->ask_for_host();
                }
            },
            this, nullptr);
        // A watcher that starts late, or restarts and forgets its items: register again
        // when it comes; one that goes takes the icon with it.
        watch_id_ = g_bus_watch_name_on_connection(
            bus_.get(), "org.kde.StatusNotifierWatcher", G_BUS_NAME_WATCHER_FLAGS_NONE,
            [](GDBusConnection*, const gchar*, const gchar*, gpointer self) {
                auto* me = static_cast<StatusNotifierTray*>(self);
                // A new watcher gets a full set of tries. If the build has already registered,
                // `register_again` returns at once and the item is not registered twice.
                me->register_attempts_ = 0;
                me->register_again();
            },
            [](GDBusConnection*, const gchar*, gpointer self) {
                auto* me = static_cast<StatusNotifierTray*>(self);
                me->set_shown_parts(false, false);
            },
            this, nullptr);
        return {};
    }

    // All three must hold: a registered item without a host is drawn nowhere, and a host does not
    // help before the registration is accepted.
    bool shown() const override { return !hidden_ && registered_ && host_; }

    void set_tooltip(const std::string& text) override {
        if (text == tooltip_) return;
        // Stored before the signal, which carries no text: a host answers it by reading the
        // ToolTip property again. After `hide` there is no object left, and the text is only
        // stored.
        tooltip_ = text;
        if (object_id_) {
            g_dbus_connection_emit_signal(bus_.get(), nullptr, item_path, "org.kde.StatusNotifierItem", "NewToolTip",
                                          nullptr, nullptr);
        }
    }

    // Final for this object, as nothing clears `hidden_` again. A second call, such as the
    // destructor's after the quit, does nothing.
    void hide() override {
        if (hidden_) return;
        hidden_ = true;
        // The watch goes before the name is given up, so a watcher that appears later cannot start
        // another registration.
        if (watch_id_) g_bus_unwatch_name(watch_id_);
        watch_id_ = 0;
        if (object_id_) {
            g_dbus_connection_emit_signal(bus_.get(), nullptr, item_path, "org.kde.StatusNotifierItem", "NewStatus",
                                          g_variant_new("(s)", "Passive"), nullptr);
            g_dbus_connection_unregister_object(bus_.get(), object_id_);
            object_id_ = 0;
        }
        if (named_) {
            // Releasing the name is what tells the watcher and its hosts the item is gone.
            gvariant_ptr ignored(g_dbus_connection_call_sync(bus_.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                             "org.freedesktop.DBus", "ReleaseName",
                                                             g_variant_new("(s)", name_.c_str()), nullptr,
                                                             G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr));
            named_ = false;
        }
        menu_server_.reset();
        // Signals are only queued when emitted; the flush waits until they are written, in case
        // the process ends right after.
        g_dbus_connection_flush_sync(bus_.get(), nullptr, nullptr);
    }

private:
    // Whether the watcher has a host that shows its items.
    bool host_registered_now() {
        // Blocks for up to 5 seconds, unlike `ask_for_host`, because the build needs the answer
        // before it returns. A failed call counts as no host.
        gvariant_ptr answer(g_dbus_connection_call_sync(
            bus_.get(), "org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher", "org.freedesktop.DBus.Properties",
            "Get", g_variant_new("(ss)", "org.kde.StatusNotifierWatcher", "IsStatusNotifierHostRegistered"),
            G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr));
        return host_in(answer.get());
    }

    static bool host_in(GVariant* answer) {
        if (!answer) return false;
        GVariant* value = nullptr;
        g_variant_get(answer, "(v)", &value);
        // Unpacking a variant hands out a new reference, which `owned` drops on return. The type
        // is checked first because `g_variant_get_boolean` accepts nothing but a boolean.
        gvariant_ptr owned(value);
        return value && g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(value);
    }

    // Asks the same question without blocking the main loop; the answer arrives in `set_host`. An
    // error other than cancellation counts as no host.
    void ask_for_host() {
        g_dbus_connection_call(
            bus_.get(), "org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher", "org.freedesktop.DBus.Properties",
            "Get", g_variant_new("(ss)", "org.kde.StatusNotifierWatcher", "IsStatusNotifierHostRegistered"),
            G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, 5000, cancel_.get(),
            [](GObject* source, GAsyncResult* result, gpointer self) {
                GError* raw = nullptr;
                gvariant_ptr answer(g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &raw));
                gerror_ptr error(raw);
                // Cancelled: the item is gone, and `self` with it.
                if (error && g_error_matches(error.get(), G_IO_ERROR, G_IO_ERROR_CANCELLED)) return;
                static_cast<StatusNotifierTray*>(self)->set_host(host_in(answer.get()));
            },
            this);
    }

    // A watcher may own its name a moment before it answers: a refused registration is
    // tried again a few times.
    void register_again() {
        if (hidden_ || registered_) return;
        // Keeps `host_` as it is, since a host may have announced itself while the registration
        // was still being refused. The query that follows a success brings it up to date.
        set_shown_parts(register_with_watcher().empty(), host_);
        if (registered_) {
            // Counts the failures since the watcher appeared. The first sets the count to 1 and
            // starts a timer, the twentieth makes it 20 and stops, so there are at most 19 waits
            // of 250 ms, 4.75 seconds besides the calls themselves. A pending timer is not
            // doubled.
            ask_for_host();
        } else if (++register_attempts_ < 20 && !retry_id_) {
            retry_id_ = g_timeout_add(250, [](gpointer self) -> gboolean {
                auto* me = static_cast<StatusNotifierTray*>(self);
                // Cleared before the retry, which may start the next timer only while this is
                // zero. It also keeps the destructor from removing a source that has already
                // ended.
                me->retry_id_ = 0;
                me->register_again();
                return G_SOURCE_REMOVE;
            }, this);
        }
    }

    void set_host(bool host) { set_shown_parts(registered_, host); }

    // Both make the icon shown: a host may come before a refused registration is retried,
    // so a change of either is told.
    void set_shown_parts(bool registered, bool host) {
        // Compares the combined state before and after, so the owner hears only real changes.
        // Going from registered with a host to neither is one call; a host that appears before
        // registration is none. Once hidden, both sides are false and nothing is told.
        const bool was = shown();
        registered_ = registered;
        host_ = host;
        if (shown() != was && actions_.shown_changed) actions_.shown_changed();
    }

    std::string build_menu() {
        menu_server_.reset(dbusmenu_server_new(menu_path));
        gobject_ptr<DbusmenuMenuitem> root(dbusmenu_menuitem_new());
        if (!menu_server_ || !root) return "cannot create the tray menu";
        // The signal keeps the bare pointer `action`, so it must point to a member of `actions_`
        // and not to a local copy. The local reference to the item ends with each call; the root
        // keeps its children.
        auto add = [&](const char* label, std::function<void()>* action) -> bool {
            gobject_ptr<DbusmenuMenuitem> item(dbusmenu_menuitem_new());
            if (!item) return false;
            dbusmenu_menuitem_property_set(item.get(), DBUSMENU_MENUITEM_PROP_LABEL, label);
            dbusmenu_menuitem_property_set_bool(item.get(), DBUSMENU_MENUITEM_PROP_ENABLED, TRUE);
            dbusmenu_menuitem_property_set_bool(item.get(), DBUSMENU_MENUITEM_PROP_VISIBLE, TRUE);
            g_signal_connect(item.get(), DBUSMENU_MENUITEM_SIGNAL_ITEM_ACTIVATED,
                             G_CALLBACK(+[](DbusmenuMenuitem*, guint, gpointer f) {
                                 (*static_cast<std::function<void()>*>(f))();
                             }),
                             action);
            return dbusmenu_menuitem_child_append(root.get(), item.get());
        };
        if (!add(tray_open_label, &actions_.open) || !add(tray_quit_label, &actions_.quit)) {
            return "cannot create the tray menu's items";
        }
        dbusmenu_server_set_root(menu_server_.get(), root.get());
        return {};
    }

    // Passes only the bus name, so the watcher looks for the item at the standard path, which
    // `item_path` has to match. Blocks for up to 5 seconds; an empty string means the watcher
    // accepted.
    std::string register_with_watcher() {
        GError* raw = nullptr;
        gvariant_ptr answer(g_dbus_connection_call_sync(bus_.get(), "org.kde.StatusNotifierWatcher",
                                                        "/StatusNotifierWatcher", "org.kde.StatusNotifierWatcher",
                                                        "RegisterStatusNotifierItem", g_variant_new("(s)", name_.c_str()),
                                                        nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &raw));
        gerror_ptr error(raw);
        if (!answer) return std::string("cannot register the tray item: ") + (error ? error->message : "");
        return {};
    }

    // Builds the list of pictures with at most one entry: width, height and the ARGB bytes. The
    // size has to travel along because the bytes alone do not tell the shape.
    GVariant* pixmaps() const {
        GVariantBuilder list;
        g_variant_builder_init(&list, G_VARIANT_TYPE("a(iiay)"));
        if (!icon_.empty()) {
            GVariant* bytes = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, icon_.data(), icon_.size(), 1);
            g_variant_builder_add(&list, "(ii@ay)", icon_w_, icon_h_, bytes);
        }
        return g_variant_builder_end(&list);
    }

    // Answers each property named in `item_xml`; a property added there needs a branch here, or
    // its readers get the error at the end.
    static GVariant* on_get_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* property,
                                     GError** error, gpointer self) {
        auto* me = static_cast<StatusNotifierTray*>(self);
        const std::string p = property;
        if (p == "Category") return g_variant_new_string("ApplicationStatus");
        if (p == "Id") return g_variant_new_string(tray_id);
        if (p == "Title") return g_variant_new_string(build::product_name);
        if (p == "Status") return g_variant_new_string(me->hidden_ ? "Passive" : "Active");
        if (p == "WindowId") return g_variant_new_int32(0);
        if (p == "IconName" || p == "OverlayIconName" || p == "AttentionIconName") return g_variant_new_string("");
        if (p == "IconPixmap") return me->pixmaps();
        if (p == "ToolTip") {
            // An empty array has no element to take its type from, so the type is given. The
            // tooltip text goes into the title field, the third of the four.
            GVariant* none = g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0);
            return g_variant_new("(s@a(iiay)ss)", "", none, me->tooltip_.c_str(), "");
        }
        // Tells hosts that a left click should call Activate and not open the menu.
        if (p == "ItemIsMenu") return g_variant_new_boolean(FALSE);
        if (p == "Menu") return g_variant_new_object_path(menu_path);
        g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s", property);
        return nullptr;
    }

    static void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant*,
                        GDBusMethodInvocation* invocation, gpointer self) {
        auto* me = static_cast<StatusNotifierTray*>(self);
        const std::string m = method;
        // Answered first, so the host does not wait while the window or menu opens. None of the
        // methods has an out argument, so the empty reply fits them all, including
        // SecondaryActivate and Scroll, which do nothing more.
        g_dbus_method_invocation_return_value(invocation, nullptr);
        if (me->hidden_) return;
        if (m == "Activate") {
            me->actions_.open();
        } else if (m == "ContextMenu") {
            // Hosts without dbusmenu ask the item to show its own menu.
            if (!me->popup_) me->popup_ = GTK_WIDGET(g_object_ref_sink(make_tray_popup(me->actions_)));
            // The position the host sent is not used; GTK places the menu at the pointer.
            gtk_menu_popup_at_pointer(GTK_MENU(me->popup_), nullptr);
        }
    }

    struct NodeInfoUnref {
        void operator()(GDBusNodeInfo* n) const {
            if (n) g_dbus_node_info_unref(n);
        }
    };

    gobject_ptr<GDBusConnection> bus_;  // held for the process's life, before anything is exported
    // The exported menu's items point at `open` and `quit` in here, so this must outlive
    // `menu_server_`; members are destroyed in reverse order, which ensures it.
    TrayActions actions_;
    std::vector<guint8> icon_;
    int icon_w_ = 0;
    int icon_h_ = 0;
    std::string name_;
    std::string tooltip_ = build::product_name;
    std::unique_ptr<GDBusNodeInfo, NodeInfoUnref> info_;
    gobject_ptr<DbusmenuServer> menu_server_;
    // Zero in the ids below means there is nothing to undo, which is what `hide` and the
    // destructor test.
    guint object_id_ = 0;
    guint watch_id_ = 0;
    guint signal_id_ = 0;
    guint retry_id_ = 0;
    int register_attempts_ = 0;
    gobject_ptr<GCancellable> cancel_{g_cancellable_new()};
    bool named_ = false;
    bool hidden_ = false;
    bool registered_ = false;  // with the watcher that runs now
    bool host_ = false;        // that watcher has a host
    GtkWidget* popup_ = nullptr;  // sunk and owned here
};

}  // namespace

std::variant<std::unique_ptr<Tray>, std::string> make_status_notifier_tray(GDBusConnection* bus, GdkPixbuf* icon,
                                                                            TrayActions actions, bool register_now) {
    auto tray = std::make_unique<StatusNotifierTray>(bus, icon, std::move(actions));
    // Returning the failure destroys the tray, which takes back whatever `build` had already
    // exported or claimed on the bus.
    if (auto failure = tray->build(register_now); !failure.empty()) return failure;
    return std::unique_ptr<Tray>(std::move(tray));
}

}  // namespace nivro::shell
