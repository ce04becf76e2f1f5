#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace nivro::test {

// A plain HTTP proxy on 127.0.0.1 that serves CONNECT tunnels and records their targets.
// Given "user:password", it asks for them as Basic authentication (407) and opens a
// tunnel only for a request that carries them; refused requests are counted.
class ConnectProxy {
public:
  explicit ConnectProxy(std::string credentials = {});
  ~ConnectProxy();
  ConnectProxy(const ConnectProxy&) = delete;
  ConnectProxy& operator=(const ConnectProxy&) = delete;

  int port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::vector<std::string> targets() const;
  int refusals() const { return refusals_.load(); }

private:
    void tunnel(int client);

    std::string expected_authorization_;  // empty: anyone may connect
    std::atomic<int> refusals_{0};
    int listen_fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    mutable std::mutex mutex_;
    std::vector<std::string> targets_;
    std::vector<std::thread> workers_;
    std::thread acceptor_;
};

}  // namespace nivro::test
