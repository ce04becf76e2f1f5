// The tray icon for panels without a StatusNotifier watcher: an XEmbed status icon.
#include "shell/gtk/gobject_ptr.h"
#include "shell/gtk/tray.h"

#include "build_config.h"

// The status icon is the only XEmbed tray GTK 3 offers; its deprecation is expected.
G_GNUC_BEGIN_IGNORE_DEPRECATIONS

namespace nivro::shell {

namespace {

// Shows the tray icon through GtkStatusIcon. `build` makes the icon and its popup menu once,
// before the tray is handed out; the other methods check for null and do nothing to a part that
// was not made. Clicks and embedding changes arrive as GTK signals and leave through `actions_`,
// and the owner asks `shown()` for the new state after each `shown_changed`.
class StatusIconTray final : public Tray {
public:
    explicit StatusIconTray(TrayActions actions) : actions_(std::move(actions)) {}

    ~StatusIconTray() override {
        // Disconnected before hiding: hiding can end the embedding, and its notification would
        // otherwise call an owner that is already letting this tray go.
        if (icon_) g_signal_handlers_disconnect_by_data(icon_.get(), this);
        hide();
        if (menu_) {
            gtk_widget_destroy(menu_);
            g_object_unref(menu_);
        }
    }

    std::string build(GdkPixbuf* icon) {
        icon_.reset(icon ? gtk_status_icon_new_from_pixbuf(icon) : gtk_status_icon_new());
        if (!icon_) return "cannot create the tray icon";
        menu_ = make_tray_popup(actions_);
        if (!menu_) return "cannot create the tray menu";
        // Takes over the menu's floating reference, so that the unref in the destructor has a
        // reference of its own to drop.
        g_object_ref_sink(menu_);
        gtk_status_icon_set_name(icon_.get(), tray_id);
        gtk_status_icon_set_title(icon_.get(), build::product_name);
        gtk_status_icon_set_tooltip_text(icon_.get(), build::product_name);
        g_signal_connect(icon_.get(), "button-release-event",
                         G_CALLBACK(+[](GtkStatusIcon*, GdkEventButton* ev, gpointer self) -> gboolean {
                             if (ev->type == GDK_BUTTON_RELEASE && ev->button == GDK_BUTTON_PRIMARY) {
                                 static_cast<StatusIconTray*>(self)->actions_.open();
                             }
                             return FALSE;
                         }),
                         this);
        g_signal_connect(icon_.get(), "popup-menu", G_CALLBACK(+[](GtkStatusIcon*, guint, guint, gpointer self) {
                             gtk_menu_popup_at_pointer(GTK_MENU(static_cast<StatusIconTray*>(self)->menu_), nullptr);
                         }),
                         this);
        // A tray manager takes the icon in (or lets it go) some time after it is made.
        g_signal_connect(icon_.get(), "notify::embedded", G_CALLBACK(+[](GObject*, GParamSpec*, gpointer self) {
                             auto* me = static_cast<StatusIconTray*>(self);
                             if (me->actions_.shown_changed) me->actions_.shown_changed();
                         }),
                         this);
        gtk_status_icon_set_visible(icon_.get(), TRUE);
        return {};
    }

    bool shown() const override {
        // Visible is only what this side asked for; the icon is on screen once a tray manager has
        // embedded it as well. Just after `build` this may still be false, and `notify::embedded`
        // tells when it changes.
        return icon_ && gtk_status_icon_get_visible(icon_.get()) && gtk_status_icon_is_embedded(icon_.get());
    }

    void set_tooltip(const std::string& text) override {
        if (icon_) gtk_status_icon_set_tooltip_text(icon_.get(), text.c_str());
    }

    void hide() override {
        if (icon_) gtk_status_icon_set_visible(icon_.get(), FALSE);
        if (menu_) gtk_menu_popdown(GTK_MENU(menu_));
    }

private:
    TrayActions actions_;
    gobject_ptr<GtkStatusIcon> icon_;
    GtkWidget* menu_ = nullptr;  // sunk and owned here
};

}  // namespace

std::variant<std::unique_ptr<Tray>, std::string> make_status_icon_tray(GdkPixbuf* icon, TrayActions actions) {
    auto tray = std::make_unique<StatusIconTray>(std::move(actions));
    // A failed `build` destroys the half-made tray on return, which the destructor's null checks
    // allow at each stage.
    if (auto failure = tray->build(icon); !failure.empty()) return failure;
    return std::unique_ptr<Tray>(std::move(tray));
}

}  // namespace nivro::shell

G_GNUC_END_IGNORE_DEPRECATIONS
