#pragma once

#include <filesystem>
#include <string>

#include "child_process.h"

namespace nivro::e2e {

// A private desktop for one test: a virtual display, a StatusNotifier watcher on the
// session bus the test runs in, and a home with its own XDG folders, all removed or
// ended with the object.
class DesktopSession {
  public:
    DesktopSession();
    ~DesktopSession();
    DesktopSession(const DesktopSession&) = delete;
    DesktopSession& operator=(const DesktopSession&) = delete;

    // Empty when everything came up, else what did not.
    const std::string& problem() const { return problem_; }
    const std::filesystem::path& root() const { return root_; }
    // The environment for a program on this desktop: DISPLAY, HOME and XDG_* set.
    Environment environment() const;
    std::filesystem::path log(const std::string& name) const {
        return root_ / "logs" / (name + ".log");
    }

  private:
    std::filesystem::path root_;
    std::string display_;
    Child xvfb_;
    Child watcher_;
    std::string problem_;
};

}  // namespace nivro::e2e
