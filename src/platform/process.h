#pragma once

#include <filesystem>
#include <memory>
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

// Owns a started child (pid on POSIX; process and thread handles on Windows).
// Move-only; the destructor releases the handles but never ends the process.
class ChildProcess {
public:
    struct Native;
    explicit ChildProcess(std::unique_ptr<Native> native);
    ChildProcess(ChildProcess&&) noexcept;
    ChildProcess& operator=(ChildProcess&&) noexcept;
    ~ChildProcess();

    Native& native() { return *native_; }
    long id() const;

private:
    std::unique_ptr<Native> native_;
};

// Starts `program` with `args`, working folder `workdir`, environment and standard
// streams inherited, no console window, no other handle inherited.
std::variant<ChildProcess, SystemError> start_process(const std::filesystem::path& program,
                                                      const std::vector<std::string>& args,
                                                      const std::filesystem::path& workdir);

// Forced end; a child that has already ended counts as success. Failures are ignored.
void kill_process(ChildProcess& child);

// Waits without limit for the child to end and reaps it. Failures are ignored.
void wait_process(ChildProcess& child);

// Ends every process of the current user that runs `executable`, compared by full path
// (the folder's links and short names resolved, the file name itself not), and waits until
// they are gone, ten seconds at most. A process of the same name run from another folder is
// left alone. Failure or nothing to kill is silent.
void kill_by_executable(const std::filesystem::path& executable);

}  // namespace nivro::platform
