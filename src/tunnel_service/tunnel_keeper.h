#pragma once

#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>

#include "tunnel_service/line_protocol.h"

namespace nivro::tunnel_service {

// The service's one tunnel: runs the engine of its own folder for the user who started it,
// and tells that user's connections when it ends. Thread-safe: each client's requests may
// arrive on a thread of its own.
class TunnelKeeper {
public:
    // Told a line (event_line) for the connections of `user`.
    using EventSink = std::function<void(const std::string& user, const std::string& line)>;

    TunnelKeeper(std::filesystem::path program_dir, std::string engine_image, EventSink sink);
    // Ends the tunnel or block, if any.
    ~TunnelKeeper();

    // The answer line to `request` from a client whose user is `user` (a SID string).
    std::string handle(const TunnelRequest& request, const std::string& user);

    // The user's session ended: their tunnel or block ends.
    void user_logged_off(const std::string& user);
};

}  // namespace nivro::tunnel_service
