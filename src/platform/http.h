#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace nivro::platform {

struct HttpRequest {
    std::string url;  // already normalised: safe to hand to the transport as is
    bool post = false;
    std::optional<std::string> json_body;  // POST only; sent with Content-Type application/json
    std::string user_agent;
    std::chrono::milliseconds head_timeout{15000};
    std::chrono::milliseconds body_timeout{15000};
    std::optional<std::filesystem::path> extra_ca;  // trusted besides the system store
    // Far above any real configuration; parsed, a body can take some 30 times its
    // size in memory, so this also bounds what one answer can cost.
    std::size_t max_body_bytes = 16u << 20;
    const std::atomic<bool>* cancel = nullptr;  // set from another thread to abandon the request
    // Sent as given, after the transport's own; may carry credentials, so never logged.
    std::vector<std::pair<std::string, std::string>> headers;
    // Straight to the host, whatever proxy the environment or the system names: for the
    // engine's API on loopback, which no proxy must see.
    bool direct = false;
};

struct HttpResponse {
    // No status at all: resolution, connection, TLS, head time-out, too many redirects, cancel.
    bool got_status = false;
    int status = 0;
    // Only meaningful for 2xx: the whole body arrived within its time and size limits.
    bool body_complete = false;
    std::string body;
};

// One blocking exchange on a fresh client; no connection or TLS state outlives it.
// Non-2xx answers are abandoned without reading their body.
HttpResponse http_exchange(const HttpRequest& request);

}  // namespace nivro::platform
