#include <dirent.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <iterator>
#include <chrono>
#include <cstring>
#include <memory>
#include <thread>

#include "platform/process.h"

extern char** environ;

namespace nivro::platform {

struct ChildProcess::Native {
    pid_t pid = -1;
    bool reaped = false;
};

ChildProcess::ChildProcess(std::unique_ptr<Native> native) : native_(std::move(native)) {}
ChildProcess::ChildProcess(ChildProcess&&) noexcept = default;
ChildProcess& ChildProcess::operator=(ChildProcess&&) noexcept = default;
ChildProcess::~ChildProcess() = default;
long ChildProcess::id() const {
    return native_ ? native_->pid : -1;
}

std::string SystemError::text() const {
    return message + " (os error " + std::to_string(code) + ")";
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

std::vector<pid_t> processes_running(const std::string& executable) {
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
        if (stat(dir.c_str(), &st) != 0 || st.st_uid != me) continue;
        if (executable_of(dir) == executable) found.push_back(static_cast<pid_t>(pid));
    }
    return found;
}

}  // namespace

std::variant<ChildProcess, SystemError> start_process(const std::filesystem::path& program,
                                                      const std::vector<std::string>& args,
                                                      const std::filesystem::path& workdir) {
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

void kill_process(ChildProcess& child) {
    auto& n = child.native();
    if (n.pid > 0 && !n.reaped) ::kill(n.pid, SIGKILL);
}

void wait_process(ChildProcess& child) {
    auto& n = child.native();
    if (n.pid <= 0 || n.reaped) return;
    int status = 0;
    while (::waitpid(n.pid, &status, 0) < 0 && errno == EINTR) {
    }
    n.reaped = true;
}

void kill_by_executable(const std::filesystem::path& executable) {
    if (executable.empty() || !executable.has_filename()) return;
    // The kernel names the executable by its real path: the folder's links resolved.
    // The file itself is not: an engine that is a link to a shared program would make
    // every process of that program look like ours.
    std::error_code ec;
    const auto full = std::filesystem::absolute(executable, ec);
    if (ec) return;
    const auto folder = std::filesystem::weakly_canonical(full.parent_path(), ec);
    if (ec) return;
    const std::string wanted = (folder / full.filename()).string();
    // A killed process may have forked a successor from the same file: look again until
    // none is left. A process that will not die is given up on after a while rather
    // than freezing every later command.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    std::vector<pid_t> refused;  // not ours to end after all (e.g. set-user-ID): not waited for
    std::vector<pid_t> killed;
    for (;;) {
        auto pids = processes_running(wanted);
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
