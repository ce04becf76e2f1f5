#pragma once

#include <windows.h>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/handle_win32.h"
#include "tunnel_service/tunnel_keeper.h"

namespace nivro::tunnel_service {

// The service's end of the pipe: answers each client's lines through the keeper, as the
// user the client's token names, and hands events to that user's connections.
class PipeServer {
  public:
    // A bounded number of clients at once; a further one waits for a free instance.
    static constexpr DWORD max_clients = 8;

    explicit PipeServer(std::wstring name);
    ~PipeServer();
    PipeServer(const PipeServer&) = delete;
    PipeServer& operator=(const PipeServer&) = delete;

    // Makes the pipe's first instance: why it cannot (another process holds the name),
    // or nothing.
    std::optional<std::string> open();
    // Serves on a thread of its own until stop; `keeper` must outlive that.
    void serve(TunnelKeeper& keeper);
    // Ends every connection and the server's own thread.
    void stop();

    // The keeper's event sink: queues the line for each connection of `user`.
    void send_event(const std::string& user, const std::string& line);

    // Users seen on the pipe in a session, so a log-off names them even once the
    // session's own token is gone.
    std::vector<std::string> users_of_session(DWORD session);

  private:
    struct Connection;
    void accept_loop(TunnelKeeper& keeper);
    void run_connection(std::shared_ptr<Connection> connection, TunnelKeeper& keeper);
    platform::UniqueHandle make_instance(bool first);

    std::wstring name_;
    std::vector<unsigned char> security_;  // self-relative descriptor
    platform::UniqueHandle stopping_;
    platform::UniqueHandle first_instance_;

    std::mutex lock_;
    std::map<std::uint64_t, std::shared_ptr<Connection>> connections_;
    std::map<DWORD, std::vector<std::string>> session_users_;
    std::uint64_t next_id_ = 0;
    std::thread accept_thread_;
};

}  // namespace nivro::tunnel_service
