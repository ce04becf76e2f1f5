#include "shell/gtk/shell.h"

#include "build_config.h"
#include "core/service_request.h"
#include "core/settings_store.h"
#include "core/supervisor.h"
#include "shell/gtk/main_thread.h"
#include "shell/page_response.h"
#include "shell/quit_sequence.h"
#include "shell/gtk/window_icon.h"

namespace nivro::shell {

Shell::Shell(ShellSetup setup, AppState& state) : setup_(std::move(setup)), state_(state) {
    // Every service request of every command can be abandoned by the quit.
    setup_.config.service.cancel = &cancel_;
    bodies_ = make_command_bodies(setup_.config, state_);
}

Shell::~Shell() = default;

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
    self->router_ = std::make_unique<BridgeRouter>(*self->window_, self->bodies_, self->worker_,
                                                   [](std::function<void()> task) { post_to_main(std::move(task)); });
    auto host = PageHost::create(page, [self](BridgeCall call) { self->router_->handle(std::move(call)); });
    if (auto* failure = std::get_if<std::string>(&host)) return *failure;
    auto& view = std::get<std::unique_ptr<PageHost>>(host);
    PageHost* page_host = view.get();
    if (!self->window_->set_content(std::move(view))) return std::string("cannot put the page into the window");
    page_host->load_start_page();
    return shell;
}

std::string Shell::setup_hook() {
    TrayActions actions;
    actions.open = [this] { show_main_window(); };
    actions.quit = [this] { quit(); };
    auto tray = make_tray(icon_.get(), std::move(actions));
    if (auto* failure = std::get_if<std::string>(&tray)) return *failure;
    tray_ = std::move(std::get<std::unique_ptr<Tray>>(tray));

    if (!start_minimized_flag(setup_.config.data_base, setup_.config.app_id)) window_->show_and_focus();
    return {};
}

void Shell::show_main_window() {
    if (quitting_) return;
    window_->show_main_window();
}

void Shell::quit() {
    if (quitting_) return;
    quitting_ = true;
    if (router_) router_->stop_commands();
    window_->hide();
    if (tray_) tray_->hide();
    queue_quit(worker_, cancel_, [this] { stop_engine(); }, [] { post_to_main([] { gtk_main_quit(); }); });
}

void Shell::stop_engine() { stop_tunnel(state_, setup_.config.program_dir, setup_.config.engine_image); }

int Shell::run() {
    gtk_main();
    return 0;
}

}  // namespace nivro::shell
