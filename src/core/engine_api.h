#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace nivro {

// The engine's own web API, through which NIVRO reads what the tunnel measures: on loopback,
// on a port picked for this engine, with a secret only NIVRO (and, on Windows, the service
// that runs the engine) knows.
struct EngineApi {
    std::string controller;  // "127.0.0.1:<port>"
    std::string secret;      // 32 random bytes, hex
    std::string outbound;    // the tag of the outbound that carries the selected traffic
};

// {"controller", "secret", "outbound"}, as the Windows tunnel service hands the API of the
// engine it runs to the user who owns that tunnel; and back (nothing when it is not that).
nlohmann::json engine_api_json(const EngineApi& api);
std::optional<EngineApi> engine_api_from(const nlohmann::json& value);

// A free loopback port and a fresh secret for an engine on `config`; nothing when the system
// gives neither.
std::optional<EngineApi> new_engine_api(const nlohmann::json& config);

// `config` with "experimental" replaced by exactly the API's settings: whatever the Service
// API sent there (a UI to serve or download, a cache file, an API of its own) is dropped.
nlohmann::json with_engine_api(nlohmann::json config, const EngineApi& api);

// `config` without "experimental": what the Windows tunnel service, which sets its own, is sent.
nlohmann::json without_experimental(nlohmann::json config);

// The outbound the selection's traffic leaves by: the route's final one when it is not
// direct, else the first rule's that is not, else the first outbound that is neither direct,
// block nor dns. Empty when there is none.
std::string selected_outbound(const nlohmann::json& config);

}  // namespace nivro
