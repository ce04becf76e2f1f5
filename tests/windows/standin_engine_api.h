// The engine's own web API ("experimental.clash_api") in the Windows stand-in engine.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace nivro::wintest {

// Listens on "experimental.clash_api.external_controller" when the configuration names
// one and serves it on threads of its own until the process ends. The real engine's
// fatal error text when it cannot listen; nullopt otherwise.
std::optional<std::string> start_engine_api(const nlohmann::json& config);

}  // namespace nivro::wintest
