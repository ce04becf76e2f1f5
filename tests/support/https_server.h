#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/test_pki.h"

namespace nivro::test {

// A listening socket on 127.0.0.1 at a free port (written to `port_out`); throws when it
// cannot be had.
int listen_loopback(int* port_out);
// Waits for a connection while watching `stop`; -1 once `stop` is set.
int accept_or_stop(int listen_fd, const std::atomic<bool>& stop);

struct SeenRequest {
    std::string method;
    std::string target;
    std::string version;
    std::map<std::string, std::string> headers;  // names in lower case
    std::string body;
    int connection = 0;  // 1 for the first connection accepted, and so on
};

class HttpsServer;

// One request as the handler sees it; the handler writes whatever bytes it likes.
class Exchange {
public:
    Exchange(HttpsServer& server, const SeenRequest& request, void* ssl)
        : server_(server), request_(request), ssl_(ssl) {}
    const SeenRequest& request() const { return request_; }
    bool send(std::string_view bytes);
    // A complete answer with Content-Length and Connection: close.
    void reply(int status, std::string_view body, std::string_view extra_headers = "",
               std::string_view content_type = "application/json");
    // Waits up to `d`, or less when the server stops.
    void pause(std::chrono::milliseconds d);
    // Drops the connection at once with a TCP reset: no TLS close, no further bytes.
    void reset();

private:
    HttpsServer& server_;
    const SeenRequest& request_;
    void* ssl_;
};

// A scriptable HTTPS/1.1 server on 127.0.0.1 with an ephemeral port. Each
// connection carries one request; the handler runs on the connection's thread.
class HttpsServer {
public:
    using Handler = std::function<void(Exchange&)>;
    HttpsServer(const TestPki& pki, Handler handler);
    ~HttpsServer();
    HttpsServer(const HttpsServer&) = delete;
    HttpsServer& operator=(const HttpsServer&) = delete;

    int port() const { return port_; }
    std::string url(std::string_view path = "") const;
    std::vector<SeenRequest> requests() const;
    int connections() const { return connections_.load(); }

private:
    friend class Exchange;
    void accept_loop();
    void serve(int fd, int number);
    bool wait_for_stop(std::chrono::milliseconds d);

    struct Tls;
    std::unique_ptr<Tls> tls_;
    Handler handler_;
    int listen_fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<int> connections_{0};
    mutable std::mutex mutex_;
    std::condition_variable stop_cv_;
    std::vector<SeenRequest> requests_;
    std::vector<int> open_fds_;
    std::vector<std::thread> workers_;
    std::thread acceptor_;
};

// Accepts TCP connections and never says a word (a port that never speaks TLS).
class SilentListener {
public:
    SilentListener();
    ~SilentListener();
    int port() const { return port_; }

private:
    int listen_fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::vector<int> held_;
    std::thread acceptor_;
};

// A loopback port with nothing listening on it.
int unused_port();

}  // namespace nivro::test
