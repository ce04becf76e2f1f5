#include "shell/bridge_router.h"

#include <memory>
#include <utility>

#include "core/service_request.h"

namespace nivro::shell {

using nlohmann::json;

BridgeRouter::BridgeRouter(WindowControls& window, const CommandBodies& bodies,
                           CommandWorker& worker, Post post_to_window)
    : window_(window), bodies_(bodies), worker_(worker), post_(std::move(post_to_window)) {}

void BridgeRouter::handle(BridgeCall call) {
    auto message = parse_json(call.text);
    if (!message || !message->is_object()) {
        call.reject("the bridge takes a JSON object");
        return;
    }
    if (auto op = message->find("op"); op != message->end()) {
        if (!op->is_string()) {
            call.reject("window operation must be a string");
        } else if (window_operation(window_, op->get<std::string>())) {
            call.resolve("null");
        } else {
            call.reject("window operation not allowed: " + op->get<std::string>());
        }
        return;
    }
    auto cmd = message->find("cmd");
    if (cmd == message->end() || !cmd->is_string()) {
        call.reject("command name must be a string");
        return;
    }
    if (stopped_) return;
    std::string name = cmd->get<std::string>();
    json args = message->contains("args") ? (*message)["args"] : json::object();
    // The answer functions may hold the view's own objects: they are only ever run, and
    // released, on the window's thread.
    auto pending = std::make_shared<BridgeCall>(std::move(call));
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
    });
}

}  // namespace nivro::shell
