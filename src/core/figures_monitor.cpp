#include "core/figures_monitor.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <memory>

#include "core/service_request.h"
#include "core/supervisor.h"
#include "platform/http.h"

namespace nivro {

namespace {

using Clock = std::chrono::steady_clock;
using nlohmann::json;
using namespace std::chrono_literals;

// The engine's own limit for one delay test, and ours for its answer a little above it.
constexpr int delay_timeout_ms = 3000;
constexpr auto delay_request_limit = std::chrono::milliseconds(delay_timeout_ms) + 200ms;
// For a short answer: the byte totals, or whether it answers at all.
constexpr auto short_request_limit = 1000ms;
// After the head, the rest of a small answer.
constexpr auto body_limit = 1000ms;

std::string percent_encoded(const std::string& text) {
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : text) {
        if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += digits[c >> 4];
            out += digits[c & 15];
        }
    }
    return out;
}

double one_decimal(double value) {
    return std::round(value * 10) / 10;
}

// One request to the engine's API: plain http on loopback, never through a proxy, the
// secret in its header.
platform::HttpResponse api_get(const EngineApi& api, const std::string& target,
                               std::chrono::milliseconds limit, const std::atomic<bool>& cancel) {
    platform::HttpRequest request;
    request.url = "http://" + api.controller + target;
    request.user_agent = service_user_agent;
    request.head_timeout = limit;
    request.body_timeout = body_limit;
    request.headers = {{"Authorization", "Bearer " + api.secret}};
    request.direct = true;
    request.cancel = &cancel;
    return platform::http_exchange(request);
}

std::optional<double> number_member(const json& object, const char* name) {
    if (!object.is_object()) return std::nullopt;
    auto it = object.find(name);
    if (it == object.end() || !it->is_number()) return std::nullopt;
    return it->get<double>();
}

template <typename Number>
json optional_number(const std::optional<Number>& value) {
    return value ? json(*value) : json(nullptr);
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
    EngineApi api;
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
        auto running = tunnel_api(setup_.state);
        if (!running || !tunnel || tunnel->generation != running->generation) {
            if (tunnel) forget(*tunnel);
            tunnel.reset();
            if (running) {
                tunnel = std::make_unique<Tunnel>();
                tunnel->generation = running->generation;
                tunnel->api = std::move(running->api);
            }
        }
        if (!tunnel) {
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
        auto running = tunnel_api(setup_.state);
        if (!running || running->generation != tunnel.generation) return;
        if (!tunnel.stalled) tell_stalled(tunnel, true);
        if (Clock::now() - tunnel.silent_since >= setup_.timings.stall_limit &&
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
        if (!api_get(tunnel.api, "/version", limit, stop_).got_status) {
            if (!stop_) unanswered(sent);
            return;
        }
        answered();
        if (health_only) return;
    }

    // The delay test through the tunnel's own outbound; any answer of the engine's is one,
    // a refusal or time-out of the test a failed sample.
    const std::string target = "/proxies/" + percent_encoded(tunnel.api.outbound) +
                               "/delay?url=" + percent_encoded(setup_.delay_url) +
                               "&timeout=" + std::to_string(delay_timeout_ms);
    auto sent = Clock::now();
    auto delay = api_get(tunnel.api, target, delay_request_limit, stop_);
    if (stop_) return;
    if (!delay.got_status) return unanswered(sent);
    answered();
    std::optional<int> sample;
    if (delay.status == 200 && delay.body_complete) {
        auto value = number_member(json::parse(delay.body, nullptr, false), "delay");
        if (value && *value > 0 && *value < 1e6) sample = static_cast<int>(*value);
    }
    tunnel.samples.push_back(sample);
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
        auto connections = api_get(tunnel.api, "/connections", short_request_limit, stop_);
        if (stop_) return;
        if (!connections.got_status) {
            tunnel.totals.reset();
            unanswered(sent);
        } else {
            const auto read = connections.status == 200 && connections.body_complete
                                  ? json::parse(connections.body, nullptr, false)
                                  : json();
            auto up = number_member(read, "uploadTotal");
            auto down = number_member(read, "downloadTotal");
            const auto now = Clock::now();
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
