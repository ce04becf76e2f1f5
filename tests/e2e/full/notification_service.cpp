/*
 * Runs a notification service on the session bus from a thread of its own, so that tests can read
 * what was sent to it. The constructor blocks until that thread has either claimed the bus name or
 * recorded a problem. Each Notify call is then handled on the service thread, which appends a note
 * and signals the condition variable that waiting tests sleep on. One mutex guards the notes and
 * the start-up result.
 */
#include "notification_service.h"

namespace nivro::e2e {

namespace {

constexpr const char* name = "org.freedesktop.Notifications";
constexpr const char* path = "/org/freedesktop/Notifications";
// GDBus checks incoming calls against this description before passing them on, so the format
// strings in on_call must agree with it. Registration uses interfaces[0], so this interface must
// stay first.
constexpr const char* introspection = R"xml(<node>
  <interface name="org.freedesktop.Notifications">
    <method name="GetCapabilities"><arg direction="out" type="as"/></method>
    <method name="Notify">
      <arg direction="in" type="s"/><arg direction="in" type="u"/><arg direction="in" type="s"/>
      <arg direction="in" type="s"/><arg direction="in" type="s"/><arg direction="in" type="as"/>
      <arg direction="in" type="a{sv}"/><arg direction="in" type="i"/><arg direction="out" type="u"/>
    </method>
    <method name="CloseNotification"><arg direction="in" type="u"/></method>
    <method name="GetServerInformation">
      <arg direction="out" type="s"/><arg direction="out" type="s"/>
      <arg direction="out" type="s"/><arg direction="out" type="s"/>
    </method>
  </interface>
</node>)xml";

}  // namespace

// thread_ is the last member declared, so the mutex, the condition variable and the flags exist
// before run() starts. Failure also sets ready_, which ends the wait; callers then learn of it
// from problem().
NotificationService::NotificationService(bool body_markup)
    : body_markup_(body_markup), thread_([this] { run(); }) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return ready_; });
}

NotificationService::~NotificationService() {
    if (context_) {
        g_main_context_invoke(context_, [](gpointer loop) -> gboolean {
            g_main_loop_quit(static_cast<GMainLoop*>(loop));
            return G_SOURCE_REMOVE;
        }, loop_);
    }
    thread_.join();
}

void NotificationService::run() {
    context_ = g_main_context_new();
    // Object registration remembers the thread-default context, so this push must come first for
    // on_call to be dispatched by this thread's loop.
    g_main_context_push_thread_default(context_);
    loop_ = g_main_loop_new(context_, FALSE);
    auto fail = [&](std::string why) {
        std::lock_guard lock(mutex_);
        problem_ = std::move(why);
        ready_ = true;
        changed_.notify_all();
    };

    GError* error = nullptr;
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(introspection, &error);
    bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!node || !bus_) {
        fail(std::string("no session bus: ") + (error ? error->message : "?"));
    } else {
        static const GDBusInterfaceVTable vtable = {on_call, nullptr, nullptr, {}};
        registration_ = g_dbus_connection_register_object(bus_, path, node->interfaces[0], &vtable, this,
                                                          nullptr, &error);
        // The object is registered before the name is requested, so whoever sees the name owned
        // finds the object there. Without a registration the name is not requested and error holds
        // the reason.
        GVariant* reply =
            registration_ ? g_dbus_connection_call_sync(bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                        "org.freedesktop.DBus", "RequestName",
                                                        g_variant_new("(su)", name, 4u), G_VARIANT_TYPE("(u)"),
                                                        G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error)
                          : nullptr;
        guint32 owned = 0;
        if (reply) {
            g_variant_get(reply, "(u)", &owned);
            g_variant_unref(reply);
        }
        // No reply leaves owned at 0. A reply of 3 also fails, but with error unset, so the
        // problem text ends after the name.
        if (owned != 1) {
            fail(std::string("cannot own ") + name + (error ? std::string(": ") + error->message : ""));
        } else {
            {
                std::lock_guard lock(mutex_);
                ready_ = true;
            }
            changed_.notify_all();
            // The destructor's quit is posted to the context as a source, so one sent before this
            // line waits there until the loop runs.
            g_main_loop_run(loop_);
            // GDBus shares the session connection within the process, so dropping our reference
            // may not close it, and the name could outlive this object.
            g_dbus_connection_call_sync(bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                        "org.freedesktop.DBus", "ReleaseName", g_variant_new("(s)", name),
                                        nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
        }
    }
    if (registration_) g_dbus_connection_unregister_object(bus_, registration_);
    if (error) g_error_free(error);
    if (node) g_dbus_node_info_unref(node);
    if (bus_) g_object_unref(bus_);
    g_main_loop_unref(loop_);
    g_main_context_pop_thread_default(context_);
    // Left to the destructor's invoke: it may still be posting to the context.
    g_main_context_unref(context_);
}

void NotificationService::on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                  const gchar* method, GVariant* parameters,
                                  GDBusMethodInvocation* invocation, gpointer data) {
    auto* self = static_cast<NotificationService*>(data);
    const std::string m = method;
    if (m == "GetCapabilities") {
        GVariantBuilder caps;
        g_variant_builder_init(&caps, G_VARIANT_TYPE("as"));
        g_variant_builder_add(&caps, "s", "body");
        if (self->body_markup_) g_variant_builder_add(&caps, "s", "body-markup");
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(as)", &caps));
    } else if (m == "Notify") {
        const gchar *app = nullptr, *icon = nullptr, *summary = nullptr, *body = nullptr;
        // The & strings point into parameters and are copied into the Note; arguments given
        // nullptr are skipped, including the id to replace, so a replacement is recorded as a
        // further note.
        g_variant_get(parameters, "(&su&s&s&s@as@a{sv}i)", &app, nullptr, &icon, &summary, &body, nullptr,
                      nullptr, nullptr);
        guint32 id = 0;
        {
            std::lock_guard lock(self->mutex_);
            self->notes_.push_back({app, icon, summary, body});
            // Notes are never removed, so the id is the note's position plus one: the first gets
            // 1, the third 3.
            id = static_cast<guint32>(self->notes_.size());
        }
        self->changed_.notify_all();
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", id));
    } else if (m == "GetServerInformation") {
        g_dbus_method_invocation_return_value(invocation,
                                              g_variant_new("(ssss)", "fake", "nivro-tests", "1", "1.2"));
    } else {
        // CloseNotification ends here with an empty reply and leaves the notes as they are.
        g_dbus_method_invocation_return_value(invocation, nullptr);
    }
}

std::vector<NotificationService::Note> NotificationService::notes() {
    std::lock_guard lock(mutex_);
    return notes_;
}

// Tests done before sleeping, so notes already recorded count, and again at time-out. It runs with
// mutex_ held, so it must not call notes().
bool NotificationService::wait_for(const std::function<bool(const std::vector<Note>&)>& done,
                                   std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return done(notes_); });
}

}  // namespace nivro::e2e
