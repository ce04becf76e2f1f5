#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace nivro {

// The engine's own web API, through which the figures are read: on loopback, on a port
// picked for this engine, with a secret only the process that runs the engine knows (NIVRO
// for its own engine, the Windows tunnel service for the service's, which never hands it on).
struct EngineApi {
    std::string controller;  // "127.0.0.1:<port>"
    std::string secret;      // 32 random bytes, hex
    std::string outbound;    // the tag of the outbound that carries the selected traffic
};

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

// The outbound the tunnel service tests delays through: the selected one, when every way
// out of it is a proxy protocol (a selector or urltest group counts when each of its members
// does; direct, block, dns or a tag that names nothing never), so that a delay test never
// leaves the machine unwrapped. Empty when the selected outbound is not such a one.
std::string proxy_outbound(const nlohmann::json& config);

}  // namespace nivro
