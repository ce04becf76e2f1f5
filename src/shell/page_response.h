#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace nivro::shell {

// The page's content security policy; the page may also connect to the service origin.
std::string content_security_policy(std::string_view service_origin);

struct PageResponse {
    int status = 404;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
};

// The answer of the packaged origin for a path ("/" is the start document): the file with
// its type, the policy and nosniff, or 404 with the same protective headers.
PageResponse page_response(std::string_view path, std::string_view csp);

PageResponse not_found(std::string_view csp);

}  // namespace nivro::shell
