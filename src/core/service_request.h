#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/http.h"

namespace nivro {

inline constexpr std::chrono::milliseconds service_timeout{15000};
inline constexpr const char* service_user_agent = "NIVRO/0.1";

struct ServiceEndpoint {
    std::string base_url;  // e.g. https://host/api/nivro
    std::optional<std::filesystem::path> extra_ca;
    std::chrono::milliseconds timeout = service_timeout;
    const std::atomic<bool>* cancel = nullptr;
};

// One request to the Service API. Every outcome is one of four JSON values: the 2xx
// body passed through, {"ok":true}, {"ok":false,"status":N} or {"ok":false,"offline":true}.
// "GET" sends a GET; any other method a POST.
nlohmann::json request_service(const ServiceEndpoint& endpoint, std::string_view method,
                               std::string_view path,
                               const std::optional<nlohmann::json>& body = std::nullopt);

// The outcome mapping on its own, for callers that already hold a transport answer.
nlohmann::json outcome_of(const platform::HttpResponse& response);

// The member `name` of an object answer, copied whole; `fallback` when the answer is
// no object or lacks it.
nlohmann::json member_or(const nlohmann::json& answer, const char* name, nlohmann::json fallback);

// Deepest nesting of arrays and objects accepted from outside; far beyond any real
// configuration, far below what the recursive writer's stack can take.
inline constexpr int max_json_depth = 512;

// Parses a body as one JSON value without exceptions; nothing when it is not JSON
// (a raw NUL byte anywhere included) or nests deeper than max_json_depth.
std::optional<nlohmann::json> parse_json(std::string_view text);

}  // namespace nivro
