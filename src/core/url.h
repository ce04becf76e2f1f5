#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace nivro {

// Percent-encodes what the WHATWG URL parser would encode in an http(s) address
// (space, quotes, angle brackets, controls and non-ASCII bytes, per component) and
// drops the fragment. Nothing when the text is not an http(s) URL with a host.
std::optional<std::string> whatwg_normalize(std::string_view url);

// Encodes every byte except the RFC 3986 unreserved characters.
std::string percent_encode_component(std::string_view text);

}  // namespace nivro
