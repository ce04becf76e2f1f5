/*
 * Decides by plain prefix tests where an address may go, and turns requests into responses.
 * Own-origin tests are case-sensitive, while outside schemes match in either case.
 */
#include "shell/page_origin.h"

#include <algorithm>

namespace nivro::shell {
namespace {

// Folds only `text`, and only its ASCII letters, so `prefix` must already be lower case.
bool starts_with_ignoring_case(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() &&
           std::equal(prefix.begin(), prefix.end(), text.begin(), [](char p, char t) {
               return p == (t >= 'A' && t <= 'Z' ? static_cast<char>(t - 'A' + 'a') : t);
           });
}

constexpr std::string_view origin_prefix = "nivro://app/";

}  // namespace

bool inside_page_origin(std::string_view uri) {
    return uri.substr(0, origin_prefix.size()) == origin_prefix;
}

bool opens_outside(std::string_view uri) {
    for (std::string_view scheme : {"http:", "https:", "mailto:", "tel:"}) {
        // The strict size test refuses a bare "http:" with nothing behind it.
        if (uri.size() > scheme.size() && starts_with_ignoring_case(uri, scheme)) return true;
    }
    return false;
}

bool top_navigation_allowed(std::string_view uri) {
    return inside_page_origin(uri);
}

bool frame_navigation_allowed(std::string_view uri) {
    return inside_page_origin(uri) || uri == "about:blank" || uri == "about:srcdoc";
}

PageResponse response_for_uri(std::string_view uri, std::string_view csp) {
    if (!inside_page_origin(uri)) return not_found(csp);
    std::string_view path = uri.substr(origin_prefix.size() - 1);
    path = path.substr(0, path.find_first_of("?#"));
    return page_response(path, csp);
}

std::string header_block(const PageResponse& response) {
    std::string block;
    for (const auto& [name, value] : response.headers) {
        // The separator goes between lines only, so the block has no trailing CR LF.
        if (!block.empty()) block += "\r\n";
        block += name;
        block += ": ";
        block += value;
    }
    return block;
}

}  // namespace nivro::shell
