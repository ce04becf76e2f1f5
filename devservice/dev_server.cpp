/*
 * Serves Api over HTTPS on the loopback address and logs the answered requests. DevServer::start
 * builds an Impl, sets up TLS, registers one handler for all the methods it serves, binds the port
 * and only then starts the loop thread, so a failure to bind is returned to the caller. Each
 * request is split into raw path and query, given to Api::handle and sent back as JSON. The
 * handler and the logger hold a plain pointer to the Impl, which therefore has to outlive the
 * loop; stop() joins that thread before the Impl goes.
 */
#include "dev_server.h"

#include <algorithm>
#include <fstream>

#include <httplib.h>
#include <openssl/ssl.h>
#include <sys/socket.h>

#include <chrono>
#include <thread>

#include "api.h"
#include "request_log.h"

namespace nivro::devservice {

namespace {
constexpr std::size_t max_body_bytes = 64 * 1024;
constexpr const char* host = "127.0.0.1";
}  // namespace

// Stays at one heap address while its unique_ptr is moved, which keeps the captured `self` valid.
// Members are destroyed in reverse order, so the server goes before the api and log that its
// callbacks use.
struct DevServer::Impl {
    Api api;
    LogSink log;
    std::filesystem::path delay_file;
    httplib::SSLServer server;
    int port = 0;
    std::thread loop;

    // The certificate and key are borrowed: OpenSSL takes its own references to them. If any of
    // these steps fails, the server reports itself as not valid and start() returns an error.
    Impl(std::string proxy_key, LogSink sink, X509* cert, EVP_PKEY* key)
        : api(std::move(proxy_key)), log(std::move(sink)), server([cert, key](SSL_CTX& ctx) {
              return SSL_CTX_set_min_proto_version(&ctx, TLS1_2_VERSION) == 1 &&
                     SSL_CTX_use_certificate(&ctx, cert) == 1 &&
                     SSL_CTX_use_PrivateKey(&ctx, key) == 1 && SSL_CTX_check_private_key(&ctx) == 1;
          }) {}
};

DevServer::DevServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

DevServer::~DevServer() {
    stop();
}

int DevServer::port() const {
    return impl_->port;
}

void DevServer::stop() {
    impl_->server.stop();
    // After an explicit stop() the destructor calls this again; the thread is no longer joinable
    // then, so the join is skipped.
    if (impl_->loop.joinable()) impl_->loop.join();
}

std::variant<std::unique_ptr<DevServer>, std::string> DevServer::start(
    const ServerIdentity& identity, int port, std::string proxy_key, LogSink log,
    std::filesystem::path delay_file) {
    auto impl = std::make_unique<Impl>(std::move(proxy_key), std::move(log),
                                       identity.certificate.get(), identity.key.get());
    impl->delay_file = std::move(delay_file);
    auto& server = impl->server;
    if (!server.is_valid())
        return std::string("cannot set up TLS with the development certificate");

    // httplib's default also sets SO_REUSEPORT, which would let a second service share
    // the port silently; a taken port must fail instead.
    server.set_socket_options([](int sock) {
        // SO_REUSEADDR lets a restarted service bind again while old connections still sit in
        // TIME_WAIT.
        int yes = 1;
        setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    });
    server.set_payload_max_length(max_body_bytes);

    Impl* self = impl.get();
    auto handler = [self](const httplib::Request& req, httplib::Response& res) {
        if (!self->delay_file.empty()) {
            // A missing file or text that is not a number means no delay. "250" waits a quarter of
            // a second; "60000" is cut to 10000.
            std::ifstream in(self->delay_file);
            long ms = 0;
            if (in >> ms && ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(std::min(ms, 10000L)));
        }
        // Uses the raw target because httplib decodes its own path and parameters, while Api needs
        // encoded separators intact.
        auto query_at = req.target.find('?');
        ApiRequest request{
            req.method, req.target.substr(0, query_at),
            query_at == std::string::npos ? std::string() : req.target.substr(query_at + 1),
            req.body};
        ApiReply reply = self->api.handle(request);
        res.status = reply.status;
        // dump() would throw on text that is not valid UTF-8; this mode writes a replacement
        // character instead.
        res.set_content(reply.body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace),
                        "application/json");
    };
    // Wrong methods are routed here as well, so that Api::handle decides between 404 and 405. HEAD
    // goes through the Get handler.
    const char* any = ".*";
    server.Get(any, handler);
    server.Post(any, handler);
    server.Put(any, handler);
    server.Patch(any, handler);
    server.Delete(any, handler);
    server.Options(any, handler);
    server.set_logger([self](const httplib::Request& req, const httplib::Response& res) {
        if (!self->log) return;
        // The user agent is a temporary string that lives until this full expression ends, long
        // enough for log_line to build its own string.
        self->log(log_line({req.remote_addr, req.method, req.target, res.status, res.body.size(),
                            req.get_header_value("User-Agent")},
                           std::chrono::system_clock::now()));
    });

    if (port == 0) {
        impl->port = server.bind_to_any_port(host);
        if (impl->port <= 0) return std::string("cannot listen on ") + host;
    } else {
        if (!server.bind_to_port(host, port)) {
            return std::string("cannot listen on ") + host + ":" + std::to_string(port) +
                   " (is it in use?)";
        }
        impl->port = port;
    }
    impl->loop = std::thread([self] { self->server.listen_after_bind(); });
    // A stop() that came before the loop runs would be lost and the join would hang.
    while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return std::make_unique<DevServer>(std::move(impl));
}

}  // namespace nivro::devservice
