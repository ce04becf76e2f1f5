/*
 * Finds a process's tray item over the session D-Bus and presses an entry of its menu, playing the
 * part of a tray host. The path runs from the watcher's list of items, through the process id
 * behind each bus name, to the item's menu path, then the menu layout, and last a "clicked" event
 * for the id found there. Nothing is kept between calls: each public function takes the bus and
 * asks again. GLib objects are held in unique_ptrs, so early returns release them too.
 */
#include "tray_menu.h"

#include <gio/gio.h>

#include <memory>
#include <optional>

namespace nivro::e2e {
namespace {

struct ObjectUnref {
    void operator()(gpointer p) const { g_object_unref(p); }
};
struct VariantUnref {
    void operator()(GVariant* v) const { g_variant_unref(v); }
};
struct ErrorFree {
    void operator()(GError* e) const { g_error_free(e); }
};
using Bus = std::unique_ptr<GDBusConnection, ObjectUnref>;
using Variant = std::unique_ptr<GVariant, VariantUnref>;

// Blocks for up to 5000 ms. A floating `args`, as g_variant_new returns, is consumed by the call,
// so callers don't free it. On failure the reply is null and `error`, if given, gets the method
// name and the message.
Variant call(GDBusConnection* bus, const std::string& dest, const std::string& path,
             const char* iface, const char* method, GVariant* args, std::string* error = nullptr) {
    GError* raw = nullptr;
    Variant reply(g_dbus_connection_call_sync(bus, dest.c_str(), path.c_str(), iface, method, args,
                                              nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
                                              &raw));
    std::unique_ptr<GError, ErrorFree> err(raw);
    if (err && error) *error = std::string(method) + ": " + err->message;
    return reply;
}

// Get answers with the value boxed in a variant, "(v)"; the caller receives the unboxed value and
// owns it. Null when the call failed.
Variant property(GDBusConnection* bus, const std::string& dest, const std::string& path,
                 const char* iface, const char* name) {
    Variant reply = call(bus, dest, path, "org.freedesktop.DBus.Properties", "Get",
                         g_variant_new("(ss)", iface, name));
    if (!reply) return nullptr;
    GVariant* boxed = nullptr;
    g_variant_get(reply.get(), "(v)", &boxed);
    return Variant(boxed);
}

struct Item {
    std::string service;
    std::string menu_path;
};

std::optional<Item> find_item(GDBusConnection* bus, pid_t pid) {
    Variant items = property(bus, "org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher",
                             "org.kde.StatusNotifierWatcher", "RegisteredStatusNotifierItems");
    if (!items) return std::nullopt;
    GVariantIter iter;
    g_variant_iter_init(&iter, items.get());
    const gchar* entry = nullptr;
    // "&s" lends a pointer into `items`, which therefore has to outlive the loop.
    while (g_variant_iter_next(&iter, "&s", &entry)) {
        std::string text = entry;
        auto slash = text.find('/');
        std::string service = text.substr(0, slash);
        // An entry may carry its object path or be a bare bus name. ":1.42/org/x/Item" splits into
        // ":1.42" and "/org/x/Item"; "org.x.Item" has no slash, so substr(0, npos) keeps it whole
        // and the default path is used.
        std::string path = slash == std::string::npos ? "/StatusNotifierItem" : text.substr(slash);
        Variant owner =
            call(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                 "GetConnectionUnixProcessID", g_variant_new("(s)", service.c_str()));
        // Stays 0 if the name's owner can't be looked up, for instance because it has just left
        // the bus; that entry is then skipped as not matching `pid`.
        guint32 owner_pid = 0;
        if (owner) g_variant_get(owner.get(), "(u)", &owner_pid);
        if (static_cast<pid_t>(owner_pid) != pid) continue;
        Variant menu = property(bus, service, path, "org.kde.StatusNotifierItem", "Menu");
        // An item without a readable Menu counts as not found, so tray_item_registered() is true
        // only once the menu path is available.
        if (!menu) return std::nullopt;
        return Item{service, g_variant_get_string(menu.get(), nullptr)};
    }
    return std::nullopt;
}

// Drops each underscore, so "_Quit" compares equal to "Quit". The label searched for is not
// stripped and has to be given without underscores.
std::string without_mnemonics(const std::string& label) {
    std::string out;
    for (char c : label) {
        if (c != '_') out += c;
    }
    return out;
}

// Walks a dbusmenu layout node "(ia{sv}av)" for the id of the labelled item.
std::optional<gint32> find_label(GVariant* node, const std::string& label) {
    gint32 id = 0;
    GVariant* props = nullptr;
    GVariant* children = nullptr;
    // The "@" formats hand out new references, which the two owners on the next line release.
    g_variant_get(node, "(i@a{sv}@av)", &id, &props, &children);
    Variant props_owner(props), children_owner(children);
    const gchar* text = nullptr;
    // The node itself is tested before its children, so the search is depth first and the first
    // match in menu order wins.
    if (g_variant_lookup(props, "label", "&s", &text) && without_mnemonics(text) == label)
        return id;
    GVariantIter iter;
    g_variant_iter_init(&iter, children);
    GVariant* child = nullptr;
    while (g_variant_iter_next(&iter, "v", &child)) {
        Variant child_owner(child);
        if (auto found = find_label(child, label)) return found;
    }
    return std::nullopt;
}

Bus session_bus() {
    return Bus(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr));
}

}  // namespace

bool tray_item_registered(pid_t pid) {
    Bus bus = session_bus();
    return bus && find_item(bus.get(), pid).has_value();
}

bool session_bus_has(const std::string& name) {
    Bus bus = session_bus();
    if (!bus) return false;
    Variant reply =
        call(bus.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
             "NameHasOwner", g_variant_new("(s)", name.c_str()));
    gboolean owned = FALSE;
    if (reply) g_variant_get(reply.get(), "(b)", &owned);
    return owned;
}

std::string click_tray_menu_item(pid_t pid, const std::string& label) {
    Bus bus = session_bus();
    if (!bus) return "no session bus";
    auto item = find_item(bus.get(), pid);
    if (!item) return "no StatusNotifierItem of process " + std::to_string(pid);
    std::string error;
    // The null entry ends the list for "^as" below.
    const char* names[] = {"label", nullptr};
    // Asks from the root item 0, to unlimited depth (-1), for the label property alone.
    Variant layout = call(bus.get(), item->service, item->menu_path, "com.canonical.dbusmenu",
                          "GetLayout", g_variant_new("(ii^as)", 0, -1, names), &error);
    if (!layout) return error;
    guint32 revision = 0;
    GVariant* root = nullptr;
    g_variant_get(layout.get(), "(u@(ia{sv}av))", &revision, &root);
    Variant root_owner(root);
    auto id = find_label(root, label);
    if (!id) return "no menu item labelled " + label;
    Variant done =
        call(bus.get(), item->service, item->menu_path, "com.canonical.dbusmenu", "Event",
             g_variant_new("(isvu)", *id, "clicked", g_variant_new_int32(0), 0u), &error);
    // Success means the item's process answered the Event call, not that the action behind the
    // entry has finished.
    return done ? std::string() : error;
}

}  // namespace nivro::e2e
