#include "core/figures_monitor.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <memory>

#include "core/engine_readings.h"
#include "core/supervisor.h"

namespace nivro {

namespace {

using Clock = std::chrono::steady_clock;
using nlohmann::json;
using namespace std::chrono_literals;

// For a short answer: whether the engine answers at all.
constexpr auto short_request_limit = 1000ms;

double one_decimal(double value) {
    return std::round(value * 10) / 10;
}

std::optional<double> number_member(const json& object, const char* name) {
    if (!object.is_object()) return std::nullopt;
    auto it = object.find(name);
    if (it == object.end() || !it->is_number()) return std::nullopt;
    return it->get<double>();
}

bool is_true(const json& object, const char* name) {
    auto it = object.find(name);
    return it != object.end() && it->is_boolean() && it->get<bool>();
}

std::string string_member(const json& object, const char* name) {
    auto it = object.find(name);
    return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

template <typename Number>
json optional_number(const std::optional<Number>& value) {
    return value ? json(*value) : json(nullptr);
}

// The tunnel to measure: NIVRO's own engine, through its API, or else the one the tunnel
// service runs for this user, through the service.
struct Measured {
    std::uint64_t generation = 0;
    std::optional<EngineApi> api;
};
std::optional<Measured> measured_tunnel(AppState& state, bool with_service) {
    if (auto own = tunnel_api(state)) return Measured{own->generation, std::move(own->api)};
    if (!with_service) return std::nullopt;
    if (auto generation = service_tunnel(state)) return Measured{*generation, std::nullopt};
    return std::nullopt;
}

}  // namespace

DelayFigures delay_figures(const std::deque<std::optional<int>>& samples) {
    DelayFigures figures;
    if (samples.empty()) return figures;
    std::size_t failed = 0;
    std::optional<int> previous;
    double differences = 0;
    std::size_t pairs = 0;
    for (const auto& sample : samples) {
        if (!sample) {
            ++failed;
            continue;
        }
        if (previous) {
            differences += std::abs(*sample - *previous);
            ++pairs;
        }
        previous = sample;
    }
    figures.loss =
        one_decimal(100.0 * static_cast<double>(failed) / static_cast<double>(samples.size()));
    if (pairs > 0) figures.jitter = one_decimal(differences / static_cast<double>(pairs));
    return figures;
}

// What is known of the tunnel being measured; a new engine starts afresh.
struct FiguresMonitor::Tunnel {
    std::uint64_t generation = 0;
    std::optional<EngineApi> api;  // nothing: the service's, asked through the service
    // The service gives no figures of it (an older service, or no delay test set up).
    bool unmeasurable = false;
    std::deque<std::optional<int>> samples;
    // The engine's byte totals at the last reading, for rates between two readings.
    struct Totals {
        double up = 0;
        double down = 0;
        Clock::time_point at;
    };
    std::optional<Totals> totals;
    std::optional<long long> up;  // bytes a second
    std::optional<long long> down;
    // Requests in a row that got no answer at all, and when the first of them was sent.
    int unanswered = 0;
    Clock::time_point silent_since;
    bool stalled = false;
    bool unreachable = false;
    bool ended = false;  // ended by us for its silence
    json told;           // the figures last told
};

FiguresMonitor::FiguresMonitor(Setup setup)
    : setup_(std::move(setup)), thread_([this] { run(); }) {}

FiguresMonitor::~FiguresMonitor() {
    stop();
    thread_.join();
}

void FiguresMonitor::stop() {
    {
        std::lock_guard lock(mutex_);
        stop_ = true;
    }
    wake_.notify_all();
    // A delay test the service runs for us takes seconds: not waited for.
    if (setup_.service) setup_.service->abandon();
}

void FiguresMonitor::set_window_shown(bool shown) {
    {
        std::lock_guard lock(mutex_);
        if (shown_ == shown) return;
        shown_ = shown;
        mode_changed_ = true;
    }
    wake_.notify_all();
}

bool FiguresMonitor::wait(Clock::time_point until) {
    std::unique_lock lock(mutex_);
    wake_.wait_until(lock, until, [&] { return stop_.load() || mode_changed_; });
    mode_changed_ = false;
    return !stop_;
}

void FiguresMonitor::tell_stalled(Tunnel& tunnel, bool stalled) {
    tunnel.stalled = stalled;
    if (setup_.on_stalled) setup_.on_stalled(stalled);
}

void FiguresMonitor::tell_unreachable(Tunnel& tunnel, bool unreachable) {
    tunnel.unreachable = unreachable;
    if (setup_.on_unreachable) setup_.on_unreachable(unreachable);
}

void FiguresMonitor::forget(Tunnel& tunnel) {
    if (tunnel.stalled) tell_stalled(tunnel, false);
    if (tunnel.unreachable) tell_unreachable(tunnel, false);
}

void FiguresMonitor::run() {
    std::unique_ptr<Tunnel> tunnel;
    while (!stop_) {
        auto running = measured_tunnel(setup_.state, setup_.service != nullptr);
        if (!running || !tunnel || tunnel->generation != running->generation) {
            if (tunnel) forget(*tunnel);
            tunnel.reset();
            if (running) {
                tunnel = std::make_unique<Tunnel>();
                tunnel->generation = running->generation;
                tunnel->api = std::move(running->api);
            }
        }
        if (!tunnel || tunnel->unmeasurable) {
            wait(Clock::now() + setup_.timings.idle);
            continue;
        }
        const auto began = Clock::now();
        measure(*tunnel);
        bool shown = false;
        {
            std::lock_guard lock(mutex_);
            shown = shown_;
        }
        const auto pause = tunnel->unanswered > 0 ? setup_.timings.retry
                           : shown                ? setup_.timings.shown
                                                  : setup_.timings.hidden;
        wait(began + pause);
    }
    if (tunnel) forget(*tunnel);
}

// The service's answer to one figure's request; nothing when there is none to use. A refusal
// that is not the engine's silence (an older service that knows no such request, no delay
// test for this tunnel) ends the asking for this tunnel.
std::optional<json> FiguresMonitor::ask_service(Tunnel& tunnel, const char* figure) {
    auto answer = setup_.service->request(json{{"request", "figures"}, {"figure", figure}});
    if (!answer) return std::nullopt;  // no service answers: nothing does
    if (!answer->is_object()) return std::nullopt;
    if (is_true(*answer, "ok")) return answer;
    if (string_member(*answer, "error") != "engine_silent") tunnel.unmeasurable = true;
    return std::nullopt;
}

void FiguresMonitor::measure(Tunnel& tunnel) {
    bool shown = false;
    {
        std::lock_guard lock(mutex_);
        shown = shown_;
    }
    // No answer at all: refused, timed out, or nothing readable as one.
    const auto unanswered = [&](Clock::time_point sent) {
        if (tunnel.unanswered++ == 0) tunnel.silent_since = sent;
        if (tunnel.unanswered < 3 || tunnel.ended) return;
        // Only while that engine still runs: one that ended is the end handling's.
        auto running = measured_tunnel(setup_.state, setup_.service != nullptr);
        if (!running || running->generation != tunnel.generation) return;
        if (!tunnel.stalled) tell_stalled(tunnel, true);
        // The service's engine is the service's to end: it watches it itself.
        if (tunnel.api && Clock::now() - tunnel.silent_since >= setup_.timings.stall_limit &&
            tunnel_state(setup_.state).kill_switch) {
            tunnel.ended = end_tunnel_because(setup_.state, tunnel.generation, stall_reason);
        }
    };
    const auto answered = [&] {
        tunnel.unanswered = 0;
        if (tunnel.stalled) tell_stalled(tunnel, false);
    };

    const bool health_only = setup_.delay_url.empty();
    if (tunnel.unanswered > 0 || health_only) {
        // A quick question first: whether it answers at all.
        const auto sent = Clock::now();
        const auto limit = tunnel.unanswered > 0 ? setup_.timings.probe_limit : short_request_limit;
        const bool answers = tunnel.api ? engine_answers(*tunnel.api, limit, stop_)
                                        : ask_service(tunnel, "answers").has_value();
        if (stop_ || tunnel.unmeasurable) return;
        if (!answers) return unanswered(sent);
        answered();
        if (health_only) return;
    }

    // The delay test through the tunnel's own outbound; any answer of the engine's is one,
    // a refusal or time-out of the test a failed sample.
    auto sent = Clock::now();
    DelayReading delay;
    if (tunnel.api) {
        delay = engine_delay(*tunnel.api, setup_.delay_url, stop_);
    } else if (auto answer = ask_service(tunnel, "delay")) {
        delay.answered = true;
        auto value = number_member(*answer, "delay");
        if (value && *value > 0 && *value < 1e6) delay.delay = static_cast<int>(*value);
    }
    if (stop_ || tunnel.unmeasurable) return;
    if (!delay.answered) return unanswered(sent);
    answered();
    tunnel.samples.push_back(delay.delay);
    while (tunnel.samples.size() > figure_samples) tunnel.samples.pop_front();
    const bool none_passed =
        tunnel.samples.size() >= unreachable_after &&
        std::none_of(tunnel.samples.end() - unreachable_after, tunnel.samples.end(),
                     [](const std::optional<int>& s) { return s.has_value(); });
    if (none_passed != tunnel.unreachable) tell_unreachable(tunnel, none_passed);

    // Rates from the engine's byte totals between two readings: one short answer each, where
    // its /traffic stream would hold a request open for good.
    tunnel.up.reset();
    tunnel.down.reset();
    if (shown) {
        sent = Clock::now();
        TotalsReading totals;
        if (tunnel.api) {
            totals = engine_totals(*tunnel.api, stop_);
        } else if (auto answer = ask_service(tunnel, "traffic")) {
            totals.answered = true;
            totals.up = number_member(*answer, "upload_total");
            totals.down = number_member(*answer, "download_total");
        }
        if (stop_ || tunnel.unmeasurable) return;
        if (!totals.answered) {
            tunnel.totals.reset();
            unanswered(sent);
        } else {
            const auto now = Clock::now();
            const auto& up = totals.up;
            const auto& down = totals.down;
            if (up && down) {
                if (tunnel.totals && *up >= tunnel.totals->up && *down >= tunnel.totals->down) {
                    const double seconds =
                        std::chrono::duration<double>(now - tunnel.totals->at).count();
                    if (seconds > 0) {
                        tunnel.up = std::llround((*up - tunnel.totals->up) / seconds);
                        tunnel.down = std::llround((*down - tunnel.totals->down) / seconds);
                    }
                }
                tunnel.totals = Tunnel::Totals{*up, *down, now};
            } else {
                tunnel.totals.reset();
            }
        }
    } else {
        tunnel.totals.reset();
    }

    const auto figures = delay_figures(tunnel.samples);
    json samples = json::array();
    for (const auto& s : tunnel.samples) samples.push_back(s ? json(*s) : json(nullptr));
    json told{{"ping", tunnel.samples.back() ? json(*tunnel.samples.back()) : json(nullptr)},
              {"loss", figures.loss},
              {"jitter", optional_number(figures.jitter)},
              {"up", optional_number(tunnel.up)},
              {"down", optional_number(tunnel.down)},
              {"samples", std::move(samples)}};
    if (told != tunnel.told) {
        tunnel.told = told;
        if (setup_.on_figures) setup_.on_figures(told);
    }
}

}  // namespace nivro
