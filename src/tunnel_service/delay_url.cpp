/*
 * Checks a URL by cutting it into pieces, not by general URL parsing. acceptable_delay_url takes
 * off the scheme, splits the rest at its first slash into authority and path, and the authority at
 * its first colon into host and port. Each piece goes to a checker that accepts only listed
 * characters, so a byte with no place in the grammar fails in whichever piece it lands.
 */
#include "tunnel_service/delay_url.h"

#include <string_view>

namespace nivro::tunnel_service {

namespace {

bool ascii_alnum(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool hex_digit(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool plain_host(std::string_view host) {
    if (host.empty() || host.size() > 253) return false;
    std::size_t start = 0;
    for (;;) {
        const auto dot = host.find('.', start);
        const auto label =
            host.substr(start, dot == std::string_view::npos ? host.npos : dot - start);
        if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-')
            return false;
        for (char c : label) {
            if (!ascii_alnum(c) && c != '-') return false;
        }
        if (dot == std::string_view::npos) return true;
        start = dot + 1;
    }
}

bool plain_port(std::string_view port) {
    // At most five digits keep the value at 99999 or below, so it cannot overflow before the range
    // check; refusing a leading zero also rules out port 0.
    if (port.empty() || port.size() > 5 || port.front() == '0') return false;
    unsigned value = 0;
    for (char c : port) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    return value <= 65535;
}

bool plain_path(std::string_view path) {
    if (path.empty()) return true;
    if (path.front() != '/') return false;
    constexpr std::string_view others = "-._~/!$&()*+,;=:";
    for (std::size_t i = 0; i < path.size(); ++i) {
        const char c = path[i];
        if (c == '%') {
            // Both digits must lie inside the text: in "/%4" i is 1 and i + 2 equals the size, 3,
            // so it is refused.
            if (i + 2 >= path.size() || !hex_digit(path[i + 1]) || !hex_digit(path[i + 2]))
                return false;
            i += 2;
            continue;
        }
        if (!ascii_alnum(c) && others.find(c) == std::string_view::npos) return false;
    }
    return true;
}

}  // namespace

bool acceptable_delay_url(std::string_view url) {
    constexpr std::string_view scheme = "https://";
    if (url.size() > max_delay_url_bytes || !url.starts_with(scheme)) return false;
    url.remove_prefix(scheme.size());
    const auto slash = url.find('/');
    const auto authority = url.substr(0, slash);
    const auto path = slash == std::string_view::npos ? std::string_view() : url.substr(slash);
    const auto colon = authority.find(':');
    if (colon != std::string_view::npos && !plain_port(authority.substr(colon + 1))) return false;
    return plain_host(authority.substr(0, colon)) && plain_path(path);
}

}  // namespace nivro::tunnel_service
