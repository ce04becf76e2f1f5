#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "core/app_state.h"
#include "core/figures_monitor.h"
#include "tunnel_service/line_protocol.h"

namespace nivro::tunnel_service {

// The service's one tunnel: runs the engine of its own folder for the user who started it,
// and tells that user's connections when it ends. Thread-safe: each client's requests may
// arrive on a thread of its own.
class TunnelKeeper {
  public:
    // Told a line (event_line) for the connections of `user`. Called with the keeper's
    // requests held back, so it must hand the line on without waiting for a client.
    using EventSink = std::function<void(const std::string& user, const std::string& line)>;

    // `watch`: how often the running engine is asked whether it answers; with the
    // kill-switch on, one silent longer than its stall limit is ended and the block takes
    // over, whether or not NIVRO is there to notice.
    TunnelKeeper(std::filesystem::path program_dir, std::string engine_image, EventSink sink,
                 FigureTimings watch = {});
    // Ends the tunnel or block, if any.
    ~TunnelKeeper();
    TunnelKeeper(const TunnelKeeper&) = delete;
    TunnelKeeper& operator=(const TunnelKeeper&) = delete;

    // The answer line to `request` from a client whose user is `user` (a SID string).
    // While a tunnel or block runs, only the user who started it may start, stop, switch or
    // measure it; anyone else is answered "tunnel_in_use" and sees no tunnel in the status.
    // No answer names the engine's API or its secret. A status tells of the service's own
    // engine ("engine", as engine_report); a start with that engine missing or too old is
    // refused before anything is stopped or written.
    std::string handle(const TunnelRequest& request, const std::string& user);

    // The user's session ended: their tunnel or block ends.
    void user_logged_off(const std::string& user);

  private:
    std::string start(const TunnelRequest& request, const std::string& user);
    std::string figures(const TunnelRequest& request, const std::string& user);
    bool held_by_other(const std::string& user);
    void forget_owner_when_idle();
    void run_engine_ends();

    const std::filesystem::path program_dir_;
    const std::string engine_image_;
    const EventSink sink_;

    // Ends of engines, told on the engines' threads, settled on ends_thread_.
    std::mutex ends_lock_;
    std::condition_variable ends_changed_;
    std::deque<std::uint64_t> ended_generations_;
    bool closing_ = false;

    // One request or engine end at a time; guards owner_ too.
    std::mutex serial_;
    std::string owner_;
    AppState state_;
    // The running tunnel's delay tests: the start's target and the outbound they go through.
    std::string delay_url_;
    std::string delay_outbound_;

    std::mutex measuring_;  // one figure's measurement at a time
    std::atomic<bool> cancel_measuring_{false};

    std::thread ends_thread_;
    std::unique_ptr<FiguresMonitor> watch_;
};

}  // namespace nivro::tunnel_service
