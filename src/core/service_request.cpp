#include "core/service_request.h"

#include "core/json_nesting.h"
#include "core/url.h"

namespace nivro {

using nlohmann::json;

json member_or(const json& answer, const char* name, json fallback) {
    if (answer.is_object()) {
        if (auto it = answer.find(name); it != answer.end()) return *it;
    }
    return fallback;
}

std::optional<json> parse_json(std::string_view text) {
    // Writing and copying a value recurse once per level: a deeper text would overflow
    // the stack later, so it counts as not JSON.
    if (!json_nesting_within(text, max_json_depth)) return std::nullopt;
    // The parser takes a NUL byte for the end of the text and would accept "[1]\0junk";
    // no JSON text holds a raw NUL.
    if (text.find('\0') != std::string_view::npos) return std::nullopt;
    json value = json::parse(text.begin(), text.end(), nullptr, false);
    if (value.is_discarded()) return std::nullopt;
    return value;
}

json outcome_of(const platform::HttpResponse& response) {
    if (!response.got_status) return json{{"ok", false}, {"offline", true}};
    if (response.status < 200 || response.status > 299) {
        return json{{"ok", false}, {"status", response.status}};
    }
    if (response.body_complete) {
        if (auto value = parse_json(response.body)) return std::move(*value);
    }
    return json{{"ok", true}};
}

json request_service(const ServiceEndpoint& endpoint, std::string_view method, std::string_view path,
                     const std::optional<json>& body) {
    auto url = whatwg_normalize(endpoint.base_url + std::string(path));
    if (!url) return outcome_of(platform::HttpResponse{});

    platform::HttpRequest request;
    request.url = std::move(*url);
    request.post = method != "GET";
    if (request.post && body) {
        request.json_body = body->dump(-1, ' ', false, json::error_handler_t::replace);
    }
    request.user_agent = service_user_agent;
    request.head_timeout = endpoint.timeout;
    request.body_timeout = endpoint.timeout;
    request.extra_ca = endpoint.extra_ca;
    request.cancel = endpoint.cancel;
    return outcome_of(platform::http_exchange(request));
}

}  // namespace nivro
