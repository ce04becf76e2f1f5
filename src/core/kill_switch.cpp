/*
 * Keeps traffic blocked after an engine ends by running another that drops everything. An ended
 * engine is first taken from the slot in AppState, then leftovers are stopped, and only then may
 * the block start there. The EngineRole stored at start decides which path follows.
 */
#include "core/kill_switch.h"

#include <chrono>

#include "core/supervisor.h"
#include "core/tunnel_config.h"

namespace nivro {

using nlohmann::json;

namespace {
// As long as a connect gives a new engine to refuse its configuration.
constexpr std::chrono::milliseconds block_settle_time{500};
}  // namespace

json blocking_tunnel_config(const json& last) {
    json block = json::object();
    if (last.is_object()) {
        // Absent keys are skipped: {"inbounds", "outbounds", "dns"} yields just "inbounds" plus
        // the route below.
        for (const char* kept : {"log", "inbounds"}) {
            if (auto it = last.find(kept); it != last.end()) block[kept] = *it;
        }
    }
    // A rule without conditions matches every connection and packet, so the route's final
    // outbound is never reached.
    block["route"] = {{"rules", json::array({{{"action", "reject"}, {"method", "drop"}}})}};
    return block;
}

std::optional<json> after_tunnel_end(AppState& state, std::uint64_t generation,
                                     const std::filesystem::path& program_dir,
                                     const std::string& engine_image) {
    // Must precede stop_tunnel: a stale generation returns here, so a newer engine is left
    // running.
    auto end = take_tunnel_end(state, generation);
    if (!end) return std::nullopt;
    stop_tunnel(state, program_dir, engine_image);
    json told{{"reason", end->reason}};
    // A block that ends is reported, not restarted, which prevents an endless restart loop.
    if (end->role.blocking) {
        told["killswitch_failed"] = end->reason;
        return told;
    }
    if (!end->role.kill_switch_from) return told;
    if (auto failed = start_block(state, *end->role.kill_switch_from, end->role.route, program_dir, engine_image)) {
        told["killswitch_failed"] = *failed;
    } else {
        told["blocked"] = true;
    }
    return told;
}

std::optional<std::string> start_block(AppState& state, const json& from, const std::string& route,
                                       const std::filesystem::path& program_dir,
                                       const std::string& engine_image) {
    const auto folder = absolute_folder(program_dir);
    auto path = write_tunnel_config(folder, blocking_tunnel_config(from));
    if (!path) return "cannot write " + std::string(tunnel_config_name);
    // Taken before the start, so starting counts too: 200 ms spent there leaves 300 ms to settle.
    const auto started_at = std::chrono::steady_clock::now();
    EngineRole role;
    // Marks this engine so that its own end takes the blocking branch of after_tunnel_end.
    role.blocking = true;
    role.route = route;
    if (auto error = start_tunnel(state, folder, engine_image, *path, std::move(role))) return error->text();
    if (auto reason = settle_tunnel(state, tunnel_generation(state), started_at + block_settle_time)) {
        stop_tunnel(state, folder, engine_image);
        return *reason;
    }
    return std::nullopt;
}

}  // namespace nivro
