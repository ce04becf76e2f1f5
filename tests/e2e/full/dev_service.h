#pragma once

#include <filesystem>
#include <string>

#include "child_process.h"

namespace nivro::e2e {

// The development Service API on a free loopback port, its CA in `folder`.
class DevService {
  public:
    // Its answers wait the milliseconds written into delay_file() (none at first).
    DevService(const std::filesystem::path& folder, const Environment& env,
               const std::filesystem::path& log);
    bool up() const { return port_ > 0; }
    int port() const { return port_; }
    std::string base_url() const {
        return "https://127.0.0.1:" + std::to_string(port_) + "/api/nivro";
    }
    std::filesystem::path ca_file() const { return folder_ / "ca.pem"; }
    std::filesystem::path delay_file() const { return folder_ / "delay-ms"; }
    std::optional<int> stop() { return process_.stop(); }

  private:
    std::filesystem::path folder_;
    Child process_;
    int port_ = 0;
};

}  // namespace nivro::e2e
