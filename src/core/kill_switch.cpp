/*
 * Turns the end of a tunnel engine into the data the page is told and, when the kill-switch was
 * on, puts a blocking engine in its place. after_tunnel_end takes the ended engine out of the
 * slot, clears leftovers, then hands the saved configuration to start_block, which writes a
 * reduced one, starts the engine on it and waits. The supervisor functions called here lock the
 * slot themselves, so nothing here holds that lock.
 */
#include "core/kill_switch.h"

#include <chrono>

#include "core/supervisor.h"
#include "core/tunnel_config.h"
#include "core/tunnel_launch.h"

namespace nivro {

using nlohmann::json;

json blocking_tunnel_config(const json& last) {
    json block = json::object();
    if (last.is_object()) {
        if (auto it = last.find("inbounds"); it != last.end()) block["inbounds"] = *it;
        if (auto it = last.find("log"); it != last.end() && it->is_object()) {
            // On the standard streams and at INFO at least, so the block says when it is up.
            json log = *it;
            log.erase("disabled");
            log.erase("output");
            // Checked after both erasures, so the answer is about the settings the block will
            // really get; a level that passes is kept as it is.
            if (!config_shows_started_line(json{{"log", log}})) log["level"] = "info";
            block["log"] = std::move(log);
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
    auto end = take_tunnel_end(state, generation);
    if (!end) return std::nullopt;
    // take_tunnel_end has already emptied the slot, so what matters here is the sweep by
    // executable. It must come before start_block, or it could end the new block too.
    stop_tunnel(state, program_dir, engine_image);
    json told{{"reason", end->reason}};
    // An ended block is not started again, so one that cannot stay up does not loop; its reason
    // goes out under both keys.
    if (end->role.blocking) {
        told["killswitch_failed"] = end->reason;
        return told;
    }
    if (!end->role.kill_switch_from) return told;
    // `end` owns the configuration and route passed by reference, so they stay valid although the
    // slot's role has been reset.
    if (auto failed = start_block(state, *end->role.kill_switch_from, end->role.route, program_dir, engine_image)) {
        told["killswitch_failed"] = *failed;
    } else {
        told["blocked"] = true;
    }
    return told;
}

std::optional<std::string> start_block(AppState& state, const json& from, const std::string& route,
                                       const std::filesystem::path& program_dir,
                                       const std::string& engine_image,
                                       std::chrono::milliseconds limit,
                                       const std::atomic<bool>* cancel) {
    const auto folder = absolute_folder(program_dir);
    auto path = write_tunnel_config(folder, blocking_tunnel_config(from));
    if (!path) return "cannot write " + std::string(tunnel_config_name);
    // Taken before the launch, so the time spent creating the process counts against `limit`.
    const auto started_at = std::chrono::steady_clock::now();
    EngineRole role;
    role.blocking = true;
    role.route = route;
    if (auto error = start_tunnel(state, folder, engine_image, *path, std::move(role))) return error->text();
    auto wait =
        wait_tunnel_start(state, tunnel_generation(state), started_at + limit, true, cancel);
    if (wait.outcome == StartWait::Outcome::up) return std::nullopt;
    // An engine that ended is already out of the slot, but one that timed out or was cancelled
    // still runs and must not stay behind half started.
    stop_tunnel(state, folder, engine_image);
    if (wait.outcome == StartWait::Outcome::ended) return wait.reason;
    if (wait.outcome == StartWait::Outcome::cancelled) return "the block's start was given up";
    return "the block did not say it was up within " + std::to_string(limit.count() / 1000) + " s";
}

}  // namespace nivro
