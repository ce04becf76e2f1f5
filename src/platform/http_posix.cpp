// The request transport on libcurl with OpenSSL: the system's trust store, certificates
// and host names verified, plus an optional extra CA for development and tests.
#include <curl/curl.h>
#include <openssl/ssl.h>

#include <strings.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "platform/http.h"
#include "platform/status_line.h"
#include "platform/trust_store_posix.h"

namespace nivro::platform {
namespace {

using Clock = std::chrono::steady_clock;

struct EasyDeleter {
    void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct MultiDeleter {
    void operator()(CURLM* h) const { curl_multi_cleanup(h); }
};
struct SlistDeleter {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
// Where libcurl was built to find the system's certificates.
SystemTrust system_trust;

void global_init_once() {
    static std::once_flag once;
    std::call_once(once, [] {
        curl_global_init(CURL_GLOBAL_DEFAULT);
        // OpenSSL writes with plain write(): a peer that hangs up must not kill us.
        std::signal(SIGPIPE, SIG_IGN);
        std::unique_ptr<CURL, EasyDeleter> probe(curl_easy_init());
        const char* bundle = nullptr;
        const char* folder = nullptr;
        if (probe && curl_easy_getinfo(probe.get(), CURLINFO_CAINFO, &bundle) == CURLE_OK && bundle)
            system_trust.bundle = bundle;
        if (probe && curl_easy_getinfo(probe.get(), CURLINFO_CAPATH, &folder) == CURLE_OK && folder)
            system_trust.folder = folder;
    });
}

struct Exchange {
    const HttpRequest& request;
    CURL* easy = nullptr;
    bool head_done = false;
    bool head_start = true;            // the next line opens a head: a status line
    std::optional<int> line_status{};  // what that line says, when it can be read
    bool has_location = false;
    bool abandoned = false;  // we stopped the transfer on purpose
    bool too_large = false;
    int status = 0;
    std::string body{};
};

size_t on_header(char* data, size_t size, size_t count, void* user) {
    auto* ex = static_cast<Exchange*>(user);
    size_t len = size * count;
    // Lines after the final head are trailers of a chunked body.
    if (ex->head_done) return len;
    std::string_view line(data, len);
    bool blank = len <= 2 && (len == 0 || data[0] == '\r' || data[0] == '\n');
    if (ex->head_start && !blank) {
        ex->head_start = false;
        ex->line_status = status_of_line(line);
        ex->has_location = false;
        return len;
    }
    if (len > 9 && strncasecmp(data, "location:", 9) == 0) ex->has_location = true;
    if (blank) {
        const std::optional<int> line_status = std::exchange(ex->line_status, std::nullopt);
        ex->head_start = true;
        long code = 0;
        curl_easy_getinfo(ex->easy, CURLINFO_RESPONSE_CODE, &code);
        // A head we cannot read has no status, whatever libcurl made of it: the request
        // ends here as unreachable. (A proxy's answer to CONNECT leaves the code at 0.)
        if (!line_status || (code > 0 && code != *line_status)) {
            ex->abandoned = true;
            return 0;
        }
        bool interim = code >= 100 && code < 200;
        // These are the answers libcurl follows; the final head comes after them.
        bool redirect = ex->has_location && (code == 301 || code == 302 || code == 303 ||
                                             code == 307 || code == 308);
        if (!interim && !redirect && code > 0) {
            ex->head_done = true;
            ex->status = static_cast<int>(code);
            // A failure status is abandoned here: its body is never read.
            if (code < 200 || code > 299) {
                ex->abandoned = true;
                return 0;
            }
        }
    }
    return len;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
    auto* ex = static_cast<Exchange*>(user);
    size_t len = size * count;
    if (ex->body.size() + len > ex->request.max_body_bytes) {
        ex->too_large = true;
        ex->abandoned = true;
        return CURL_WRITEFUNC_ERROR;
    }
    ex->body.append(data, len);
    return len;
}

// Each request's own TLS context verifies against the process's parsed trust store.
CURLcode use_trust_store(CURL*, void* ssl_ctx, void* user) {
    SSL_CTX_set1_cert_store(static_cast<SSL_CTX*>(ssl_ctx), static_cast<X509_STORE*>(user));
    return CURLE_OK;
}

const char* env_either(const char* upper, const char* lower) {
    if (const char* v = std::getenv(lower); v && *v) return v;
    if (const char* v = std::getenv(upper); v && *v) return v;
    return nullptr;
}

// Proxies come from these variables and nothing else; libcurl alone would skip
// the upper-case HTTP_PROXY.
void choose_proxy(CURL* easy, const std::string& url) {
    bool https = url.rfind("https:", 0) == 0;
    const char* proxy = https ? env_either("HTTPS_PROXY", "https_proxy")
                              : env_either("HTTP_PROXY", "http_proxy");
    if (!proxy) proxy = env_either("ALL_PROXY", "all_proxy");
    const char* no_proxy = env_either("NO_PROXY", "no_proxy");
    curl_easy_setopt(easy, CURLOPT_PROXY, proxy ? proxy : "");
    curl_easy_setopt(easy, CURLOPT_NOPROXY, no_proxy ? no_proxy : "");
}

}  // namespace

HttpResponse http_exchange(const HttpRequest& request) {
    global_init_once();
    HttpResponse response;

    std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
    std::unique_ptr<CURLM, MultiDeleter> multi(curl_multi_init());
    if (!easy || !multi) return response;
    // An unreadable bundle or extra CA fails the request, as libcurl's own loading did.
    X509StorePtr trust = shared_trust_store(system_trust, request.extra_ca);
    if (!trust) return response;

    Exchange ex{.request = request, .easy = easy.get()};
    CURL* h = easy.get();
    curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https,http");
    // A request that starts on TLS never leaves it: a redirect to plain HTTP would carry
    // the tunnel's credentials and the connect report in the clear. libcurl refuses it
    // before it connects, and without a status the request is unreachable.
    const bool starts_secure = strncasecmp(request.url.c_str(), "https:", 6) == 0;
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, starts_secure ? "https" : "https,http");
    curl_easy_setopt(h, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
    curl_easy_setopt(h, CURLOPT_USERAGENT, request.user_agent.c_str());
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
    curl_easy_setopt(h, CURLOPT_FRESH_CONNECT, 1L);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &ex);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &ex);
    if (request.direct) {
        curl_easy_setopt(h, CURLOPT_PROXY, "");
    } else {
        choose_proxy(h, request.url);
    }
    // libcurl loads no certificates itself; the shared store replaces its own.
    curl_easy_setopt(h, CURLOPT_CAINFO, nullptr);
    curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
    curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, use_trust_store);
    curl_easy_setopt(h, CURLOPT_SSL_CTX_DATA, trust.get());

    curl_slist* raw = curl_slist_append(nullptr, "Accept: */*");
    // curl would otherwise add its own Expect and form Content-Type to a POST.
    raw = curl_slist_append(raw, "Expect:");
    if (request.post) {
        raw = curl_slist_append(raw, request.json_body ? "Content-Type: application/json"
                                                        : "Content-Type:");
    }
    for (const auto& [name, value] : request.headers) raw = curl_slist_append(raw, (name + ": " + value).c_str());
    std::unique_ptr<curl_slist, SlistDeleter> headers(raw);
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
    if (request.post) {
        curl_easy_setopt(h, CURLOPT_POST, 1L);
        const std::string& body = request.json_body ? *request.json_body : std::string();
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
        curl_easy_setopt(h, CURLOPT_COPYPOSTFIELDS, body.c_str());
    }

    if (curl_multi_add_handle(multi.get(), h) != CURLM_OK) return response;

    // Two waits, each with its own limit: until the final head, then for the body.
    auto deadline = Clock::now() + request.head_timeout;
    bool body_phase = false;
    bool timed_out = false;
    CURLcode result = CURLE_OK;
    for (;;) {
        int running = 0;
        if (curl_multi_perform(multi.get(), &running) != CURLM_OK) break;
        if (!body_phase && ex.head_done) {
            body_phase = true;
            deadline = Clock::now() + request.body_timeout;
        }
        int queued = 0;
        bool finished = false;
        while (CURLMsg* msg = curl_multi_info_read(multi.get(), &queued)) {
            if (msg->msg == CURLMSG_DONE) {
                result = msg->data.result;
                finished = true;
            }
        }
        if (finished || running == 0) break;
        if (request.cancel && request.cancel->load()) {
            timed_out = true;
            break;
        }
        auto now = Clock::now();
        if (now >= deadline) {
            timed_out = true;
            break;
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count();
        int wait_ms = static_cast<int>(std::min<long long>(left, 100));
        curl_multi_poll(multi.get(), nullptr, 0, wait_ms > 0 ? wait_ms : 1, nullptr);
    }
    curl_multi_remove_handle(multi.get(), h);

    if (!ex.head_done) return response;  // no status: unreachable
    response.got_status = true;
    response.status = ex.status;
    response.body_complete = !timed_out && !ex.abandoned && result == CURLE_OK;
    if (response.body_complete) response.body = std::move(ex.body);
    return response;
}

}  // namespace nivro::platform
