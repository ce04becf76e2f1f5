#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <chrono>
#include <cstring>
#include <memory>
#include <thread>
#include <utility>

#include "platform/child_watch.h"
#include "platform/fd_posix.h"
#include "platform/process.h"

extern char** environ;

namespace nivro::platform {

struct ChildProcess::Native {
    pid_t pid = -1;
    bool reaped = false;
    // Watched children only.
    std::shared_ptr<ChildWatch> watch;
    Fd stop_watching;  // an event counter; a count ends the watch
    std::thread watcher;

    Native() = default;
    Native(const Native&) = delete;
    Native& operator=(const Native&) = delete;
    ~Native() {
        if (!watcher.joinable()) return;
        if (watcher.get_id() == std::this_thread::get_id()) {
            // Dropped from its own `on_end`: the thread touches nothing of ours after it.
            watcher.detach();
            return;
        }
        const std::uint64_t one = 1;
        while (::write(stop_watching.fd, &one, sizeof one) < 0 && errno == EINTR) {
        }
        watcher.join();
    }
};

ChildProcess::ChildProcess(std::unique_ptr<Native> native) : native_(std::move(native)) {}
ChildProcess::ChildProcess(ChildProcess&&) noexcept = default;
ChildProcess& ChildProcess::operator=(ChildProcess&&) noexcept = default;
ChildProcess::~ChildProcess() = default;
long ChildProcess::id() const {
    return native_ ? native_->pid : -1;
}
bool ChildProcess::ended() const {
    return native_ && native_->watch && native_->watch->ended();
}
bool ChildProcess::wait_ended_until(std::chrono::steady_clock::time_point deadline) const {
    return native_ && native_->watch && native_->watch->wait_ended_until(deadline);
}
std::string ChildProcess::first_output_line() const {
    return native_ && native_->watch ? native_->watch->first_line() : std::string();
}
std::string ChildProcess::last_output_line() const {
    return native_ && native_->watch ? native_->watch->last_line() : std::string();
}
std::string ChildProcess::last_failure_line() const {
    return native_ && native_->watch ? native_->watch->last_failure_line() : std::string();
}
bool ChildProcess::started() const {
    return native_ && native_->watch && native_->watch->started();
}
bool ChildProcess::wait_ended_or_started_until(std::chrono::steady_clock::time_point deadline) const {
    return native_ && native_->watch && native_->watch->wait_ended_or_started_until(deadline);
}

std::string SystemError::text() const {
    return message + " (os error " + std::to_string(code) + ")";
}

std::string ProcessEnd::text() const {
    return (signalled ? "signal " : "exit status ") + std::to_string(code);
}

namespace {

struct SpawnActions {
    posix_spawn_file_actions_t actions;
    SpawnActions() { posix_spawn_file_actions_init(&actions); }
    ~SpawnActions() { posix_spawn_file_actions_destroy(&actions); }
};

SystemError system_error(int code) {
    return SystemError{code, std::strerror(code)};
}

// The full path of a process's executable as the system resolved it at start; empty when
// it cannot be read.
std::string executable_of(const std::string& pid_dir) {
    std::error_code ec;
    auto exe = std::filesystem::read_symlink(pid_dir + "/exe", ec);
    if (ec) return {};
    std::string path = exe.string();
    // An executable replaced or removed since is still the one it was started from.
    const std::string deleted = " (deleted)";
    if (path.size() > deleted.size() && path.ends_with(deleted))
        path.resize(path.size() - deleted.size());
    return path;
}

// True while the process exists and has not yet become a zombie.
bool still_alive(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto close = stat.rfind(')');
    if (close == std::string::npos || close + 2 >= stat.size()) return false;
    char state = stat[close + 2];
    return state != 'Z' && state != 'X' && state != 'x';
}

// A path as the kernel names an executable: the folder's links resolved, the file's not.
std::string kernel_path(const std::filesystem::path& file) {
    std::error_code ec;
    const auto full = std::filesystem::absolute(file, ec);
    if (ec || !full.has_filename()) return {};
    const auto folder = std::filesystem::weakly_canonical(full.parent_path(), ec);
    if (ec) return {};
    return (folder / full.filename()).string();
}

// The real user of a process, from its status (readable whatever the process's rights).
std::optional<uid_t> real_user_of(const std::string& pid_dir) {
    std::ifstream in(pid_dir + "/status");
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("Uid:", 0) == 0) return static_cast<uid_t>(std::strtoul(line.c_str() + 4, nullptr, 10));
    }
    return std::nullopt;
}

std::vector<std::string> command_line_of(const std::string& pid_dir) {
    std::ifstream in(pid_dir + "/cmdline", std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::string> out;
    for (size_t start = 0; start < text.size();) {
        size_t end = text.find('\0', start);
        if (end == std::string::npos) end = text.size();
        out.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

// `arguments` empty: by executable only.
std::vector<pid_t> processes_running(const std::string& executable,
                                     const std::vector<std::string>& arguments) {
    std::vector<pid_t> found;
    std::unique_ptr<DIR, int (*)(DIR*)> proc(opendir("/proc"), closedir);
    if (!proc) return found;
    const uid_t me = getuid();
    const pid_t self = getpid();
    while (dirent* entry = readdir(proc.get())) {
        char* end = nullptr;
        long pid = std::strtol(entry->d_name, &end, 10);
        if (*end != '\0' || pid <= 0 || pid == self) continue;
        std::string dir = std::string("/proc/") + entry->d_name;
        struct stat st {};
        if (stat(dir.c_str(), &st) != 0) continue;
        // A process that is not dumpable (one that gained capabilities) shows as root's
        // and keeps its executable link from us: its status and command line still tell.
        if (st.st_uid == me) {
            if (executable_of(dir) == executable) {
                found.push_back(static_cast<pid_t>(pid));
                continue;
            }
            if (arguments.empty() || ::access((dir + "/exe").c_str(), F_OK) == 0 || errno != EACCES)
                continue;
        } else if (arguments.empty() || real_user_of(dir) != me) {
            continue;
        }
        auto argv = command_line_of(dir);
        if (argv.size() != arguments.size() + 1 || kernel_path(argv[0]) != executable) continue;
        if (std::equal(arguments.begin(), arguments.end(), argv.begin() + 1))
            found.push_back(static_cast<pid_t>(pid));
    }
    return found;
}

// Spawns the child; `output`, when given, becomes its standard output and error.
std::variant<ChildProcess, SystemError> spawn(const std::filesystem::path& program,
                                              const std::vector<std::string>& args,
                                              const std::filesystem::path& workdir, int output) {
    // The child changes folder before it loads the program, so a relative program path
    // would be looked up from `workdir`; it names a file relative to ours, as it does
    // when Windows creates a process.
    std::error_code ec;
    std::filesystem::path image =
        program.is_relative() ? std::filesystem::absolute(program, ec) : program;
    if (ec) image = program;
    std::vector<std::string> argv_text;
    argv_text.push_back(image.string());
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);

    SpawnActions fa;
    if (int rc = posix_spawn_file_actions_addchdir_np(&fa.actions, workdir.c_str())) {
        return system_error(rc);
    }
    if (output >= 0) {
        posix_spawn_file_actions_adddup2(&fa.actions, output, STDOUT_FILENO);
        posix_spawn_file_actions_adddup2(&fa.actions, output, STDERR_FILENO);
    }
    // Only the standard streams are passed on, whatever the rest of the process opened.
    posix_spawn_file_actions_addclosefrom_np(&fa.actions, 3);

    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attr, &none);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigaddset(&defaults, SIGTERM);
    sigaddset(&defaults, SIGINT);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    pid_t pid = -1;
    int rc = posix_spawn(&pid, image.c_str(), &fa.actions, &attr, argv.data(), environ);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) return system_error(rc);
    auto native = std::make_unique<ChildProcess::Native>();
    native->pid = pid;
    return ChildProcess(std::move(native));
}

// True once `pid` has ended (or is not ours to wait for), without reaping it.
bool ended_unreaped(pid_t pid) {
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0)
        return errno != EINTR;
    return info.si_pid != 0;
}

// Reads what is there; false at the end of the stream or on an error.
bool read_output(int fd, ChildWatch& watch) {
    char buffer[64 * 1024];
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n > 0) {
            watch.add_output(std::string_view(buffer, static_cast<size_t>(n)));
            if (static_cast<size_t>(n) < sizeof buffer) return true;
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        return n < 0 && errno == EAGAIN;
    }
}

// `stop` belongs to the child's record, which outlives this thread.
void watch_child(pid_t pid, Fd output, Fd process, int stop,
                 std::shared_ptr<ChildWatch> watch, std::function<void()> on_end) {
    bool output_open = true;
    for (;;) {
        pollfd fds[3] = {{stop, POLLIN, 0},
                         {process.fd, POLLIN, 0},
                         {output_open ? output.fd : -1, POLLIN, 0}};
        // Without a process descriptor (an old kernel) the end is looked for a few
        // times a second instead.
        int rc = ::poll(fds, 3, process.fd >= 0 ? -1 : 200);
        if (rc < 0 && errno != EINTR) return;
        if (fds[0].revents) return;
        if (output_open && fds[2].revents) output_open = read_output(output.fd, *watch);
        const bool ended = process.fd >= 0 ? fds[1].revents != 0 : ended_unreaped(pid);
        if (!ended) continue;
        // What it wrote before it ended is in the pipe by now; a descendant that still
        // holds the pipe is not waited for.
        if (output_open) read_output(output.fd, *watch);
        watch->mark_ended();
        if (on_end) on_end();
        return;
    }
}

}  // namespace

std::variant<ChildProcess, SystemError> start_process(const std::filesystem::path& program,
                                                      const std::vector<std::string>& args,
                                                      const std::filesystem::path& workdir) {
    return spawn(program, args, workdir, -1);
}

std::variant<ChildProcess, SystemError> start_watched_process(
    const std::filesystem::path& program, const std::vector<std::string>& args,
    const std::filesystem::path& workdir, std::function<void()> on_end) {
    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return system_error(errno);
    Fd read_end(pipe_fds[0]);
    Fd write_end(pipe_fds[1]);
    // Only our end: the child's stays blocking, as programs expect of their output.
    ::fcntl(read_end.fd, F_SETFL, ::fcntl(read_end.fd, F_GETFL) | O_NONBLOCK);
    Fd stop(::eventfd(0, EFD_CLOEXEC));
    if (stop.fd < 0) return system_error(errno);

    auto started = spawn(program, args, workdir, write_end.fd);
    if (std::holds_alternative<SystemError>(started)) return started;
    write_end = Fd();  // the child's now; its end is how our reads end
    auto& child = std::get<ChildProcess>(started);
    auto& native = child.native();
    Fd process(static_cast<int>(::syscall(SYS_pidfd_open, native.pid, 0)));
    native.watch = std::make_shared<ChildWatch>();
    native.stop_watching = std::move(stop);
    native.watcher = std::thread(watch_child, native.pid, std::move(read_end), std::move(process),
                                 native.stop_watching.fd, native.watch, std::move(on_end));
    return started;
}

void kill_process(ChildProcess& child) {
    auto& n = child.native();
    if (n.pid > 0 && !n.reaped) ::kill(n.pid, SIGKILL);
}

std::optional<ProcessEnd> wait_process(ChildProcess& child) {
    auto& n = child.native();
    if (n.pid <= 0 || n.reaped) return std::nullopt;
    int status = 0;
    pid_t rc;
    while ((rc = ::waitpid(n.pid, &status, 0)) < 0 && errno == EINTR) {
    }
    n.reaped = true;
    if (rc != n.pid) return std::nullopt;
    if (WIFSIGNALED(status)) return ProcessEnd{true, WTERMSIG(status)};
    return ProcessEnd{false, WEXITSTATUS(status)};
}

void kill_by_executable(const std::filesystem::path& executable,
                        const std::vector<std::string>& arguments) {
    if (executable.empty() || !executable.has_filename()) return;
    // The file itself is not resolved: an engine that is a link to a shared program would
    // make every process of that program look like ours.
    const std::string wanted = kernel_path(executable);
    if (wanted.empty()) return;
    // A killed process may have forked a successor from the same file: look again until
    // none is left. A process that will not die is given up on after a while rather
    // than freezing every later command.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    std::vector<pid_t> refused;  // not ours to end after all (e.g. set-user-ID): not waited for
    std::vector<pid_t> killed;
    for (;;) {
        auto pids = processes_running(wanted, arguments);
        std::erase_if(pids, [&](pid_t pid) {
            return std::find(refused.begin(), refused.end(), pid) != refused.end();
        });
        // A dying process loses its executable link before it has ended: wait for those too.
        std::erase_if(killed, [](pid_t pid) { return !still_alive(pid); });
        if (pids.empty() && killed.empty()) return;
        for (pid_t pid : pids) {
            if (::kill(pid, SIGKILL) != 0 && errno == EPERM) {
                refused.push_back(pid);
            } else if (std::find(killed.begin(), killed.end(), pid) == killed.end()) {
                killed.push_back(pid);
            }
        }
        if (std::chrono::steady_clock::now() > give_up) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

}  // namespace nivro::platform
