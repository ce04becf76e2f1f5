/*
 * Runs a loopback CONNECT proxy for tests. The acceptor thread gives each connection a worker
 * thread, which reads the request head, answers 407 until the expected credentials arrive, notes
 * the target, connects to the target's port and then copies bytes both ways until either side
 * ends. The threads look at the stop flag at least every 50 ms while they wait for input, and the
 * destructor sets it before joining them. The list of targets is shared with the caller's thread
 * under the mutex.
 */
#include "support/connect_proxy.h"

#include "support/https_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <stdexcept>

namespace nivro::test {

namespace {

std::string base64(const std::string& bytes) {
    // Base64 gives 4 characters for each started group of 3 bytes, and EVP_EncodeBlock also writes
    // a closing NUL. For 5 bytes that is 4 * 2 + 1 = 9; the resize below then drops the NUL and
    // leaves 8.
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(bytes.data()),
                            static_cast<int>(bytes.size()));
    out.resize(static_cast<size_t>(n));
    return out;
}

// The value of the head's Proxy-Authorization field, or empty.
std::string proxy_authorization(const std::string& head) {
    // Field names ignore case, so the search runs on a lowered copy. Lowering keeps every offset,
    // so the value can be cut from the original head, where the base64 text still has its case.
    std::string lower = head;
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return std::tolower(c); });
    size_t at = lower.find("\r\nproxy-authorization:");
    if (at == std::string::npos) return {};
    size_t start = head.find(':', at) + 1;
    size_t end = head.find("\r\n", start);
    std::string value = head.substr(start, end - start);
    value.erase(0, value.find_first_not_of(" \t"));
    // For a value of blanks only, the line above has already emptied it; here npos + 1 wraps to 0,
    // and the result is an empty string.
    value.erase(value.find_last_not_of(" \t") + 1);
    return value;
}

}  // namespace

ConnectProxy::ConnectProxy(std::string credentials) {
    if (!credentials.empty()) expected_authorization_ = "Basic " + base64(credentials);
    listen_fd_ = listen_loopback(&port_);
    acceptor_ = std::thread([this] {
        for (int fd; (fd = accept_or_stop(listen_fd_, stop_)) >= 0;) {
            // Only the acceptor thread adds to workers_, so this needs no lock.
            workers_.emplace_back([this, fd] { tunnel(fd); });
        }
    });
}

ConnectProxy::~ConnectProxy() {
    stop_ = true;
    acceptor_.join();
    // With the acceptor already joined, workers_ can no longer grow or move its elements during
    // this loop.
    for (auto& w : workers_) w.join();
    ::close(listen_fd_);
}

std::vector<std::string> ConnectProxy::targets() const {
    std::lock_guard lock(mutex_);
    return targets_;
}

void ConnectProxy::tunnel(int client) {
    std::string head;
    char buf[8192];
    // A client refused for lack of credentials may ask again on the same connection.
    for (;;) {
        while (head.find("\r\n\r\n") == std::string::npos) {
            pollfd p{client, POLLIN, 0};
            if (::poll(&p, 1, 50) == 0 && !stop_) continue;
            // Stopping is treated like a client that closed: n becomes 0 and the worker leaves
            // without another read.
            ssize_t n = stop_ ? 0 : ::recv(client, buf, sizeof buf, 0);
            if (n <= 0) {
                ::close(client);
                return;
            }
            head.append(buf, static_cast<size_t>(n));
        }
        if (expected_authorization_.empty() || proxy_authorization(head) == expected_authorization_)
            break;
        ++refusals_;
        // Only the refused head is removed; bytes of a following request that came in the same
        // read stay for the next pass.
        head.erase(0, head.find("\r\n\r\n") + 4);
        const char ask[] =
            "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic realm=\"nivro "
            "test\"\r\n"
            "Content-Length: 0\r\n\r\n";
        if (::send(client, ask, sizeof ask - 1, MSG_NOSIGNAL) <= 0) {
            ::close(client);
            return;
        }
    }
    // "CONNECT host:port HTTP/1.1"
    size_t s1 = head.find(' '), s2 = head.find(' ', s1 + 1);
    // For "CONNECT localhost:8443 HTTP/1.1" the spaces are at 7 and 22, which gives the 14
    // characters "localhost:8443".
    std::string target = head.substr(s1 + 1, s2 - s1 - 1);
    {
        // Noted before connecting, so a target that ends in a 502 is listed too.
        std::lock_guard lock(mutex_);
        targets_.push_back(target);
    }
    int upstream = -1;
    size_t colon = target.rfind(':');
    if (head.rfind("CONNECT ", 0) == 0 && colon != std::string::npos) {
        upstream = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // Only the port is taken from the target. The host is ignored and the connection goes to
        // loopback, so a test can ask for any host name.
        addr.sin_port = htons(static_cast<uint16_t>(std::stoi(target.substr(colon + 1))));
        if (::connect(upstream, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
            ::close(upstream);
            upstream = -1;
        }
    }
    if (upstream < 0) {
        const char refusal[] = "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n";
        ::send(client, refusal, sizeof refusal - 1, MSG_NOSIGNAL);
        ::close(client);
        return;
    }
    const char ok[] = "HTTP/1.1 200 Connection established\r\n\r\n";
    ::send(client, ok, sizeof ok - 1, MSG_NOSIGNAL);
    pollfd fds[2] = {{client, POLLIN, 0}, {upstream, POLLIN, 0}};
    while (!stop_) {
        if (::poll(fds, 2, 50) <= 0) continue;
        bool done = false;
        for (int i = 0; i < 2 && !done; ++i) {
            // A hang-up or error must be handled as well: recv then reports it and ends the
            // tunnel, where skipping it would make poll return at once, again and again.
            if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            ssize_t n = ::recv(fds[i].fd, buf, sizeof buf, 0);
            // 1 - i is the opposite side. The sockets block, so a send that takes fewer than n
            // bytes has failed, and an end on either side closes both.
            if (n <= 0 || ::send(fds[1 - i].fd, buf, static_cast<size_t>(n), MSG_NOSIGNAL) != n) {
                done = true;
            }
        }
        if (done) break;
    }
    ::close(upstream);
    ::close(client);
}

}  // namespace nivro::test
