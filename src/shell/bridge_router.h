#pragma once

#include <functional>

#include "core/command_surface.h"
#include "shell/command_worker.h"
#include "shell/desktop_services.h"
#include "shell/page_view.h"

namespace nivro::shell {

// Answers the page's bridge messages the same way on every platform: window operations
// and the desktop's services ({"op", "args"}) at once on the window's thread, commands on
// the command worker with the answer given back on the window's thread. Lives on the
// window's thread.
class BridgeRouter {
  public:
    // `post_to_window` runs a task on the window's thread, from any thread.
    using Post = std::function<void(std::function<void()>)>;

    // Without `services`, the desktop's operations are refused.
    BridgeRouter(WindowControls& window, const CommandBodies& bodies, CommandWorker& worker,
                 Post post_to_window, DesktopServices* services = nullptr);

    void handle(BridgeCall call);
    // From now on commands get no answer and start nothing; window operations still run.
    void stop_commands() { stopped_ = true; }

  private:
    WindowControls& window_;
    const CommandBodies& bodies_;
    CommandWorker& worker_;
    Post post_;
    DesktopServices* services_;
    bool stopped_ = false;
};

}  // namespace nivro::shell
