// The engine's own web API ("experimental.clash_api"), as far as NIVRO reads it.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace nivro::standin {

// Listens on "experimental.clash_api.external_controller" when the configuration names
// one and serves it on threads of its own until the process ends. The real engine's
// fatal error text when it cannot listen; nullopt otherwise.
std::optional<std::string> start_clash_api(const nlohmann::json& config);

}  // namespace nivro::standin
