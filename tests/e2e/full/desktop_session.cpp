/*
 * Builds the desktop in dependency order: folders, then Xvfb, then the tray watcher, which needs
 * the display number found for Xvfb. The constructor stops at the first failure and leaves the
 * reason in problem_, so callers check that before using the desktop. The destructor goes
 * backwards and removes the folder last.
 */
#include "desktop_session.h"

#include <cstdlib>

#include "tray_menu.h"

namespace nivro::e2e {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

DesktopSession::DesktopSession() {
    std::string pattern = (fs::temp_directory_path() / "nivro-e2e-XXXXXX").string();
    if (!mkdtemp(pattern.data())) {
        problem_ = "cannot make a temporary folder";
        return;
    }
    root_ = pattern;
    for (const char* sub : {"home", "config", "data", "cache", "runtime", "logs"})
        fs::create_directories(root_ / sub);
    // The XDG rules require a runtime folder that only its owner can access.
    fs::permissions(root_ / "runtime", fs::perms::owner_all, fs::perm_options::replace);

    // The first display number nobody holds; a clash with a parallel start only costs a retry.
    Environment env = current_environment();
    for (int n = 120; n < 220 && !xvfb_.started(); ++n) {
        if (fs::exists("/tmp/.X" + std::to_string(n) + "-lock")) continue;
        std::string display = ":" + std::to_string(n);
        Child x({"Xvfb", display, "-screen", "0", "1280x800x24", "-nolisten", "tcp", "-noreset"},
                env, log("xvfb"));
        fs::path socket = "/tmp/.X11-unix/X" + std::to_string(n);
        // An early exit ends the wait at once, and the second running() check rejects a socket
        // whose server is not ours.
        bool up =
            wait_until(10s, [&] { return fs::exists(socket) || !x.running(); }) && x.running();
        if (up) {
            // Filling xvfb_ ends the loop. An attempt that failed is killed when x goes out of
            // scope, before the next number is tried.
            xvfb_ = std::move(x);
            display_ = display;
        }
    }
    if (!xvfb_.started()) {
        problem_ = "Xvfb did not start: " + read_text(log("xvfb"));
        return;
    }

    watcher_ = Child({"status-notifier-watcher"}, environment(), log("watcher"));
    bool watching =
        wait_until(10s, [] { return session_bus_has("org.kde.StatusNotifierWatcher"); });
    if (!watching)
        problem_ = "no StatusNotifierWatcher on the session bus: " + read_text(log("watcher"));
}

DesktopSession::~DesktopSession() {
    watcher_.stop(2s);
    xvfb_.stop(2s);
    std::error_code ec;
    // NIVRO_E2E_KEEP keeps the folder and its logs whenever it is set, even to nothing.
    if (!root_.empty() && !std::getenv("NIVRO_E2E_KEEP")) fs::remove_all(root_, ec);
}

Environment DesktopSession::environment() const {
    Environment env = current_environment();
    env["DISPLAY"] = display_;
    // With this variable left in, a program could open its window on the real desktop.
    env.erase("WAYLAND_DISPLAY");
    env["HOME"] = (root_ / "home").string();
    env["XDG_CONFIG_HOME"] = (root_ / "config").string();
    env["XDG_DATA_HOME"] = (root_ / "data").string();
    env["XDG_CACHE_HOME"] = (root_ / "cache").string();
    env["XDG_RUNTIME_DIR"] = (root_ / "runtime").string();
    env["APPDATA"] = (root_ / "config").string();
    env["WEBKIT_DISABLE_COMPOSITING_MODE"] = "1";
    env["GDK_BACKEND"] = "x11";
    env["NO_AT_BRIDGE"] = "1";
    return env;
}

}  // namespace nivro::e2e
