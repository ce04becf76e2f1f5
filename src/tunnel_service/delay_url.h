#pragma once

#include <cstddef>
#include <string_view>

namespace nivro::tunnel_service {

inline constexpr std::size_t max_delay_url_bytes = 2048;

// Whether the service runs delay tests to `url`, which the client gives with its start:
// "https://", a plain host (a name of letters, digits and hyphens in dot-separated labels,
// which covers a dotted IPv4 address; no IPv6 literal, no trailing dot), an optional port
// 1..65535, and a path of letters, digits, "-._~/!$&()*+,;=:" and %XX escapes. Nothing else:
// no credentials ("@" anywhere), no query, fragment, backslash, blank or non-ASCII byte,
// at most max_delay_url_bytes.
bool acceptable_delay_url(std::string_view url);

}  // namespace nivro::tunnel_service
