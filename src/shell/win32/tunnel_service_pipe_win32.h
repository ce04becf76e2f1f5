#pragma once

#include <windows.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>

#include "core/tunnel_service_link.h"
#include "platform/handle_win32.h"

namespace nivro::shell {

// NIVRO's end of the tunnel service's pipe. The connection is made at the first request and
// kept, so the service's events reach NIVRO between requests; a broken one is made again at
// the next. Events are told on a thread of the link's own.
class TunnelServicePipe final : public TunnelServiceLink {
public:
    using EventHandler = std::function<void(const std::string& event, const nlohmann::json& data)>;

    // `service_name` is the service expected to serve `pipe_name`: it is started when it is
    // stopped, and a pipe served by any other process is not trusted. Empty: no such check
    // (test builds whose service runs under another name pass theirs).
    TunnelServicePipe(std::wstring pipe_name, std::wstring service_name, EventHandler on_event);
    ~TunnelServicePipe() override;
    TunnelServicePipe(const TunnelServicePipe&) = delete;
    TunnelServicePipe& operator=(const TunnelServicePipe&) = delete;

    std::optional<nlohmann::json> request(const nlohmann::json& request) override;
    void abandon() override;

private:
    bool connect_locked();
    void close_locked();
    void read_loop(HANDLE pipe, HANDLE stop, std::uint64_t connection);
    bool write_line(const std::string& line);

    const std::wstring pipe_name_;
    const std::wstring service_name_;
    const EventHandler on_event_;

    std::mutex request_lock_;  // one request at a time: answers come in order
    std::mutex lock_;
    std::condition_variable answered_;
    platform::UniqueHandle pipe_;
    platform::UniqueHandle stop_reading_;
    std::thread reader_;
    std::uint64_t connection_ = 0;
    bool broken_ = true;
    std::optional<nlohmann::json> answer_;
    std::atomic<bool> abandoned_{false};
};

}  // namespace nivro::shell
