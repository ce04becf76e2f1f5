/*
 * Answers plain HTTP on loopback with one fixed text, sent byte for byte whatever the request was.
 * A single thread accepts, waits for a whole request head, notes its first line under the mutex,
 * sends the text and closes, so connections are served one after another.
 */
#include "support/plain_http_server.h"

#include "support/https_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>
#include <string_view>

namespace nivro::test {

PlainHttpServer::PlainHttpServer(std::string answer) : answer_(std::move(answer)) {
    listen_fd_ = listen_loopback(&port_);
    // One connection at a time is enough for what it is asked.
    acceptor_ = std::thread([this] {
        for (int fd; (fd = accept_or_stop(listen_fd_, stop_)) >= 0;) {
            // Counted before anything is read, so a client that never sends a request counts too.
            ++connections_;
            serve(fd);
            ::close(fd);
        }
    });
}

PlainHttpServer::~PlainHttpServer() {
    stop_ = true;
    // The thread still polls the listening socket until it ends, so the socket may be closed only
    // after the join.
    acceptor_.join();
    ::close(listen_fd_);
}

std::string PlainHttpServer::url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
}

std::vector<std::string> PlainHttpServer::request_lines() const {
    std::lock_guard lock(mutex_);
    return request_lines_;
}

void PlainHttpServer::serve(int fd) {
    std::string head;
    char buf[4096];
    while (head.find("\r\n\r\n") == std::string::npos) {
        pollfd p{fd, POLLIN, 0};
        // A client silent for two seconds is dropped unanswered; otherwise it would hold up the
        // only thread, and the destructor with it.
        if (::poll(&p, 1, 2000) <= 0) return;
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) return;
        head.append(buf, static_cast<size_t>(n));
    }
    {
        std::lock_guard lock(mutex_);
        request_lines_.push_back(head.substr(0, head.find("\r\n")));
    }
    std::string_view rest(answer_);
    while (!rest.empty()) {
        ssize_t n = ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
        if (n <= 0) return;
        // send may take only part of the text, so the loop goes on with the remainder.
        rest.remove_prefix(static_cast<size_t>(n));
    }
    ::shutdown(fd, SHUT_WR);
}

}  // namespace nivro::test
