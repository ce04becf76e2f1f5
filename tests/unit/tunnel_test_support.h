// Shared by the tunnel tests: a program folder with a uniquely named stand-in engine,
// process probes, a scriptable loopback service and a runner for nivro-invoke.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/service_request.h"
#include "platform/process.h"
#include "support/https_server.h"
#include "support/test_pki.h"

extern char** environ;

namespace nivro::test {

using namespace std::chrono_literals;

// Built programs; an environment variable may point elsewhere.
inline std::filesystem::path built_program(const char* env, const char* compiled) {
    if (const char* p = std::getenv(env); p && *p) return p;
    return compiled;
}

inline std::filesystem::path standin_engine_program() {
#ifdef NIVRO_STANDIN_ENGINE
    return built_program("NIVRO_TEST_STANDIN_ENGINE", NIVRO_STANDIN_ENGINE);
#else
    return built_program("NIVRO_TEST_STANDIN_ENGINE", "");
#endif
}

inline std::filesystem::path invoke_program() {
#ifdef NIVRO_INVOKE
    return built_program("NIVRO_TEST_INVOKE", NIVRO_INVOKE);
#else
    return built_program("NIVRO_TEST_INVOKE", "");
#endif
}

inline std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

inline unsigned file_mode(const std::filesystem::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
}

// Running: the process exists and is neither a zombie nor dead.
inline bool process_running(long pid) {
    std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    auto close = stat.rfind(')');
    if (close == std::string::npos || close + 2 >= stat.size()) return false;
    char state = stat[close + 2];
    return state != 'Z' && state != 'X';
}

inline bool wait_until_gone(long pid, std::chrono::milliseconds limit = 10s) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (process_running(pid)) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

// Children of this process that have ended and were never reaped.
inline std::vector<long> zombie_children() {
    std::vector<long> found;
    const long self = ::getpid();
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::string stat = read_file(entry.path() / "stat");
        auto close = stat.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(stat.substr(close + 2));
        char state = 0;
        long ppid = 0;
        rest >> state >> ppid;
        if (ppid == self && state == 'Z') found.push_back(std::stol(name));
    }
    return found;
}

// Reaps children that have ended or are about to: a process killed a moment ago may
// not be a zombie yet. Returns when no child is left, or after `limit`.
inline void reap_children(std::chrono::milliseconds limit = 2s) {
    auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
        int status = 0;
        pid_t pid = ::waitpid(-1, &status, WNOHANG);
        if (pid > 0) continue;
        if (pid < 0 || std::chrono::steady_clock::now() > end) return;
        std::this_thread::sleep_for(1ms);
    }
}

// Sets (or, with nullptr, removes) an environment variable for the scope's life.
class ScopedEnv {
  public:
    ScopedEnv(std::string name, const char* value) : name_(std::move(name)) {
        if (const char* old = std::getenv(name_.c_str())) old_ = old;
        if (value) {
            ::setenv(name_.c_str(), value, 1);
        } else {
            ::unsetenv(name_.c_str());
        }
    }
    ~ScopedEnv() {
        if (old_) {
            ::setenv(name_.c_str(), old_->c_str(), 1);
        } else {
            ::unsetenv(name_.c_str());
        }
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

  private:
    std::string name_;
    std::optional<std::string> old_;
};

// A program folder holding the stand-in engine under a name no other process on the
// machine has, so that no test's engine is taken for another's.
class EngineFolder {
  public:
    EngineFolder() {
        static std::atomic<int> counter{0};
        image_ = "eng-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
        dir_ = root_.path() / "program folder";
        std::filesystem::create_directories(dir_);
        auto source = standin_engine_program();
        if (source.empty() || !std::filesystem::exists(source)) {
            throw std::runtime_error("stand-in engine not found: '" + source.string() + "'");
        }
        std::filesystem::copy_file(source, engine());
    }
    ~EngineFolder() {
        // Whatever a test left running ends here, and is reaped when it is ours.
        platform::kill_by_executable(engine());
        reap_children();
    }
    EngineFolder(const EngineFolder&) = delete;
    EngineFolder& operator=(const EngineFolder&) = delete;

    const std::filesystem::path& root() const { return root_.path(); }
    const std::filesystem::path& dir() const { return dir_; }
    const std::string& image() const { return image_; }
    std::filesystem::path engine() const { return dir_ / image_; }
    std::filesystem::path record() const { return engine().string() + ".record"; }
    std::filesystem::path config_file() const { return dir_ / "nivro-tunnel.json"; }

    // The lines written so far by engine processes, one per process.
    std::vector<nlohmann::json> records() const {
        std::vector<nlohmann::json> lines;
        std::string text = read_file(record());
        std::size_t start = 0;
        for (auto end = text.find('\n'); end != std::string::npos; end = text.find('\n', start)) {
            lines.push_back(nlohmann::json::parse(text.substr(start, end - start)));
            start = end + 1;
        }
        return lines;
    }

    // Engines record themselves after they start; wait for `count` lines.
    std::vector<nlohmann::json> wait_records(std::size_t count,
                                             std::chrono::milliseconds limit = 10s) const {
        auto end = std::chrono::steady_clock::now() + limit;
        for (;;) {
            auto lines = records();
            if (lines.size() >= count || std::chrono::steady_clock::now() > end) return lines;
            std::this_thread::sleep_for(2ms);
        }
    }

    // Engine processes of this image that still run.
    std::vector<long> running_engines() const {
        std::vector<long> pids;
        for (const auto& line : records()) {
            long pid = line["pid"].get<long>();
            if (process_running(pid)) pids.push_back(pid);
        }
        return pids;
    }

  private:
    TempDir root_;
    std::filesystem::path dir_;
    std::string image_;
};

inline std::string http_answer(int status, const std::string& body,
                               const std::string& type = "application/json") {
    return "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Type: " + type +
           "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" +
           body;
}

// The Service API on loopback: scripted answers for GET /config and POST /connect.
// An empty answer closes the connection without a word (no status: unreachable).
class FakeService {
  public:
    explicit FakeService(const TestPki& pki)
        : pki_(pki), server_(pki, [this](Exchange& ex) {
              const std::string& target = ex.request().target;
              std::string raw;
              {
                  std::lock_guard lock(mutex_);
                  if (target.rfind("/api/nivro/config", 0) == 0) {
                      raw = config_answer_;
                  } else if (target == "/api/nivro/connect") {
                      raw = report_answer_;
                  } else {
                      raw = http_answer(404, "");
                  }
              }
              ex.send(raw);
          }) {}

    void answer_config(std::string raw) {
        std::lock_guard lock(mutex_);
        config_answer_ = std::move(raw);
    }
    void answer_report(std::string raw) {
        std::lock_guard lock(mutex_);
        report_answer_ = std::move(raw);
    }
    std::vector<SeenRequest> requests() const { return server_.requests(); }
    std::vector<SeenRequest> reports() const {
        std::vector<SeenRequest> out;
        for (auto& r : server_.requests()) {
            if (r.target == "/api/nivro/connect") out.push_back(r);
        }
        return out;
    }
    std::string base_url() const { return server_.url("/api/nivro"); }
    ServiceEndpoint endpoint() const { return ServiceEndpoint{base_url(), pki_.ca_pem, 5s}; }

  private:
    const TestPki& pki_;
    mutable std::mutex mutex_;
    std::string config_answer_ = http_answer(200, R"({"outbounds":[]})");
    std::string report_answer_ = http_answer(200, "{}");
    HttpsServer server_;
};

struct ProgramRun {
    int exit_code = -1;
    std::string out;
    std::string err;
};

// Runs a program to its end with its output in files (an engine it leaves behind
// keeps inherited descriptors open, so a pipe would never reach its end).
inline ProgramRun run_program(const std::filesystem::path& program,
                              const std::vector<std::string>& args,
                              const std::filesystem::path& scratch,
                              const std::optional<std::filesystem::path>& workdir = std::nullopt) {
    static std::atomic<int> counter{0};
    const int n = counter++;
    auto out_path = scratch / ("run-" + std::to_string(n) + ".out");
    auto err_path = scratch / ("run-" + std::to_string(n) + ".err");

    std::vector<std::string> argv_text{program.string()};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);

    // The user's own settings stay out of reach.
    std::vector<std::string> env_text;
    for (char** e = environ; *e; ++e) {
        std::string_view v(*e);
        if (v.starts_with("HOME=") || v.starts_with("XDG_CONFIG_HOME=") ||
            v.starts_with("APPDATA=")) {
            continue;
        }
        env_text.emplace_back(v);
    }
    env_text.push_back("HOME=" + scratch.string());
    env_text.push_back("XDG_CONFIG_HOME=" + (scratch / "config").string());
    env_text.push_back("APPDATA=" + (scratch / "appdata").string());
    std::vector<char*> envp;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    if (workdir) posix_spawn_file_actions_addchdir_np(&actions, workdir->c_str());
    pid_t pid = -1;
    int rc = posix_spawn(&pid, argv_text[0].c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ProgramRun run;
    if (rc != 0) return run;
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    run.out = read_file(out_path);
    run.err = read_file(err_path);
    return run;
}

// While it lives, orphans of our children (engines left behind by an ended nivro-invoke
// or by a detaching stand-in) become children of this process rather than of init, so
// that they can be reaped once killed; init here may never reap them.
class AdoptOrphans {
  public:
    AdoptOrphans() { ::prctl(PR_SET_CHILD_SUBREAPER, 1); }
    ~AdoptOrphans() {
        reap_children();
        ::prctl(PR_SET_CHILD_SUBREAPER, 0);
    }
    AdoptOrphans(const AdoptOrphans&) = delete;
    AdoptOrphans& operator=(const AdoptOrphans&) = delete;
};

}  // namespace nivro::test
