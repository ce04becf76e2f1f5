#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace nivro::platform {

// The operating system's error for a failed start, rendered as
// "<system message> (os error <code>)".
struct SystemError {
    int code = 0;
    std::string message;
    std::string text() const;
};

// How a child ended: its exit status, or on POSIX the signal that ended it.
struct ProcessEnd {
    bool signalled = false;
    std::int64_t code = 0;
    // "exit status 3", "exit status 0xC0000005", "signal 9"
    std::string text() const;
};

// Owns a started child (pid on POSIX; process and thread handles on Windows).
// Move-only; the destructor releases the handles and stops watching a watched child,
// but never ends the process. A watched child must not be destroyed by its own `on_end`.
class ChildProcess {
public:
    struct Native;
    explicit ChildProcess(std::unique_ptr<Native> native);
    ChildProcess(ChildProcess&&) noexcept;
    ChildProcess& operator=(ChildProcess&&) noexcept;
    ~ChildProcess();

    Native& native() { return *native_; }
    long id() const;

    // Watched children only (see start_watched_process); otherwise false and empty.
    bool ended() const;
    // True once the child has ended, waiting for that at most until `deadline`.
    bool wait_ended_until(std::chrono::steady_clock::time_point deadline) const;
    // The first line of its output that holds more than white space, as written.
    std::string first_output_line() const;
    // The last line of its output that holds more than white space, as written.
    std::string last_output_line() const;
    // The last line of its output that tells of a failure (see is_failure_line); empty when none.
    std::string last_failure_line() const;
    // Watched children only: it has written the engine's line that it is up.
    bool started() const;
    // Watched children only: waits until the child has ended, has written the engine's
    // line that it is up, or `deadline`; true when it has ended.
    bool wait_ended_or_started_until(std::chrono::steady_clock::time_point deadline) const;

private:
    std::unique_ptr<Native> native_;
};

// Starts `program` with `args`, working folder `workdir`, environment and standard
// streams inherited, no console window, no other handle inherited.
std::variant<ChildProcess, SystemError> start_process(const std::filesystem::path& program,
                                                      const std::vector<std::string>& args,
                                                      const std::filesystem::path& workdir);

// As start_process, but the child's standard output and error go to a pipe that a
// thread of ours drains, keeping only the last lines in memory (see OutputTail), and
// that thread notices the child's end at once: `on_end` runs on it, once, after the
// child has ended and its output has been read, unless the child is destroyed first.
// The child is not reaped there.
std::variant<ChildProcess, SystemError> start_watched_process(
    const std::filesystem::path& program, const std::vector<std::string>& args,
    const std::filesystem::path& workdir, std::function<void()> on_end);

// Forced end; a child that has already ended counts as success. Failures are ignored.
void kill_process(ChildProcess& child);

// Waits without limit for the child to end and reaps it; how it ended, when that can
// be learnt (not for a child reaped before).
std::optional<ProcessEnd> wait_process(ChildProcess& child);

// Ends every process of the current user that runs `executable`, compared by full path
// (the folder's links and short names resolved, the file name itself not), and waits until
// they are gone, ten seconds at most. A process of the same name run from another folder is
// left alone. Failure or nothing to kill is silent.
// A process that gained rights at its start (file capabilities) hides its executable from
// its own user; with `arguments` given, such a process is ours when its command line is
// exactly `executable` followed by `arguments` (never by its name alone).
void kill_by_executable(const std::filesystem::path& executable,
                        const std::vector<std::string>& arguments = {});

}  // namespace nivro::platform
