#include "core/engine_readings.h"

#include <nlohmann/json.hpp>

#include "core/service_request.h"
#include "core/url.h"
#include "platform/http.h"

namespace nivro {

namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// Ours for the delay test's answer, a little above the engine's own limit.
constexpr auto delay_request_limit = std::chrono::milliseconds(engine_delay_timeout_ms) + 200ms;
// For a short answer: the byte totals.
constexpr auto short_request_limit = 1000ms;
// After the head, the rest of a small answer.
constexpr auto body_limit = 1000ms;

// Plain http on loopback, never through a proxy, the secret in its header.
platform::HttpResponse api_get(const EngineApi& api, const std::string& target,
                               std::chrono::milliseconds limit, const std::atomic<bool>& cancel) {
    platform::HttpRequest request;
    request.url = "http://" + api.controller + target;
    request.user_agent = service_user_agent;
    request.head_timeout = limit;
    request.body_timeout = body_limit;
    request.headers = {{"Authorization", "Bearer " + api.secret}};
    request.direct = true;
    request.cancel = &cancel;
    return platform::http_exchange(request);
}

std::optional<double> number_member(const json& object, const char* name) {
    if (!object.is_object()) return std::nullopt;
    auto it = object.find(name);
    if (it == object.end() || !it->is_number()) return std::nullopt;
    return it->get<double>();
}

json complete_json(const platform::HttpResponse& response) {
    if (response.status != 200 || !response.body_complete) return json();
    return json::parse(response.body, nullptr, false);
}

}  // namespace

bool engine_answers(const EngineApi& api, std::chrono::milliseconds limit,
                    const std::atomic<bool>& cancel) {
    return api_get(api, "/version", limit, cancel).got_status;
}

DelayReading engine_delay(const EngineApi& api, const std::string& url,
                          const std::atomic<bool>& cancel) {
    const std::string target = "/proxies/" + percent_encode_component(api.outbound) +
                               "/delay?url=" + percent_encode_component(url) +
                               "&timeout=" + std::to_string(engine_delay_timeout_ms);
    auto answer = api_get(api, target, delay_request_limit, cancel);
    DelayReading reading;
    reading.answered = answer.got_status;
    // Any answer of the engine's is one; a refusal or time-out of the test is no delay.
    auto value = number_member(complete_json(answer), "delay");
    if (value && *value > 0 && *value < 1e6) reading.delay = static_cast<int>(*value);
    return reading;
}

TotalsReading engine_totals(const EngineApi& api, const std::atomic<bool>& cancel) {
    auto answer = api_get(api, "/connections", short_request_limit, cancel);
    TotalsReading reading;
    reading.answered = answer.got_status;
    const json read = complete_json(answer);
    reading.up = number_member(read, "uploadTotal");
    reading.down = number_member(read, "downloadTotal");
    if (!reading.up || !reading.down) reading.up = reading.down = std::nullopt;
    return reading;
}

}  // namespace nivro
