#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace nivro::platform {

// The proxy for one request, chosen from ALL_PROXY, HTTP_PROXY, HTTPS_PROXY and
// NO_PROXY (lower case first, then upper case) and nothing else: WinHTTP reads none
// of them. WinHTTP speaks only to plain HTTP proxies, given as "host:port"; a user and
// password in the URL (percent-decoded) go to the proxy as its credentials.
struct ProxyChoice {
    enum class Kind { direct, named, unsupported };
    Kind kind = Kind::direct;
    std::wstring host_port;
    std::optional<std::wstring> user;
    std::wstring password;
};

ProxyChoice choose_proxy(std::string_view scheme, std::string_view host);

}  // namespace nivro::platform
