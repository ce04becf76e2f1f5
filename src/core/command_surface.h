#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

namespace nivro {

struct ConnectArgs {
    std::string route = "SE";
    bool system = false;
    std::optional<std::vector<std::string>> procs;
};

// The command bodies the dispatcher runs. A body left empty is declared but not
// available in this build: calls to it are rejected, never answered with a fake success.
struct CommandBodies {
    std::function<nlohmann::json()> get_routes;
    std::function<nlohmann::json(const ConnectArgs&)> connect;
    std::function<nlohmann::json()> disconnect;
    std::function<bool(bool)> set_autostart;
    std::function<void(bool)> set_start_minimized;
};

// A call the bridge refuses: unknown name or an argument that does not convert.
struct Rejection {
    std::string text;
};

using CallOutcome = std::variant<nlohmann::json, Rejection>;

// Matches `name` exactly, converts `args` in declaration order and runs the body.
// Nothing runs when the call is rejected.
CallOutcome dispatch(const CommandBodies& bodies, std::string_view name, const nlohmann::json& args);

}  // namespace nivro
