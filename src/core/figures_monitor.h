#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>

#include "core/app_state.h"
#include "core/tunnel_service_link.h"

namespace nivro {

// How many delay results the figures are made from.
inline constexpr std::size_t figure_samples = 30;
// A route that failed this many delay tests in a row, each answered by the engine, carries nothing.
inline constexpr std::size_t unreachable_after = 5;

// Loss and jitter of delay results, oldest first (nothing: the test failed): the failed
// share in percent, and the mean absolute difference of consecutive successful delays
// (nothing with fewer than two).
struct DelayFigures {
    double loss = 0;
    std::optional<double> jitter;
};
DelayFigures delay_figures(const std::deque<std::optional<int>>& samples);

struct FigureTimings {
    std::chrono::milliseconds shown{2000};    // between delay tests while the window is shown
    std::chrono::milliseconds hidden{15000};  // the same while it is hidden: health only
    // Between requests while the engine does not answer, each a quick one with `probe_limit`.
    std::chrono::milliseconds retry{500};
    std::chrono::milliseconds probe_limit{500};
    // With the kill-switch on, a stall this long counts as a lost tunnel.
    std::chrono::milliseconds stall_limit{15000};
    // How often the slot is looked at while no tunnel runs.
    std::chrono::milliseconds idle{500};
};

// Measures the running tunnel on a thread of its own, through its engine's web API when the
// engine is NIVRO's own, or by asking the tunnel service for each figure when the service
// runs it (the service keeps its engine's API to itself), and tells what it measured: `on_figures`
// with the event's data when a figure changed, `on_stalled` when the engine stops answering or
// answers again (also false when a stalled engine goes away), `on_unreachable` when its last
// `unreachable_after` delay tests all failed and again at the first that passes (also false
// when that engine goes away). All run on the monitor's thread. With the kill-switch on, an
// engine that stays silent longer than the stall limit is ended as a lost tunnel.
class FiguresMonitor {
  public:
    struct Setup {
        AppState& state;
        // https, on the Service API's own host. Empty: health only (the tunnel service,
        // which knows no such host), the engine asked only whether it answers.
        std::string delay_url;
        std::function<void(const nlohmann::json&)> on_figures{};
        std::function<void(bool stalled)> on_stalled{};
        FigureTimings timings{};
        // The tunnel service whose tunnel (see set_service_tunnel) is measured by asking it,
        // through a link of the monitor's own, which stop() abandons; none: only an engine
        // of this process's own is measured.
        std::shared_ptr<TunnelServiceLink> service{};
        std::function<void(bool unreachable)> on_unreachable{};
    };
    explicit FiguresMonitor(Setup setup);
    // Abandons the request in flight and joins the thread.
    ~FiguresMonitor();
    FiguresMonitor(const FiguresMonitor&) = delete;
    FiguresMonitor& operator=(const FiguresMonitor&) = delete;

    // Hidden: no traffic is read and delay tests are sparse.
    void set_window_shown(bool shown);
    // No request after this; the thread is joined by the destructor.
    void stop();

    // The reason an engine ended for its silence is given.
    static constexpr const char* stall_reason = "the engine stopped answering";

  private:
    struct Tunnel;
    void run();
    void measure(Tunnel& tunnel);
    std::optional<nlohmann::json> ask_service(Tunnel& tunnel, const char* figure);
    void tell_stalled(Tunnel& tunnel, bool stalled);
    void tell_unreachable(Tunnel& tunnel, bool unreachable);
    // Says false for whatever the tunnel that goes away had said true.
    void forget(Tunnel& tunnel);
    bool wait(std::chrono::steady_clock::time_point until);

    Setup setup_;
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::condition_variable wake_;
    bool shown_ = true;
    bool mode_changed_ = false;
    std::thread thread_;
};

}  // namespace nivro
