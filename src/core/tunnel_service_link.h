#pragma once

#include <nlohmann/json.hpp>
#include <optional>

namespace nivro {

// The Windows tunnel service as NIVRO reaches it: a request object in, the answer object
// out, or nothing when no service answers (none installed, stopped, gone mid-request).
// Events the service sends in between reach whoever made the link.
class TunnelServiceLink {
public:
    virtual ~TunnelServiceLink() = default;
    virtual std::optional<nlohmann::json> request(const nlohmann::json& request) = 0;
    // The request in flight and every later one end at once with nothing: for a link whose
    // user is going away. Never blocks.
    virtual void abandon() {}
};

}  // namespace nivro
