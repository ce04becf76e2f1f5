#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace nivro::test {

// A plain-HTTP server on 127.0.0.1: answers every request with the same bytes and
// records the request line of each, so a test can tell whether it was ever reached.
class PlainHttpServer {
  public:
    explicit PlainHttpServer(std::string answer);
    ~PlainHttpServer();
    PlainHttpServer(const PlainHttpServer&) = delete;
    PlainHttpServer& operator=(const PlainHttpServer&) = delete;

    int port() const { return port_; }
    std::string url(const std::string& path = "") const;
    // Every connection, also one that never finished its request.
    int connections() const { return connections_.load(); }
    std::vector<std::string> request_lines() const;

  private:
    void serve(int fd);

    std::string answer_;
    int listen_fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<int> connections_{0};
    mutable std::mutex mutex_;
    std::vector<std::string> request_lines_;
    std::thread acceptor_;
};

}  // namespace nivro::test
