/*
 * Starts programs with posix_spawn, each leading its own process group, and reads facts about
 * processes from /proc. A Child owns one pid: a move hands it over, and reaping in wait_exit or
 * kill_group sets it to -1, after which further calls do nothing. stop joins the two, asking with
 * SIGTERM first and killing the whole group when the grace runs out.
 */
#include "child_process.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <memory>

extern char** environ;

namespace nivro::e2e {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

Environment current_environment() {
    Environment env;
    for (char** e = environ; *e; ++e) {
        std::string entry = *e;
        auto eq = entry.find('=');
        // Only the first '=' splits, so "A=b=c" gives the name "A" and the value "b=c".
        if (eq != std::string::npos) env[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    return env;
}

Child::Child(const std::vector<std::string>& argv, const Environment& env, const fs::path& log,
             const fs::path& workdir) {
    // The pointers passed to the spawn go into these copies. Each vector of strings is complete
    // before its pointers are taken, since growth could move the text.
    std::vector<std::string> args = argv;
    std::vector<char*> arg_ptrs;
    for (auto& a : args) arg_ptrs.push_back(a.data());
    arg_ptrs.push_back(nullptr);
    std::vector<std::string> env_text;
    for (const auto& [k, v] : env) env_text.push_back(k + "=" + v);
    std::vector<char*> env_ptrs;
    for (auto& e : env_text) env_ptrs.push_back(e.data());
    env_ptrs.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    // Must follow the open of 1: stderr then shares the log just opened there.
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    if (!workdir.empty()) posix_spawn_file_actions_addchdir_np(&actions, workdir.c_str());
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(
        &attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    // Group 0 means a new group whose id is the child's own pid, so kill(-pid_) also reaches what
    // the child starts in it.
    posix_spawnattr_setpgroup(&attr, 0);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    // A child inherits blocked and ignored signals; without this reset, the SIGTERM from stop
    // could go unnoticed.
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    int rc = posix_spawnp(&pid_, arg_ptrs[0], &actions, &attr, arg_ptrs.data(), env_ptrs.data());
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    // A failed spawn leaves the pid unspecified, while started() and the guards rely on -1.
    if (rc != 0) pid_ = -1;
}

Child::Child(Child&& other) noexcept : pid_(other.pid_) {
    other.pid_ = -1;
}

Child& Child::operator=(Child&& other) noexcept {
    if (this != &other) {
        // Comes before the overwrite, which would lose the only handle on the child held so far.
        kill_group();
        pid_ = other.pid_;
        other.pid_ = -1;
    }
    return *this;
}

Child::~Child() {
    kill_group();
}

void Child::kill_group() {
    if (pid_ <= 0) return;
    ::kill(-pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
}

bool Child::running() {
    if (pid_ <= 0) return false;
    return ::waitpid(pid_, nullptr, WNOHANG) == 0;
}

std::optional<int> Child::wait_exit(std::chrono::milliseconds limit) {
    if (pid_ <= 0) return std::nullopt;
    std::optional<int> code;
    wait_until(limit, [&] {
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) != pid_) return false;
        // An exit with 3 gives 3; an end by SIGKILL (9) gives 137.
        code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        // Anything the program left in its group goes with it.
        ::kill(-pid_, SIGKILL);
        pid_ = -1;
        return true;
    });
    return code;
}

std::optional<int> Child::stop(std::chrono::milliseconds grace) {
    if (pid_ <= 0) return std::nullopt;
    ::kill(pid_, SIGTERM);
    auto code = wait_exit(grace);
    // An empty result therefore tells the caller that the grace was not enough.
    if (!code) kill_group();
    return code;
}

int free_port() {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return 0;
    // sin_port stays 0, so the kernel picks a port and getsockname writes it back into addr. The
    // socket is closed before the return, so the port is not reserved. A result of 0 means
    // failure.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    int port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
        port = ntohs(addr.sin_port);
    }
    ::close(fd);
    return port;
}

std::string read_text(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    // Reads to the end instead of asking for the size, which /proc files give as 0. A file that
    // cannot be opened gives empty text, so callers can poll for it.
    return {std::istreambuf_iterator<char>(in), {}};
}

std::string built_program(const char* compiled) {
    const char* copies = std::getenv("NIVRO_E2E_BIN");
    if (!copies || !*copies) return compiled;
    return (fs::path(copies) / fs::path(compiled).filename()).string();
}

std::vector<pid_t> processes_named(const std::string& name) {
    std::vector<pid_t> found;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/proc", ec)) {
        const std::string pid_text = entry.path().filename().string();
        if (pid_text.find_first_not_of("0123456789") != std::string::npos) continue;
        std::string comm = read_text(entry.path() / "comm");
        if (!comm.empty() && comm.back() == '\n') comm.pop_back();
        // The kernel keeps 15 characters of a name: "WebKitWebProcess" has 16 and is matched as
        // "WebKitWebProces".
        if (comm != name.substr(0, 15)) continue;
        // Zombies have no executable left; only living processes count.
        std::string stat = read_text(entry.path() / "stat");
        // The name in parentheses may itself hold ')' or spaces, so the state letter is found from
        // the last ')'.
        auto close = stat.rfind(')');
        if (close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z')
            continue;
        found.push_back(static_cast<pid_t>(std::stol(pid_text)));
    }
    return found;
}

std::vector<std::string> process_arguments(pid_t pid) {
    std::string raw = read_text(fs::path("/proc") / std::to_string(pid) / "cmdline");
    std::vector<std::string> args;
    std::size_t start = 0;
    while (start < raw.size()) {
        auto end = raw.find('\0', start);
        if (end == std::string::npos) end = raw.size();
        args.push_back(raw.substr(start, end - start));
        // Steps over the NUL that ends each argument: "a\0b\0" gives "a" and "b" with no empty
        // third, while an empty argument in the middle is kept.
        start = end + 1;
    }
    return args;
}

fs::path process_folder(pid_t pid) {
    std::error_code ec;
    return fs::read_symlink(fs::path("/proc") / std::to_string(pid) / "cwd", ec);
}

}  // namespace nivro::e2e
