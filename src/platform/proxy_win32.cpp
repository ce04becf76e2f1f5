/*
 * Picks the proxy for one request from environment variables and reduces its URL to the pieces
 * that WinHTTP takes. The scheme selects a variable, the bypass list can then overrule it, and
 * what remains is cut down step by step: scheme, path, credentials, then host and port. A result
 * of direct means no variable applied or the host is exempt, while unsupported means a proxy was
 * named that cannot be used.
 */
#include "platform/proxy_win32.h"

#include <algorithm>
#include <cctype>
#include <optional>

#include "platform/text_win32.h"

namespace nivro::platform {
namespace {

std::string lower(std::string_view text) {
    std::string out(text);
    // The lambda takes unsigned char because std::tolower is undefined for negative values, which
    // UTF-8 bytes have where char is signed.
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

std::optional<std::string> env_either(const wchar_t* upper, const wchar_t* lower_name) {
    if (auto v = environment_value(lower_name)) return narrow(*v);
    if (auto v = environment_value(upper)) return narrow(*v);
    return std::nullopt;
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

std::string_view unbracket(std::string_view host) {
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') return host.substr(1, host.size() - 2);
    return host;
}

// NO_PROXY: "*" for every host, else names matched whole or as a domain suffix.
bool bypassed(std::string_view host, std::string_view list) {
    const std::string h = lower(unbracket(host));
    size_t start = 0;
    // With <=, an empty list or a trailing comma gives one last empty entry, which is skipped;
    // start then passes the size and ends the loop.
    while (start <= list.size()) {
        size_t end = list.find(',', start);
        if (end == std::string_view::npos) end = list.size();
        std::string entry = lower(unbracket(trim(list.substr(start, end - start))));
        start = end + 1;
        if (entry == "*") return true;
        while (!entry.empty() && entry.front() == '.') entry.erase(0, 1);
        if (entry.empty()) continue;
        if (h == entry) return true;
        // The character before the suffix must be a dot: entry "example.com" (11) matches
        // "api.example.com" (15) because h[3] is '.', but not "notexample.com", where h[2] is 't'.
        if (h.size() > entry.size() && h.ends_with(entry) && h[h.size() - entry.size() - 1] == '.') {
            return true;
        }
    }
    return false;
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// "%XX" decoded as bytes of UTF-8, the way libcurl reads a proxy URL's user and password.
std::string percent_decoded(std::string_view text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        // Both digits must exist and be hex: "%41" gives 4 * 16 + 1 = 65, 'A', while "%4" and
        // "%zz" stay as written.
        if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 &&
            hex_value(text[i + 2]) >= 0) {
            out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

}  // namespace

ProxyChoice choose_proxy(std::string_view scheme, std::string_view host) {
    ProxyChoice choice;
    const bool https = lower(scheme) == "https";
    auto proxy = https ? env_either(L"HTTPS_PROXY", L"https_proxy") : env_either(L"HTTP_PROXY", L"http_proxy");
    if (!proxy) proxy = env_either(L"ALL_PROXY", L"all_proxy");
    if (!proxy) return choice;
    if (auto no_proxy = env_either(L"NO_PROXY", L"no_proxy"); no_proxy && bypassed(host, *no_proxy)) {
        return choice;
    }

    // This view points into *proxy, so the string must stay alive and unchanged until host_port
    // copies the rest.
    std::string_view value = trim(*proxy);
    if (size_t sep = value.find("://"); sep != std::string_view::npos) {
        // WinHTTP cannot speak TLS or SOCKS to a proxy; going around it instead would
        // send the traffic where the user did not want it.
        if (lower(value.substr(0, sep)) != "http") {
            choice.kind = ProxyChoice::Kind::unsupported;
            return choice;
        }
        value.remove_prefix(sep + 3);
    }
    if (size_t slash = value.find('/'); slash != std::string_view::npos) value = value.substr(0, slash);
    // The last '@' ends the credentials, so a raw '@' in the password survives:
    // "a%3Ab:p@q@proxy:8080" gives user "a:b", password "p@q" and "proxy:8080".
    if (size_t at = value.rfind('@'); at != std::string_view::npos) {
        std::string_view userinfo = value.substr(0, at);
        if (!userinfo.empty()) {
            // Split before decoding, so that an encoded colon in the user name is not taken for
            // the separator.
            size_t colon = userinfo.find(':');
            choice.user = widen(percent_decoded(userinfo.substr(0, colon)));
            if (colon != std::string_view::npos)
                choice.password = widen(percent_decoded(userinfo.substr(colon + 1)));
        }
        value.remove_prefix(at + 1);
    }
    if (value.empty()) {
        choice.kind = ProxyChoice::Kind::unsupported;
        return choice;
    }
    std::string host_port(value);
    // The customary proxy port when none is named.
    size_t bracket = host_port.rfind(']');
    size_t colon = host_port.rfind(':');
    // A colon inside brackets belongs to an IPv6 address, not a port: "[::1]" becomes
    // "[::1]:1080", while "[::1]:8080" is kept.
    if (colon == std::string::npos || (bracket != std::string::npos && colon < bracket)) host_port += ":1080";
    choice.kind = ProxyChoice::Kind::named;
    choice.host_port = widen(host_port);
    return choice;
}

}  // namespace nivro::platform
