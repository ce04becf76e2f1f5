/*
 * Runs scriptable TLS servers on loopback for tests, with the socket helpers they are built on.
 * For each connection the acceptor thread starts a worker, which does the handshake, reads one
 * request, records it and lets the handler answer through an Exchange. The mutex guards the
 * recorded requests, the open descriptors and the additions to the worker list. Shutdown sets the
 * stop flag, shuts the open sockets and wakes pauses before it joins the threads. A second
 * listener accepts connections and keeps them open without answering.
 */
#include "support/https_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cctype>
#include <stdexcept>

namespace nivro::test {

int listen_loopback(int* port_out) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::runtime_error("socket failed");
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // The port stays 0, so the system picks a free one; getsockname below reads back which.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The socket is listening before the function returns, so a client may connect before any
    // thread accepts; the connection waits in the backlog.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 64) != 0) {
        ::close(fd);
        throw std::runtime_error("bind/listen failed");
    }
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    *port_out = ntohs(addr.sin_port);
    return fd;
}

// Waits for a connection while watching `stop`.
int accept_or_stop(int listen_fd, const std::atomic<bool>& stop) {
    while (!stop.load()) {
        pollfd p{listen_fd, POLLIN, 0};
        // The 50 ms limit is how long a set `stop` can go unseen. A failed accept, as when the
        // client has already gone, just leads to another wait.
        if (::poll(&p, 1, 50) > 0) {
            int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd >= 0) return fd;
        }
    }
    return -1;
}

namespace {

std::string lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
    return s;
}

const char* reason(int status) {
    switch (status) {
        case 200: return "OK";
        case 204: return "No Content";
        case 301: return "Moved Permanently";
        case 302: return "Found";
        case 304: return "Not Modified";
        case 400: return "Bad Request";
        case 404: return "Not Found";
        case 500: return "Internal Server Error";
        case 503: return "Service Unavailable";
        default: return "Status";
    }
}

}  // namespace

// Defined here so that the header needs no OpenSSL types; Exchange holds its SSL as void* to the
// same end.
struct HttpsServer::Tls {
    struct CtxDeleter {
        void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
    };
    std::unique_ptr<SSL_CTX, CtxDeleter> ctx;
};

bool Exchange::send(std::string_view bytes) {
    auto* ssl = static_cast<SSL*>(ssl_);
    while (!bytes.empty()) {
        // SSL_write takes an int length, so large data goes out in pieces of at most 1 << 20 =
        // 1,048,576 bytes: 2,500,000 bytes need at least three calls.
        int n = SSL_write(ssl, bytes.data(), static_cast<int>(std::min<size_t>(bytes.size(), 1 << 20)));
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

void Exchange::reply(int status, std::string_view body, std::string_view extra_headers,
                     std::string_view content_type) {
    std::string head = "HTTP/1.1 " + std::to_string(status) + " " + reason(status) + "\r\n";
    // Answers with 204 or 304 have no body, so the type, the length and the body itself are left
    // out for them, even if the caller passes a body.
    if (!content_type.empty() && status != 204 && status != 304) {
        head += "Content-Type: " + std::string(content_type) + "\r\n";
    }
    if (status != 204 && status != 304) {
        head += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    }
    // Added as it stands: each extra header must end in its own CRLF, or it runs into the
    // Connection line.
    head += extra_headers;
    head += "Connection: close\r\n\r\n";
    send(head);
    if (status != 204 && status != 304) send(body);
}

void Exchange::pause(std::chrono::milliseconds d) { server_.wait_for_stop(d); }

void Exchange::reset() {
    // The SSL object keeps using this number after the swap, so what it writes later, such as its
    // closing message, goes to /dev/null and not to the client.
    int fd = SSL_get_fd(static_cast<SSL*>(ssl_));
    linger abort{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    // Closing the socket with a zero linger sends the reset; /dev/null takes its number
    // so the rest of serve() closes something harmless.
    int null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    ::dup2(null_fd, fd);
    ::close(null_fd);
}

HttpsServer::HttpsServer(const TestPki& pki, Handler handler)
    : tls_(std::make_unique<Tls>()), handler_(std::move(handler)) {
    // SSL_write has no MSG_NOSIGNAL, so writing to a client that has gone would end the process.
    // The setting holds for the whole process.
    std::signal(SIGPIPE, SIG_IGN);
    tls_->ctx.reset(SSL_CTX_new(TLS_server_method()));
    if (!tls_->ctx ||
        SSL_CTX_use_certificate_chain_file(tls_->ctx.get(), pki.cert_pem.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(tls_->ctx.get(), pki.key_pem.c_str(), SSL_FILETYPE_PEM) != 1) {
        throw std::runtime_error("test TLS context failed");
    }
    listen_fd_ = listen_loopback(&port_);
    // Started last, since the thread uses the TLS context, the handler and the listening socket at
    // once.
    acceptor_ = std::thread([this] { accept_loop(); });
}

HttpsServer::~HttpsServer() {
    {
        // Setting the flag under the lock keeps a pausing handler from testing it just before the
        // change and then missing the notification. The sockets are only shut down, which ends
        // blocked reads; each worker still closes its own.
        std::lock_guard lock(mutex_);
        stop_ = true;
        for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
    }
    stop_cv_.notify_all();
    // The acceptor goes first because it adds to workers_, which the loop below walks without the
    // lock.
    if (acceptor_.joinable()) acceptor_.join();
    for (auto& w : workers_) {
        if (w.joinable()) w.join();
    }
    ::close(listen_fd_);
}

std::string HttpsServer::url(std::string_view path) const {
    return "https://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

std::vector<SeenRequest> HttpsServer::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

bool HttpsServer::wait_for_stop(std::chrono::milliseconds d) {
    std::unique_lock lock(mutex_);
    // True when the server stops, false when the time runs out; the predicate covers wake-ups
    // without cause and a stop that came before the wait.
    return stop_cv_.wait_for(lock, d, [this] { return stop_.load(); });
}

void HttpsServer::accept_loop() {
    for (;;) {
        int fd = accept_or_stop(listen_fd_, stop_);
        if (fd < 0) return;
        int number = ++connections_;
        std::lock_guard lock(mutex_);
        // Listed before the worker exists, so the worker's removal of the descriptor at its end
        // always finds it.
        open_fds_.push_back(fd);
        workers_.emplace_back([this, fd, number] { serve(fd, number); });
    }
}

void HttpsServer::serve(int fd, int number) {
    struct SslDeleter {
        void operator()(SSL* s) const { SSL_free(s); }
    };
    std::unique_ptr<SSL, SslDeleter> ssl(SSL_new(tls_->ctx.get()));
    // This does not hand over ownership: freeing the SSL leaves the descriptor open, and the close
    // at the end of this function is the one that counts.
    SSL_set_fd(ssl.get(), fd);
    // A connection whose handshake fails, or that ends before a whole head has come, has its
    // number but leaves no recorded request.
    if (SSL_accept(ssl.get()) == 1) {
        std::string data;
        char buf[16384];
        size_t head_end = std::string::npos;
        while (head_end == std::string::npos) {
            int n = SSL_read(ssl.get(), buf, sizeof buf);
            if (n <= 0) break;
            data.append(buf, static_cast<size_t>(n));
            head_end = data.find("\r\n\r\n");
        }
        if (head_end != std::string::npos) {
            SeenRequest req;
            req.connection = number;
            std::string head = data.substr(0, head_end);
            size_t line_end = head.find("\r\n");
            std::string first = head.substr(0, line_end);
            // For "GET /routes HTTP/1.1" the spaces are at 3 and 11: method "GET", target
            // "/routes", version "HTTP/1.1".
            size_t s1 = first.find(' '), s2 = first.rfind(' ');
            req.method = first.substr(0, s1);
            req.target = first.substr(s1 + 1, s2 - s1 - 1);
            req.version = first.substr(s2 + 1);
            // A request without headers has no CRLF left in head, as the blank line was cut off;
            // starting at the end then skips the loop.
            size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
            while (pos < head.size()) {
                size_t end = head.find("\r\n", pos);
                if (end == std::string::npos) end = head.size();
                std::string line = head.substr(pos, end - pos);
                size_t colon = line.find(':');
                if (colon != std::string::npos) {
                    std::string value = line.substr(colon + 1);
                    value.erase(0, value.find_first_not_of(" \t"));
                    // A repeated header keeps its last value.
                    req.headers[lower(line.substr(0, colon))] = value;
                }
                pos = end + 2;
            }
            // The reads for the head may already have brought part of the body. Content-Length
            // decides how much more to wait for; without it, the body is what came with the head.
            req.body = data.substr(head_end + 4);
            if (auto it = req.headers.find("content-length"); it != req.headers.end()) {
                size_t want = std::stoul(it->second);
                while (req.body.size() < want) {
                    int n = SSL_read(ssl.get(), buf, sizeof buf);
                    // A client that closes early leaves a short body, and the handler still runs.
                    if (n <= 0) break;
                    req.body.append(buf, static_cast<size_t>(n));
                }
            }
            {
                // Recorded before the handler answers, so a test that has its answer will find the
                // request in requests().
                std::lock_guard lock(mutex_);
                requests_.push_back(req);
            }
            Exchange exchange(*this, req, ssl.get());
            handler_(exchange);
            SSL_shutdown(ssl.get());
        }
    }
    // Removal and close share one lock, so the destructor cannot shut down a number that was
    // closed here and given to another socket.
    std::lock_guard lock(mutex_);
    open_fds_.erase(std::remove(open_fds_.begin(), open_fds_.end(), fd), open_fds_.end());
    ::close(fd);
}

SilentListener::SilentListener() {
    listen_fd_ = listen_loopback(&port_);
    acceptor_ = std::thread([this] {
        for (;;) {
            int fd = accept_or_stop(listen_fd_, stop_);
            if (fd < 0) return;
            // Kept open, so the client sees silence and not a close. Only this thread touches
            // held_ until the destructor has joined it.
            held_.push_back(fd);
        }
    });
}

SilentListener::~SilentListener() {
    stop_ = true;
    acceptor_.join();
    for (int fd : held_) ::close(fd);
    ::close(listen_fd_);
}

int unused_port() {
    int port = 0;
    // A short-lived listener lets the system choose the free port.
    int fd = listen_loopback(&port);
    ::close(fd);
    return port;
}

}  // namespace nivro::test
