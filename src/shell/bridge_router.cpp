/*
 * Sorts each bridge message into a window operation, a desktop operation or a command. Operations
 * are answered before handle returns; a command's job goes to the worker, and its outcome comes
 * back through post_. The call object travels along that path, so whichever step ends it holds the
 * means to answer.
 */
#include "shell/bridge_router.h"

#include <memory>
#include <utility>

#include "core/service_request.h"

namespace nivro::shell {

using nlohmann::json;

BridgeRouter::BridgeRouter(WindowControls& window, const CommandBodies& bodies,
                           CommandWorker& worker, Post post_to_window, DesktopServices* services)
    : window_(window),
      bodies_(bodies),
      worker_(worker),
      post_(std::move(post_to_window)),
      services_(services) {}

void BridgeRouter::handle(BridgeCall call) {
    auto message = parse_json(call.text);
    if (!message || !message->is_object()) {
        call.reject("the bridge takes a JSON object");
        return;
    }
    // A message with both "op" and "cmd" is treated as an operation.
    if (auto op = message->find("op"); op != message->end()) {
        if (!op->is_string()) {
            call.reject("window operation must be a string");
            return;
        }
        const std::string name = op->get<std::string>();
        // The window gets the first look; a name it does not take goes on to the desktop's
        // services.
        if (window_operation(window_, name)) {
            call.resolve("null");
            return;
        }
        // Stands in for missing arguments, so "notify" without any is refused for its title and
        // body like any other bad call.
        static const json no_args = json::object();
        auto args = message->find("args");
        auto refusal = services_ ? desktop_operation(*services_, name, args == message->end() ? no_args : *args)
                                 : std::optional<std::string>("window operation not allowed: " + name);
        if (refusal) {
            call.reject(*refusal);
        } else {
            call.resolve("null");
        }
        return;
    }
    auto cmd = message->find("cmd");
    if (cmd == message->end() || !cmd->is_string()) {
        call.reject("command name must be a string");
        return;
    }
    // Malformed messages were still rejected above; a well-formed command is dropped here in
    // silence.
    if (stopped_) return;
    std::string name = cmd->get<std::string>();
    json args = message->contains("args") ? (*message)["args"] : json::object();
    // The answer functions may hold the view's own objects: they are only ever run, and
    // released, on the window's thread.
    auto pending = std::make_shared<BridgeCall>(std::move(call));
    const auto lane = command_touches_tunnel(name) ? CommandWorker::Lane::tunnel : CommandWorker::Lane::other;
    // The job uses this router's bodies_ and post_ when it runs, so the router must outlive the
    // worker's jobs. It is mutable so that pending can be moved into the posted task.
    worker_.submit([this, name = std::move(name), args = std::move(args), pending]() mutable {
        CallOutcome outcome = dispatch(bodies_, name, args);
        post_([outcome = std::move(outcome), answer = std::move(pending)] {
            if (const auto* rejection = std::get_if<Rejection>(&outcome)) {
                answer->reject(rejection->text);
            } else {
                answer->resolve(
                    std::get<json>(outcome).dump(-1, ' ', false, json::error_handler_t::replace));
            }
        });
    }, lane);
}

}  // namespace nivro::shell
