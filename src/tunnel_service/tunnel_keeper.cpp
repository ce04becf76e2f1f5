#include "tunnel_service/tunnel_keeper.h"

#include <cmath>
#include <utility>

#include "core/engine_api.h"
#include "core/engine_readings.h"
#include "core/engine_version.h"
#include "core/kill_switch.h"
#include "core/supervisor.h"
#include "core/tunnel_config.h"
#include "core/tunnel_launch.h"

namespace nivro::tunnel_service {

using nlohmann::json;

namespace {
const char* const tunnel_in_use = "tunnel_in_use";

// A result object of core as an answer line; failures keep every member they carry
// ("blocked", "killswitch_failed"), which error_line alone would not.
std::string answer_line(json result) {
    result["version"] = protocol_version;
    return result.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
}

const char* kind_text(TunnelState::Kind kind) {
    switch (kind) {
        case TunnelState::Kind::connected:
            return "connected";
        case TunnelState::Kind::blocked:
            return "blocked";
        case TunnelState::Kind::none:
            break;
    }
    return "none";
}

// As NIVRO's own get_state tells it.
json status_of(const TunnelState& now) {
    if (now.kind == TunnelState::Kind::none)
        return json{{"ok", true},
                    {"tunnel", "none"},
                    {"route", nullptr},
                    {"since", nullptr},
                    {"killswitch", false}};
    return json{{"ok", true},
                {"tunnel", kind_text(now.kind)},
                {"route", now.route},
                {"since", now.since_ms},
                {"killswitch", now.kill_switch}};
}
// Whether the engine answers at all, as the figures' quick question.
constexpr std::chrono::milliseconds answers_limit{1000};

json optional_bytes(const std::optional<double>& value) {
    return value ? json(std::llround(*value)) : json(nullptr);
}
}  // namespace

TunnelKeeper::TunnelKeeper(std::filesystem::path program_dir, std::string engine_image,
                           EventSink sink, FigureTimings watch)
    : program_dir_(absolute_folder(program_dir)),
      engine_image_(std::move(engine_image)),
      sink_(std::move(sink)) {
    // Runs on the engine's own thread, which the slot's owner may be waiting for: only
    // queue the end here.
    state_.engine_ended = [this](std::uint64_t generation) {
        std::lock_guard lock(ends_lock_);
        ended_generations_.push_back(generation);
        ends_changed_.notify_one();
    };
    ends_thread_ = std::thread([this] { run_engine_ends(); });
    // Health only: the figures are measured when the owner asks for them (figures()).
    watch_ = std::make_unique<FiguresMonitor>(FiguresMonitor::Setup{state_, {}, {}, {}, watch});
}

TunnelKeeper::~TunnelKeeper() {
    cancel_measuring_ = true;
    watch_.reset();
    {
        std::lock_guard lock(serial_);
        stop_tunnel(state_, program_dir_, engine_image_);
        owner_.clear();
    }
    {
        std::lock_guard lock(ends_lock_);
        closing_ = true;
        ends_changed_.notify_one();
    }
    ends_thread_.join();
}

std::string TunnelKeeper::handle(const TunnelRequest& request, const std::string& user) {
    // A delay test takes seconds: measured without holding back the other requests.
    if (request.kind == TunnelRequest::Kind::figures) return figures(request, user);
    std::lock_guard lock(serial_);
    switch (request.kind) {
        case TunnelRequest::Kind::start:
            return start(request, user);
        case TunnelRequest::Kind::stop:
            if (held_by_other(user)) return error_line(tunnel_in_use);
            stop_tunnel(state_, program_dir_, engine_image_);
            owner_.clear();
            return ok_line();
        case TunnelRequest::Kind::status: {
            // Its own engine, which the user's NIVRO shows instead of the one beside it.
            json answer = held_by_other(user) ? status_of({}) : status_of(tunnel_state(state_));
            answer["engine"] = engine_report(check_engine(program_dir_ / engine_image_));
            return answer_line(std::move(answer));
        }
        case TunnelRequest::Kind::killswitch: {
            if (held_by_other(user)) return error_line(tunnel_in_use);
            set_tunnel_kill_switch(state_, request.killswitch, program_dir_, engine_image_);
            forget_owner_when_idle();
            return ok_line({{"tunnel", kind_text(tunnel_state(state_).kind)}});
        }
        case TunnelRequest::Kind::figures:
            break;
    }
    return error_line("unknown_request");
}

std::string TunnelKeeper::start(const TunnelRequest& request, const std::string& user) {
    if (held_by_other(user)) return error_line(tunnel_in_use);
    // Nothing is stopped or written for an engine that is missing or too old.
    if (auto failure = engine_check_failure(check_engine(program_dir_ / engine_image_))) {
        return answer_line(std::move(*failure));
    }
    TunnelLaunch launch;
    launch.program_dir = program_dir_;
    launch.engine_image = engine_image_;
    launch.config = request.config;
    launch.route = request.route;
    launch.kill_switch = request.killswitch;
    // A block that takes over from a failed start is the user's too.
    owner_ = user;
    delay_url_ = request.delay_url;
    delay_outbound_ = proxy_outbound(request.config);
    auto failure = launch_tunnel(state_, launch);
    if (!failure) failure = settle_launch(state_, launch);
    forget_owner_when_idle();
    if (failure) return answer_line(std::move(*failure));
    return answer_line(json{{"ok", true}, {"tunnel", "connected"}});
}

std::string TunnelKeeper::figures(const TunnelRequest& request, const std::string& user) {
    EngineApi api;
    std::string url;
    {
        std::lock_guard lock(serial_);
        if (held_by_other(user)) return error_line(tunnel_in_use);
        auto running = tunnel_api(state_);
        if (!running) return error_line("no_tunnel");
        api = std::move(running->api);
        api.outbound = delay_outbound_;
        url = delay_url_;
    }
    // One at a time, so no client makes the engine test more often than one test lasts.
    std::lock_guard one_at_a_time(measuring_);
    switch (request.figure) {
        case TunnelRequest::Figure::answers:
            if (!engine_answers(api, answers_limit, cancel_measuring_)) break;
            return ok_line();
        case TunnelRequest::Figure::delay: {
            if (url.empty() || api.outbound.empty()) return error_line("no_delay_test");
            auto reading = engine_delay(api, url, cancel_measuring_);
            if (!reading.answered) break;
            return ok_line({{"delay", reading.delay ? json(*reading.delay) : json(nullptr)}});
        }
        case TunnelRequest::Figure::traffic: {
            auto reading = engine_totals(api, cancel_measuring_);
            if (!reading.answered) break;
            return ok_line({{"upload_total", optional_bytes(reading.up)},
                            {"download_total", optional_bytes(reading.down)}});
        }
    }
    return error_line("engine_silent");
}

void TunnelKeeper::user_logged_off(const std::string& user) {
    std::lock_guard lock(serial_);
    if (owner_.empty() || owner_ != user) return;
    stop_tunnel(state_, program_dir_, engine_image_);
    owner_.clear();
}

bool TunnelKeeper::held_by_other(const std::string& user) {
    return tunnel_generation(state_) != 0 && owner_ != user;
}

void TunnelKeeper::forget_owner_when_idle() {
    if (tunnel_generation(state_) == 0) owner_.clear();
}

void TunnelKeeper::run_engine_ends() {
    for (;;) {
        std::uint64_t generation = 0;
        {
            std::unique_lock lock(ends_lock_);
            ends_changed_.wait(lock, [this] { return closing_ || !ended_generations_.empty(); });
            if (closing_) return;
            generation = ended_generations_.front();
            ended_generations_.pop_front();
        }
        std::lock_guard lock(serial_);
        // Nothing when a request has stopped or replaced that engine meanwhile.
        auto data = after_tunnel_end(state_, generation, program_dir_, engine_image_);
        if (!data) continue;
        const std::string told = owner_;
        forget_owner_when_idle();
        if (sink_ && !told.empty()) sink_(told, event_line("tunnel_ended", *data));
    }
}

}  // namespace nivro::tunnel_service
