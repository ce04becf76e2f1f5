#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <variant>

#include "dev_ca.h"

namespace nivro::devservice {

using LogSink = std::function<void(const std::string& line)>;

// The development Service API over HTTPS on 127.0.0.1, serving on its own threads
// from start() until stop() or destruction.
class DevServer {
  public:
    // `port` 0 picks a free port. Fails when the port is taken or TLS cannot be set up.
    // With a `delay_file`, each answer first waits the milliseconds written in it (read
    // anew for each request), as a distant or loaded service would.
    static std::variant<std::unique_ptr<DevServer>, std::string> start(
        const ServerIdentity& identity, int port, std::string proxy_key, LogSink log,
        std::filesystem::path delay_file = {});
    ~DevServer();
    DevServer(const DevServer&) = delete;
    DevServer& operator=(const DevServer&) = delete;

    int port() const;
    void stop();

    struct Impl;
    explicit DevServer(std::unique_ptr<Impl> impl);

  private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace nivro::devservice
