#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace nivro::e2e {

using Environment = std::map<std::string, std::string>;

// The environment of this process, as a map to change before a start.
Environment current_environment();

// A started program in a process group of its own, its output in a log file. Ended
// (the whole group, with SIGKILL) when the object dies unless it was reaped before.
class Child {
  public:
    Child() = default;
    Child(const std::vector<std::string>& argv, const Environment& env,
          const std::filesystem::path& log, const std::filesystem::path& workdir = {});
    Child(Child&& other) noexcept;
    Child& operator=(Child&& other) noexcept;
    ~Child();

    bool started() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }
    bool running();

    // Exit status (128 + signal for a signal), or nothing when it did not end in time.
    std::optional<int> wait_exit(std::chrono::milliseconds limit);
    // SIGTERM, then SIGKILL to the group when it does not end within `grace`.
    std::optional<int> stop(std::chrono::milliseconds grace = std::chrono::seconds(5));

  private:
    void kill_group();
    pid_t pid_ = -1;
};

// Waits until `done` holds, checking every 50 ms; false when `limit` passed first.
template <typename Pred>
bool wait_until(std::chrono::milliseconds limit, Pred done) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (true) {
        if (done()) return true;
        if (std::chrono::steady_clock::now() >= until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

// A free TCP port on 127.0.0.1 at the moment of the call.
int free_port();

// Processes of this user whose name (as the kernel keeps it) is `name`.
std::vector<pid_t> processes_named(const std::string& name);

// The argument vector and working folder of a running process.
std::vector<std::string> process_arguments(pid_t pid);
std::filesystem::path process_folder(pid_t pid);

std::string read_text(const std::filesystem::path& file);

// A program of the build: `compiled`, or its copy in $NIVRO_E2E_BIN when that is set (a
// user without rights may not reach the build folder).
std::string built_program(const char* compiled);

}  // namespace nivro::e2e
