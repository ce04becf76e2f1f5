#include "shell/gtk/shell.h"

#include <glib-unix.h>

#include <csignal>

#include "build_config.h"
#include "core/service_request.h"
#include "core/settings_store.h"
#include "core/supervisor.h"
#include "shell/engine_end.h"
#include "shell/gtk/main_thread.h"
#include "shell/gtk/window_icon.h"
#include "shell/page_response.h"
#include "shell/quit_sequence.h"

namespace nivro::shell {

Shell::Shell(ShellSetup setup, AppState& state)
    : setup_(std::move(setup)), state_(state), notifier_(build::product_name, build::app_id) {
    // Every service request of every command can be abandoned by the quit.
    setup_.config.service.cancel = &cancel_;
    bodies_ = make_command_bodies(setup_.config, state_);
}

// The quit has stopped the engine by now, so no watching thread is left to use the hook.
Shell::~Shell() {
    for (guint source : signal_sources_) g_source_remove(source);
    state_.engine_ended = nullptr;
    if (window_) g_signal_handlers_disconnect_by_data(window_->gtk(), this);
}

std::variant<std::unique_ptr<Shell>, std::string> Shell::build(ShellSetup setup, AppState& state) {
    std::unique_ptr<Shell> shell(new Shell(std::move(setup), state));
    Shell* self = shell.get();
    self->icon_ = window_icon();
    if (!self->icon_) return std::string("cannot make the window icon");
    gtk_window_set_default_icon(self->icon_.get());
    self->window_ = std::make_unique<MainWindow>(self->icon_.get());

    PageHostOptions page;
    page.csp = content_security_policy(build::service_origin);
    page.data_dir = self->setup_.page_data_dir;
    page.cache_dir = self->setup_.page_cache_dir;
    page.automation = self->setup_.automation;
    self->router_ = std::make_unique<BridgeRouter>(
        *self->window_, self->bodies_, self->worker_,
        [](std::function<void()> task) { post_to_main(std::move(task)); }, self);
    auto host = PageHost::create(page, [self](BridgeCall call) { self->router_->handle(std::move(call)); });
    if (auto* failure = std::get_if<std::string>(&host)) return *failure;
    auto& view = std::get<std::unique_ptr<PageHost>>(host);
    self->page_ = view.get();
    if (!self->window_->set_content(std::move(view))) return std::string("cannot put the page into the window");
    // Each load of the page learns whether there is a tray to close into, and whether
    // the desktop can show notifications.
    self->page_->on_loaded([self] {
        self->tell_page_tray();
        // A reloaded page learns of a stall that goes on.
        if (self->stalled_) self->page_->send_event("tunnel_stalled", R"({"stalled":true})");
        if (self->unreachable_)
            self->page_->send_event("tunnel_unreachable", R"({"unreachable":true})");
        DesktopNotifier::find_service([self](bool found) {
            if (!self->quitting_) {
                self->page_->send_event("notifications", found ? R"({"available":true})" : R"({"available":false})");
            }
        });
    });
    report_engine_ends(
        state, self->worker_, self->setup_.config.program_dir, self->setup_.config.engine_image,
        [](std::function<void()> task) { post_to_main(std::move(task)); },
        [self](const std::string& data) {
            if (!self->quitting_) self->page_->send_event("tunnel_ended", data);
        });
    self->game_watch_ = std::make_unique<GameWatch>([self](const std::string& image) {
        post_to_main([self, data = nlohmann::json{{"proc", image}}.dump()] {
            if (!self->quitting_) self->page_->send_event("game_started", data);
        });
    });
    FiguresMonitor::Setup figures{state, self->setup_.config.service.base_url + "/routes"};
    figures.on_figures = [self](const nlohmann::json& data) {
        post_to_main([self, text = data.dump()] {
            if (!self->quitting_) self->page_->send_event("figures", text);
        });
    };
    figures.on_stalled = [self](bool stalled) { post_to_main([self, stalled] { self->set_stalled(stalled); }); };
    figures.on_unreachable = [self](bool unreachable) {
        post_to_main([self, unreachable] { self->set_unreachable(unreachable); });
    };
    self->figures_ = std::make_unique<FiguresMonitor>(std::move(figures));
    // Hidden (in the tray) or minimized: the figures are read for health only.
    for (const char* signal : {"show", "hide"}) {
        g_signal_connect_swapped(self->window_->gtk(), signal,
                                 G_CALLBACK(+[](Shell* me) { me->window_shown_changed(); }), self);
    }
    g_signal_connect(self->window_->gtk(), "window-state-event",
                     G_CALLBACK(+[](GtkWidget*, GdkEventWindowState* event, Shell* me) -> gboolean {
                         me->minimized_ = event->new_window_state & GDK_WINDOW_STATE_ICONIFIED;
                         me->window_shown_changed();
                         return FALSE;
                     }),
                     self);
    self->window_shown_changed();
    // A polite end (kill, a service manager, the end of the session, Ctrl-C) is a quit: the
    // engine is not left running without an owner. GLib runs these on the main loop.
    for (int signal : {SIGTERM, SIGINT, SIGHUP}) {
        self->signal_sources_.push_back(g_unix_signal_add(
            signal,
            [](gpointer me) -> gboolean {
                static_cast<Shell*>(me)->quit();
                return G_SOURCE_CONTINUE;
            },
            self));
    }
    self->page_->load_start_page();
    return shell;
}

std::string Shell::setup_hook() {
    TrayActions actions;
    actions.open = [this] { show_main_window(); };
    actions.quit = [this] { quit(); };
    actions.shown_changed = [this] { tray_changed(); };
    auto tray = make_tray(icon_.get(), std::move(actions));
    if (auto* failure = std::get_if<std::string>(&tray)) return *failure;
    tray_ = std::move(std::get<std::unique_ptr<Tray>>(tray));
    tray_shown_ = tray_->shown();
    // Closing goes to the tray only where a panel shows it; without one it ends NIVRO, or
    // the window would close to nowhere with the process and the tunnel running on.
    window_->on_close([this] {
        if (tray_shown_) {
            window_->hide();
        } else {
            quit();
        }
    });

    if (!start_minimized_flag(setup_.config.data_base, setup_.config.app_id)) {
        window_->show_and_focus();
    } else if (!tray_shown_) {
        // An XEmbed panel takes the icon in a moment after it is made: without a tray by
        // then, the window shows after all.
        g_timeout_add(tray_grace_ms, [](gpointer self) -> gboolean {
            auto* me = static_cast<Shell*>(self);
            if (!me->tray_shown_ && !me->quitting_) me->window_->show_and_focus();
            return G_SOURCE_REMOVE;
        }, this);
    }
    tell_page_tray();
    return {};
}

void Shell::tray_changed() {
    const bool shown = tray_ && tray_->shown();
    if (shown == tray_shown_ || quitting_) return;
    tray_shown_ = shown;
    tell_page_tray();
    // The icon was the way back to a hidden window.
    if (!shown && !window_->visible()) window_->show_and_focus();
}

void Shell::tell_page_tray() {
    if (page_ && tray_) page_->send_event("tray", tray_shown_ ? R"({"shown":true})" : R"({"shown":false})");
}

void Shell::window_shown_changed() {
    if (!figures_) return;
    figures_->set_window_shown(gtk_widget_get_visible(GTK_WIDGET(window_->gtk())) && !minimized_);
}

void Shell::set_stalled(bool stalled) {
    if (quitting_ || stalled == stalled_) return;
    stalled_ = stalled;
    update_tooltip();
    page_->send_event("tunnel_stalled", stalled ? R"({"stalled":true})" : R"({"stalled":false})");
}

void Shell::set_unreachable(bool unreachable) {
    if (quitting_ || unreachable == unreachable_) return;
    unreachable_ = unreachable;
    update_tooltip();
    page_->send_event("tunnel_unreachable",
                      unreachable ? R"({"unreachable":true})" : R"({"unreachable":false})");
}

// A silent engine says more than the failed tests it can no longer run.
void Shell::update_tooltip() {
    if (tray_) {
        tray_->set_tooltip(stalled_       ? tray_stalled_tooltip
                           : unreachable_ ? tray_unreachable_tooltip
                                          : build::product_name);
    }
}

void Shell::show_main_window() {
    if (quitting_) return;
    window_->show_main_window();
}

void Shell::quit() {
    if (quitting_) return;
    quitting_ = true;
    if (router_) router_->stop_commands();
    if (game_watch_) game_watch_->watch({}, false);
    if (figures_) figures_->stop();
    window_->hide();
    if (tray_) tray_->hide();
    queue_quit(worker_, cancel_, [this] { stop_engine(); }, [] { post_to_main([] { gtk_main_quit(); }); });
}

void Shell::notify(const std::string& title, const std::string& body) {
    if (!quitting_) notifier_.show(title, body);
}

void Shell::watch_games(std::vector<std::string> images, bool on) {
    if (game_watch_) game_watch_->watch(std::move(images), on && !quitting_);
}

void Shell::stop_engine() { stop_tunnel(state_, setup_.config.program_dir, setup_.config.engine_image); }

int Shell::run() {
    gtk_main();
    return 0;
}

}  // namespace nivro::shell
