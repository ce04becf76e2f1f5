/*
 * Builds the complete answer for a packaged path. Found files and 404s both pass through
 * with_headers, so the policy and nosniff are on each of them.
 */
#include "shell/page_response.h"

#include "shell/asset_table.h"

namespace nivro::shell {

std::string content_security_policy(std::string_view service_origin) {
    std::string csp =
        "default-src 'self'; style-src 'self' 'unsafe-inline'; font-src 'self'; img-src 'self' data:; "
        "connect-src 'self'";
    // An empty service origin leaves connect-src at 'self' alone. The appended text lands in
    // connect-src because that directive is last.
    if (!service_origin.empty()) {
        csp += ' ';
        csp += service_origin;
    }
    return csp;
}

namespace {

// Content-Length is taken from the body, so the body must be final before this call.
PageResponse with_headers(PageResponse r, std::string_view type, std::string_view csp) {
    // The type lives in the header set: the web view drops a type given any other way.
    r.headers = {
        {"Content-Type", std::string(type)},
        {"Content-Length", std::to_string(r.body.size())},
        {"Content-Security-Policy", std::string(csp)},
        {"X-Content-Type-Options", "nosniff"},
        {"Cache-Control", "no-cache"},
    };
    return r;
}

}  // namespace

PageResponse not_found(std::string_view csp) {
    return with_headers(PageResponse{404, "not found", {}}, "text/plain; charset=utf-8", csp);
}

PageResponse page_response(std::string_view path, std::string_view csp) {
    // Replaced before the lookup, so the content type also comes from "/index.html".
    if (path.empty() || path == "/") path = "/index.html";
    auto bytes = load_asset(path);
    if (!bytes) return not_found(csp);
    return with_headers(PageResponse{200, std::move(*bytes), {}}, content_type_for(path), csp);
}

}  // namespace nivro::shell
