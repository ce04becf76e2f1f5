#pragma once

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "core/app_state.h"
#include "core/core_commands.h"
#include "core/figures_monitor.h"
#include "shell/bridge_router.h"
#include "shell/command_worker.h"
#include "shell/desktop_services.h"
#include "shell/game_watch.h"
#include "shell/gtk/desktop_notifier.h"
#include "shell/gtk/gobject_ptr.h"
#include "shell/gtk/main_window.h"
#include "shell/gtk/page_host.h"
#include "shell/gtk/tray.h"

namespace nivro::shell {

struct ShellSetup {
    CoreConfig config;
    std::filesystem::path page_data_dir;
    std::filesystem::path page_cache_dir;
    bool automation = false;
};

// The desktop shell: window, page, tray, bridge, the desktop's services for the page and
// the command worker. Main thread only.
class Shell : public DesktopServices {
public:
    static std::variant<std::unique_ptr<Shell>, std::string> build(ShellSetup setup, AppState& state);
    ~Shell() override;
    Shell(const Shell&) = delete;
    Shell& operator=(const Shell&) = delete;

    // Builds the tray and shows the window unless the start-minimized flag is set; the
    // error text when the tray cannot be made.
    std::string setup_hook();
    void show_main_window();
    // Hides window and tray at once, stops the request in flight and stops the tunnel on
    // the worker behind the command in flight; the loop ends when that has run.
    void quit();
    // Runs the main loop; the exit status.
    int run();

    void notify(const std::string& title, const std::string& body) override;
    void watch_games(std::vector<std::string> images, bool on) override;

private:
    Shell(ShellSetup setup, AppState& state);
    void stop_engine();
    void tray_changed();
    void tell_page_tray();
    void window_shown_changed();
    void set_stalled(bool stalled);
    void set_unreachable(bool unreachable);
    void update_tooltip();

    // How long start-up lets a panel take the icon in before a start-minimized window
    // shows after all.
    static constexpr guint tray_grace_ms = 2000;

    ShellSetup setup_;
    std::atomic<bool> cancel_{false};
    AppState& state_;
    CommandBodies bodies_;
    gobject_ptr<GdkPixbuf> icon_;
    std::unique_ptr<MainWindow> window_;  // holds the page's view
    std::unique_ptr<BridgeRouter> router_;
    PageHost* page_ = nullptr;  // owned by the window
    std::unique_ptr<Tray> tray_;
    bool tray_shown_ = false;
    bool quitting_ = false;
    DesktopNotifier notifier_;
    // Its thread ends before the page it tells goes.
    std::unique_ptr<GameWatch> game_watch_;
    // The same for the figures' thread; it also uses the state's engine, which outlives it.
    std::unique_ptr<FiguresMonitor> figures_;
    bool stalled_ = false;
    bool unreachable_ = false;
    bool minimized_ = false;
    std::vector<guint> signal_sources_;  // SIGTERM, SIGINT and SIGHUP run the quit
    // Last: its thread is joined before anything a command body uses goes away.
    CommandWorker worker_;
};

}  // namespace nivro::shell
