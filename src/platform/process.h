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

// Ends every process of the current user whose image name is `image_name` and waits
// until they are gone. Failure or nothing to kill is silent.
void kill_by_image_name(const std::string& image_name);

}  // namespace nivro::platform
