#include "core/tunnel_launch.h"

#include <algorithm>

#include "core/kill_switch.h"
#include "core/service_request.h"
#include "core/supervisor.h"
#include "core/tunnel_config.h"
#include "platform/http.h"

namespace nivro {

using nlohmann::json;

namespace {
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// An engine whose log hides its "started" line still ends within moments when it refuses
// its configuration.
constexpr std::chrono::milliseconds engine_settle_time{500};
// One look at the engine's API, and the pause between looks.
constexpr std::chrono::milliseconds api_look_limit{500};
constexpr std::chrono::milliseconds api_look_pause{100};

bool level_shows_info(const json& level) {
    if (level.is_null()) return true;     // the engine's default is trace
    if (!level.is_string()) return true;  // refused by the engine, which then ends
    const auto text = level.get<std::string>();
    return text.empty() || text == "trace" || text == "debug" || text == "info";
}

std::string seconds_text(std::chrono::milliseconds limit) {
    const auto tenths = (limit.count() + 50) / 100;
    std::string text = std::to_string(tenths / 10);
    if (tenths % 10) {
        text += '.';
        text += std::to_string(tenths % 10);
    }
    return text + " s";
}

// The engine's API answers its own version for the secret.
bool api_answers(const EngineApi& api, Clock::time_point deadline,
                 const std::atomic<bool>* cancel) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left <= 0ms) return false;
    platform::HttpRequest request;
    request.url = "http://" + api.controller + "/version";
    request.user_agent = service_user_agent;
    request.head_timeout = std::min(api_look_limit, left);
    request.body_timeout = api_look_limit;
    request.headers = {{"Authorization", "Bearer " + api.secret}};
    request.direct = true;
    request.cancel = cancel;
    const auto answer = platform::http_exchange(request);
    return answer.got_status && answer.status == 200;
}

// A move or reconnect with the kill-switch on had the traffic guarded: when the new engine
// fails, the block takes over on the new configuration's inbounds.
json failed(AppState& state, const TunnelLaunch& launch, json result) {
    if (!launch.kill_switch || !launch.replacing) return result;
    if (auto why = start_block(state, launch.config, launch.route, launch.program_dir,
                               launch.engine_image, launch.start_limit, launch.cancel)) {
        result["killswitch_failed"] = *why;
    } else {
        result["blocked"] = true;
    }
    return result;
}
}  // namespace

std::optional<json> launch_tunnel(AppState& state, TunnelLaunch& launch) {
    launch.api = new_engine_api(launch.config);
    auto config_path = write_tunnel_config(launch.program_dir, launch.api ? with_engine_api(launch.config, *launch.api)
                                                                          : without_experimental(launch.config));
    if (!config_path) return config_write_failed_result();

    launch.replacing = tunnel_generation(state) != 0;
    stop_tunnel(state, launch.program_dir, launch.engine_image);
    launch.started_at = std::chrono::steady_clock::now();
    EngineRole role;
    if (launch.kill_switch) role.kill_switch_from = launch.config;
    role.config = launch.config;
    role.route = launch.route;
    role.api = launch.api;
    if (auto error = start_tunnel(state, launch.program_dir, launch.engine_image, *config_path, std::move(role))) {
        return failed(state, launch, json{{"ok", false}, {"error", "tunnel_start_failed: " + error->text()}});
    }
    launch.generation = tunnel_generation(state);
    return std::nullopt;
}

bool config_shows_started_line(const json& config) {
    if (!config.is_object()) return true;
    const auto log = config.find("log");
    if (log == config.end() || log->is_null()) return true;
    if (!log->is_object()) return true;  // refused by the engine, which then ends
    if (log->value("disabled", false) == true) return false;
    // Any other output is a file: the engine writes nothing to its streams then.
    if (const auto output = log->find("output"); output != log->end() && output->is_string()) {
        const auto where = output->get<std::string>();
        if (!where.empty() && where != "stderr" && where != "stdout") return false;
    }
    const auto level = log->find("level");
    return level == log->end() || level_shows_info(*level);
}

std::optional<json> settle_launch(AppState& state, const TunnelLaunch& launch) {
    const auto deadline = launch.started_at + launch.start_limit;
    StartWait wait;
    std::string late =
        "the engine did not say it was up within " + seconds_text(launch.start_limit);
    if (config_shows_started_line(launch.config)) {
        wait = wait_tunnel_start(state, launch.generation, deadline, true, launch.cancel);
    } else {
        wait = wait_tunnel_start(state, launch.generation, launch.started_at + engine_settle_time,
                                 false, launch.cancel);
        if (launch.api)
            late = "the engine's API did not answer within " + seconds_text(launch.start_limit);
        while (launch.api && wait.outcome == StartWait::Outcome::up &&
               !api_answers(*launch.api, deadline, launch.cancel)) {
            if (Clock::now() >= deadline) {
                wait.outcome = StartWait::Outcome::timed_out;
                break;
            }
            wait = wait_tunnel_start(state, launch.generation,
                                     std::min(deadline, Clock::now() + api_look_pause), false,
                                     launch.cancel);
        }
    }
    if (wait.outcome == StartWait::Outcome::up) return std::nullopt;
    // What it may have left behind (a detached successor) goes too.
    stop_tunnel(state, launch.program_dir, launch.engine_image);
    switch (wait.outcome) {
        case StartWait::Outcome::ended:
            return failed(state, launch,
                          json{{"ok", false}, {"error", "tunnel_exited: " + wait.reason}});
        case StartWait::Outcome::cancelled:
            // The program is ending: no block takes over.
            return json{{"ok", false}, {"error", "tunnel_start_cancelled"}};
        default:
            return failed(state, launch,
                          json{{"ok", false}, {"error", "tunnel_start_failed: " + late}});
    }
}

}  // namespace nivro
