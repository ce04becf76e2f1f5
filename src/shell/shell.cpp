/*
 * Ties the window, page, tray and command worker together and runs the GTK loop. build() makes the
 * window and the page, setup_hook() adds the tray and decides whether the window appears, and
 * run() blocks until the loop is quit. Bridge messages arrive on the main thread: window
 * operations are answered there at once, while commands go to the worker and their answers are
 * posted back. quitting_ is set once and turns away later commands and repeated quits.
 */
#include "shell/shell.h"

#include <nlohmann/json.hpp>

#include "build_config.h"
#include "core/service_request.h"
#include "core/settings_store.h"
#include "core/supervisor.h"
#include "shell/main_thread.h"
#include "shell/page_response.h"
#include "shell/quit_sequence.h"
#include "shell/window_icon.h"

namespace nivro::shell {

using nlohmann::json;

Shell::Shell(ShellSetup setup, AppState& state) : setup_(std::move(setup)), state_(state) {
    // Every service request of every command can be abandoned by the quit.
    setup_.config.service.cancel = &cancel_;
    // The config is passed on only after its cancel pointer is set. That pointer aims at a member,
    // so the Shell must outlive every request that uses it.
    bodies_ = make_command_bodies(setup_.config, state_);
}

Shell::~Shell() = default;

// Callbacks capture the raw `self`, which stays valid when the unique_ptr is returned, since the
// object itself does not move. On failure the partly built shell is destroyed and the error text
// is returned.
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
    auto host = PageHost::create(page, [self](std::string text, std::unique_ptr<BridgeReply> reply) {
        self->on_bridge(std::move(text), std::move(reply));
    });
    if (auto* failure = std::get_if<std::string>(&host)) return *failure;
    self->page_ = std::move(std::get<std::unique_ptr<PageHost>>(host));
    self->window_->set_content(self->page_->view());
    self->page_->load_start_page();
    return shell;
}

// Returns an empty string on success, otherwise the tray's error, in which case the window is
// never shown.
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

// The window and the icon vanish first, so the user sees the program go even while the worker is
// still finishing a command.
void Shell::quit() {
    if (quitting_) return;
    quitting_ = true;
    window_->hide();
    if (tray_) tray_->hide();
    // The last step runs on the worker, so gtk_main_quit is posted to the main thread, where it
    // ends the loop that run() is blocked in.
    queue_quit(worker_, cancel_, [this] { stop_engine(); }, [] { post_to_main([] { gtk_main_quit(); }); });
}

void Shell::stop_engine() { stop_tunnel(state_, setup_.config.engine_image); }

int Shell::run() {
    gtk_main();
    return 0;
}

void Shell::on_bridge(std::string text, std::unique_ptr<BridgeReply> reply) {
    auto message = parse_json(text);
    if (!message || !message->is_object()) {
        reply->reject("the bridge takes a JSON object");
        return;
    }
    // A message holding both "op" and "cmd" is treated as a window operation.
    if (auto op = message->find("op"); op != message->end()) {
        if (!op->is_string()) {
            reply->reject("window operation must be a string");
            return;
        }
        window_operation(op->get<std::string>(), *reply);
        return;
    }
    auto cmd = message->find("cmd");
    if (cmd == message->end() || !cmd->is_string()) {
        reply->reject("command name must be a string");
        return;
    }
    // Returns without an answer, which leaves the page's promise pending.
    if (quitting_) return;
    std::string name = cmd->get<std::string>();
    json args = message->contains("args") ? (*message)["args"] : json::object();
    // Shared ownership keeps the worker's closure copyable, which a captured unique_ptr would
    // prevent.
    std::shared_ptr<BridgeReply> pending(std::move(reply));
    worker_.submit([this, name = std::move(name), args = std::move(args), pending]() mutable {
        CallOutcome outcome = dispatch(bodies_, name, args);
        // The reply is only ever touched, and released, on the main thread.
        post_to_main([outcome = std::move(outcome), answer = std::move(pending)] {
            if (const auto* rejection = std::get_if<Rejection>(&outcome)) {
                answer->reject(rejection->text);
            } else {
                // With `replace`, invalid UTF-8 in the result becomes a replacement character; the
                // default handler would throw here.
                answer->resolve(std::get<json>(outcome).dump(-1, ' ', false, json::error_handler_t::replace));
            }
        });
    });
}

void Shell::window_operation(const std::string& op, BridgeReply& reply) {
    if (op == "minimize") {
        window_->minimize();
    } else if (op == "close") {
        window_->request_close();
    } else if (op == "hide") {
        window_->hide();
    } else if (op == "show") {
        window_->show();
    } else if (op == "focus") {
        window_->focus();
    } else if (op == "restore") {
        window_->restore();
    } else if (op == "start_drag") {
        window_->start_drag();
    } else {
        reply.reject("window operation not allowed: " + op);
        return;
    }
    // Window operations have no result, so the page's promise resolves with JSON null, even when
    // start_drag found no press to start from.
    reply.resolve("null");
}

}  // namespace nivro::shell
