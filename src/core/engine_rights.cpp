#include "core/engine_rights.h"

#include "core/supervisor.h"
#include "core/tunnel_config.h"
#include "platform/network_rights.h"

namespace nivro {

using nlohmann::json;

namespace {
// The system's password dialog waits for the user; nobody waits longer than this.
constexpr std::chrono::seconds grant_limit{120};
}  // namespace

bool config_needs_rights(const json& config) {
    if (!config.is_object()) return false;
    auto inbounds = config.find("inbounds");
    if (inbounds == config.end() || !inbounds->is_array()) return false;
    for (const auto& inbound : *inbounds) {
        if (!inbound.is_object()) continue;
        auto type = inbound.find("type");
        if (type != inbound.end() && type->is_string() && *type == "tun") return true;
    }
    return false;
}

json tunnel_needs_rights_result() {
    return json{{"ok", false}, {"error", "tunnel_needs_rights"}};
}

json grant_engine_rights_command(const CoreConfig& config) {
    const auto engine = absolute_folder(config.program_dir) / config.engine_image;
    auto grant = platform::grant_network_rights(engine, config.pkexec, grant_limit);
    using Outcome = platform::RightsGrant::Outcome;
    switch (grant.outcome) {
        case Outcome::granted: return json{{"ok", true}};
        case Outcome::refused: return json{{"ok", false}, {"error", "rights_refused"}};
        case Outcome::unavailable: return json{{"ok", false}, {"error", "rights_unavailable"}};
        case Outcome::failed: break;
    }
    // What setcap or pkexec said is shown to the user: as plain, bounded text.
    return json{{"ok", false}, {"error", "rights_failed: " + tunnel_end_reason(grant.detail, std::nullopt)}};
}

}  // namespace nivro
