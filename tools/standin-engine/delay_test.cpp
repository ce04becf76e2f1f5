// One HEAD request with libcurl, set up like the engine's Go client: no redirects followed,
// any status counts as an answer, no proxy from the environment, HTTP/1.1 only, and the
// certificates Go trusts on Linux (the file named by SSL_CERT_FILE instead of the system
// bundle, plus the folder named by SSL_CERT_DIR or the system's).
#include "delay_test.h"

#include <curl/curl.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <thread>

#include "platform/trust_store_posix.h"

namespace nivro::standin {
namespace {

struct EasyDeleter {
    void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct SlistDeleter {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// The engine's direct outbound gives up a TCP connect after five seconds.
constexpr long connect_limit_ms = 5000;

platform::SystemTrust engine_trust;

// Parsing the bundle belongs to start-up, not to the measured time: a parsed store is shared.
CURLcode use_trust_store(CURL*, void* ssl_ctx, void* user) {
    SSL_CTX_set1_cert_store(static_cast<SSL_CTX*>(ssl_ctx), static_cast<X509_STORE*>(user));
    return CURLE_OK;
}

size_t drop(char*, size_t size, size_t count, void*) {
    return size * count;
}

}  // namespace

void prepare_delay_tests() {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    std::unique_ptr<CURL, EasyDeleter> probe(curl_easy_init());
    const char* bundle = nullptr;
    const char* folder = nullptr;
    if (probe && curl_easy_getinfo(probe.get(), CURLINFO_CAINFO, &bundle) == CURLE_OK && bundle)
        engine_trust.bundle = bundle;
    if (probe && curl_easy_getinfo(probe.get(), CURLINFO_CAPATH, &folder) == CURLE_OK && folder)
        engine_trust.folder = folder;
    if (const char* file = std::getenv("SSL_CERT_FILE"); file && *file) engine_trust.bundle = file;
    if (const char* dir = std::getenv("SSL_CERT_DIR"); dir && *dir) engine_trust.folder = dir;
    // Parsed now, so that the first test does not pay for it.
    (void)platform::shared_trust_store(engine_trust, std::nullopt);
}

std::optional<long> measure_delay(const std::string& url, Clock::time_point start,
                                  Clock::time_point deadline) {
    using std::chrono::duration_cast;
    using std::chrono::milliseconds;
    // Rounded up: libcurl must not give up before the deadline that the caller checks.
    const long left =
        static_cast<long>(std::chrono::ceil<milliseconds>(deadline - Clock::now()).count());
    if (left <= 0) return std::nullopt;

    std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
    if (!easy) return std::nullopt;
    // Without a store nothing is trusted, as Go's client when it finds no roots.
    platform::X509StorePtr store = platform::shared_trust_store(engine_trust, std::nullopt);
    std::unique_ptr<curl_slist, SlistDeleter> headers(curl_slist_append(nullptr, "Accept:"));
    CURL* h = easy.get();
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(h, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
    curl_easy_setopt(h, CURLOPT_PROXY, "");
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_USERAGENT, "Go-http-client/1.1");
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, left);
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, std::min(left, connect_limit_ms));
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, drop);
    curl_easy_setopt(h, CURLOPT_CAINFO, nullptr);
    curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
    if (store) {
        curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, use_trust_store);
        curl_easy_setopt(h, CURLOPT_SSL_CTX_DATA, store.get());
    }
    const CURLcode done = curl_easy_perform(h);
    // libcurl's own reading of the clock may end its wait a moment before ours: a test it
    // gave up on at the deadline has timed out, as the caller must see.
    if (done == CURLE_OPERATION_TIMEDOUT && deadline - Clock::now() < milliseconds(50)) {
        while (Clock::now() < deadline) std::this_thread::sleep_until(deadline);
    }
    if (done != CURLE_OK) return std::nullopt;
    return static_cast<long>(duration_cast<milliseconds>(Clock::now() - start).count());
}

}  // namespace nivro::standin
