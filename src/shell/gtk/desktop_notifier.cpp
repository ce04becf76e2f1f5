/*
 * Sends desktop notifications and looks for a notification service over the session bus, without
 * blocking. show runs on_bus, on_capabilities and notify_with in turn; find_service runs
 * on_bus_for_search, on_owner and, if nobody owns the name, on_activatable. Each chain has one
 * heap object that every callback takes into a unique_ptr and releases only to the next call, so
 * an early return frees it. The callbacks need a running GLib main loop in the context where the
 * chain began.
 */
#include "shell/gtk/desktop_notifier.h"

#include <gio/gio.h>

#include <memory>

namespace nivro::shell {

namespace {

constexpr const char* service = "org.freedesktop.Notifications";
constexpr const char* object_path = "/org/freedesktop/Notifications";
// Applies to each call by itself, so a chain of two may take up to twice as long.
constexpr int call_timeout_ms = 5000;

// Copies of the text, because show has returned long before the last step reads them.
struct Pending {
    std::string app_name, app_id, title, body;
};

// unique_ptr skips its deleter for null, so neither this nor VariantUnref has to test for it.
struct ErrorFree {
    void operator()(GError* e) const { g_error_free(e); }
};
struct VariantUnref {
    void operator()(GVariant* v) const { g_variant_unref(v); }
};

using Reply = std::unique_ptr<GVariant, VariantUnref>;

// The answer of a call, or nothing when it failed: why does not matter here.
Reply finish_call(GObject* source, GAsyncResult* result) {
    // The call sets either a reply or an error; the error is taken over only to be freed.
    GError* raw_error = nullptr;
    Reply reply(g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &raw_error));
    std::unique_ptr<GError, ErrorFree> error(raw_error);
    return reply;
}

// Whether an "(as)" answer lists `text`.
bool lists(GVariant* reply, const char* text) {
    bool found = false;
    GVariantIter* iter = nullptr;
    // This allocates an iterator, which is freed below.
    g_variant_get(reply, "(as)", &iter);
    // Borrowed from the reply through "&s", so it is not freed here.
    const gchar* item = nullptr;
    while (g_variant_iter_loop(iter, "&s", &item)) found = found || g_strcmp0(item, text) == 0;
    g_variant_iter_free(iter);
    return found;
}

// Only the body is ever escaped; the title goes out as it is.
void notify_with(GDBusConnection* bus, const Pending& p, bool markup) {
    const std::string body = markup ? escape_notification_markup(p.body) : p.body;
    // Left empty, so the notification offers no buttons. g_variant_new consumes both builders, and
    // they need no clearing.
    GVariantBuilder actions;
    g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
    GVariantBuilder hints;
    g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&hints, "{sv}", "desktop-entry", g_variant_new_string(p.app_id.c_str()));
    // The notification specification asks for a byte here, and 1 is normal urgency.
    g_variant_builder_add(&hints, "{sv}", "urgency", g_variant_new_byte(1));
    // The 0 replaces no earlier notification and the -1 leaves the expiry to the service. No
    // callback is given, so a failure goes unnoticed.
    g_dbus_connection_call(bus, service, object_path, service, "Notify",
                           g_variant_new("(susssasa{sv}i)", p.app_name.c_str(), 0u, p.app_id.c_str(),
                                         p.title.c_str(), body.c_str(), &actions, &hints, -1),
                           G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, call_timeout_ms, nullptr,
                           nullptr, nullptr);
}

// A service marks up bodies only when it says so; a plain one would show the escapes.
void on_capabilities(GObject* source, GAsyncResult* result, gpointer data) {
    std::unique_ptr<Pending> pending(static_cast<Pending*>(data));
    Reply reply = finish_call(source, result);
    if (!reply) return;  // no notification service
    notify_with(G_DBUS_CONNECTION(source), *pending, lists(reply.get(), "body-markup"));
}

void on_bus(GObject*, GAsyncResult* result, gpointer data) {
    std::unique_ptr<Pending> pending(static_cast<Pending*>(data));
    GError* raw_error = nullptr;
    GDBusConnection* bus = g_bus_get_finish(result, &raw_error);
    std::unique_ptr<GError, ErrorFree> error(raw_error);
    if (!bus) return;
    g_dbus_connection_call(bus, service, object_path, service, "GetCapabilities", nullptr,
                           G_VARIANT_TYPE("(as)"), G_DBUS_CALL_FLAGS_NONE, call_timeout_ms, nullptr,
                           on_capabilities, pending.release());
    g_object_unref(bus);  // the call holds its own reference
}

// Each path through the search calls answer once, in the step that settles the matter.
struct Search {
    std::function<void(bool)> answer;
};

void on_activatable(GObject* source, GAsyncResult* result, gpointer data) {
    std::unique_ptr<Search> search(static_cast<Search*>(data));
    Reply reply = finish_call(source, result);
    // A failed call counts as no service.
    search->answer(reply && lists(reply.get(), service));
}

void on_owner(GObject* source, GAsyncResult* result, gpointer data) {
    std::unique_ptr<Search> search(static_cast<Search*>(data));
    auto* bus = G_DBUS_CONNECTION(source);
    Reply reply = finish_call(source, result);
    // Stays FALSE when the call failed, so the search then goes on to the activatable names.
    gboolean owned = FALSE;
    if (reply) g_variant_get(reply.get(), "(b)", &owned);
    if (owned) {
        search->answer(true);
        return;
    }
    // A service that is not running may still be one the bus starts on demand, so being listed
    // here is enough.
    g_dbus_connection_call(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                           "ListActivatableNames", nullptr, G_VARIANT_TYPE("(as)"), G_DBUS_CALL_FLAGS_NONE,
                           call_timeout_ms, nullptr, on_activatable, search.release());
}

void on_bus_for_search(GObject*, GAsyncResult* result, gpointer data) {
    std::unique_ptr<Search> search(static_cast<Search*>(data));
    GError* raw_error = nullptr;
    GDBusConnection* bus = g_bus_get_finish(result, &raw_error);
    std::unique_ptr<GError, ErrorFree> error(raw_error);
    if (!bus) {
        // Without a session bus there can be no service, but the caller still gets its answer.
        search->answer(false);
        return;
    }
    g_dbus_connection_call(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                           "NameHasOwner", g_variant_new("(s)", service), G_VARIANT_TYPE("(b)"),
                           G_DBUS_CALL_FLAGS_NONE, call_timeout_ms, nullptr, on_owner, search.release());
    g_object_unref(bus);
}

}  // namespace

// Returns at once; the answer comes later from the main loop.
void DesktopNotifier::find_service(std::function<void(bool)> answer) {
    g_bus_get(G_BUS_TYPE_SESSION, nullptr, on_bus_for_search, new Search{std::move(answer)});
}

// Reads the input one character at a time, so the ampersands it adds are not escaped again: the 4
// characters of "AT&T" become 8.
std::string escape_notification_markup(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            default: out += c;
        }
    }
    return out;
}

DesktopNotifier::DesktopNotifier(std::string app_name, std::string app_id)
    : app_name_(std::move(app_name)), app_id_(std::move(app_id)) {}

void DesktopNotifier::show(const std::string& title, const std::string& body) const {
    g_bus_get(G_BUS_TYPE_SESSION, nullptr, on_bus, new Pending{app_name_, app_id_, title, body});
}

}  // namespace nivro::shell
