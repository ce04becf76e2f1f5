#pragma once

#include <cstddef>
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
    // Should this tunnel's engine end by itself, traffic is blocked instead of let out.
    bool killswitch = false;
    // The network's own modes, asked of the Service API with the configuration.
    bool racing = false;
    bool bonding = false;
};

// The command bodies the dispatcher runs. A body left empty is declared but not
// available in this build: calls to it are rejected, never answered with a fake success.
struct CommandBodies {
    std::function<nlohmann::json()> get_routes;
    std::function<nlohmann::json(const ConnectArgs&)> connect;
    std::function<nlohmann::json()> disconnect;
    std::function<bool(bool)> set_autostart;
    // Whether the flag file was written or deleted as asked.
    std::function<bool(bool)> set_start_minimized;
    std::function<nlohmann::json(const std::vector<std::string>&)> get_running;
    std::function<nlohmann::json()> grant_engine_rights;
    std::function<nlohmann::json()> get_state;
    std::function<nlohmann::json(bool)> set_killswitch;
};

// What `get_running` accepts: at most this many names, each of at most this many characters
// (a Windows image name is bounded by the path limit).
inline constexpr std::size_t max_running_names = 256;
inline constexpr std::size_t max_image_name_chars = 260;

// A call the bridge refuses: unknown name or an argument that does not convert.
struct Rejection {
    std::string text;
};

using CallOutcome = std::variant<nlohmann::json, Rejection>;

// Whether a command starts, stops or reads the engine, and so must keep its place in line
// with the other such commands and with the handling of an engine's end. The rest (service
// requests, process scans, settings, the grant) may run beside them.
bool command_touches_tunnel(std::string_view name);

// Matches `name` exactly, converts `args` in declaration order and runs the body.
// Nothing runs when the call is rejected.
CallOutcome dispatch(const CommandBodies& bodies, std::string_view name, const nlohmann::json& args);

}  // namespace nivro
