/*
 * Starts the built service binary as a child process and checks what a script would see: exit
 * codes, stderr, the port file and the reaction to signals. ServiceProcess spawns the child in a
 * given working folder with stderr sent to a file, and ends it in its destructor if it is still
 * running. A test first waits for the port file, then sends requests, then stops the child, and
 * only then reads its log.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "core/service_request.h"
#include "temp_folder.h"

// POSIX leaves it to the program to declare this; passing it on gives the child the test's
// environment.
extern char** environ;

namespace nivro::devservice {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::TempFolder;

// A missing file reads as empty, which wait_for_port relies on while the service is still
// starting.
std::string read_file(const fs::path& file) {
    std::ifstream in(file);
    return {std::istreambuf_iterator<char>(in), {}};
}

// The service binary as the run script starts it, ended by the test whatever happens.
class ServiceProcess {
  public:
    ServiceProcess(const fs::path& folder, const fs::path& log,
                   const std::vector<std::string>& args) {
        std::vector<std::string> argv_text = {DEVSERVICE_EXE};
        argv_text.insert(argv_text.end(), args.begin(), args.end());
        std::vector<char*> argv;
        // The pointers lead into argv_text, so it must be complete by now; adding a string later
        // could move the others and leave them dangling.
        for (auto& a : argv_text) argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // The actions run in the child in the order they are added, so the log is opened before
        // the folder changes and a relative log path would count from the test's own folder.
        posix_spawn_file_actions_addopen(&actions, 2, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0644);
        posix_spawn_file_actions_addchdir_np(&actions, folder.c_str());
        int rc = posix_spawn(&pid_, DEVSERVICE_EXE, &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        // After a failed spawn the value of pid_ is unspecified, and the destructor must not
        // signal it.
        if (rc != 0) pid_ = -1;
    }
    // SIGKILL cannot be caught, so the wait that follows is sure to end; it also reaps the child
    // so that no zombie is left.
    ~ServiceProcess() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    bool started() const { return pid_ > 0; }

    // Exit status after a signal, or -1 when it did not end within the limit.
    int stop(int signal) {
        ::kill(pid_, signal);
        return wait_exit(10s);
    }
    int wait_exit(std::chrono::milliseconds limit) {
        auto until = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < until) {
            int status = 0;
            // With WNOHANG the call returns 0 while the child runs and its pid once it has ended
            // and been reaped.
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                // After reaping, the system may give the number to another process, so it is
                // forgotten here to keep the destructor from killing a stranger.
                pid_ = -1;
                // Death by signal is reported as shells do it: SIGTERM is 15 and gives 143, so a
                // child that did not handle the signal cannot pass for a clean exit with 0.
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            std::this_thread::sleep_for(20ms);
        }
        return -1;
    }

  private:
    pid_t pid_ = -1;
};

// Tries 500 times at 20 ms, about ten seconds, then returns 0, which is not a port a service can
// listen on.
int wait_for_port(const fs::path& port_file) {
    for (int i = 0; i < 500; ++i) {
        std::string text = read_file(port_file);
        // The final newline shows that the number is complete; without this check a half-written
        // 44321 could be read as 44.
        if (!text.empty() && text.back() == '\n') return std::stoi(text);
        std::this_thread::sleep_for(20ms);
    }
    return 0;
}

TEST(DevServiceProcess, ServesUntilSignalledAndLogsToStderr) {
    for (int signal : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(signal);
        TempFolder tmp;
        ServiceProcess svc(
            tmp.path(), tmp.path() / "stderr.log",
            {"--port", "0", "--dir", "pki", "--port-file", (tmp.path() / "port").string()});
        ASSERT_TRUE(svc.started());
        int port = wait_for_port(tmp.path() / "port");
        ASSERT_GT(port, 0) << read_file(tmp.path() / "stderr.log");
        EXPECT_TRUE(fs::exists(tmp.path() / "pki" / "ca.pem"))
            << "--dir is taken from the working folder";

        ServiceEndpoint e;
        e.base_url = "https://127.0.0.1:" + std::to_string(port) + "/api/nivro";
        e.extra_ca = tmp.path() / "pki" / "ca.pem";
        EXPECT_TRUE(request_service(e, "GET", "/routes").is_array());

        // The child has ended once this returns, so the log read next is complete.
        EXPECT_EQ(svc.stop(signal), 0);
        std::string log = read_file(tmp.path() / "stderr.log");
        EXPECT_NE(log.find("\"GET /api/nivro/routes\" 200"), std::string::npos) << log;
        EXPECT_NE(log.find("serving https://127.0.0.1:" + std::to_string(port)), std::string::npos)
            << log;
    }
}

TEST(DevServiceProcess, BadArgumentsAndATakenPortEndWithAnError) {
    TempFolder tmp;
    // In turn: a port above 65535, an option without its value, a value that is not a number, and
    // an option that is not accepted. Wrong usage exits with 2, while a failure to start with good
    // arguments exits with 1, as checked below.
    for (std::vector<std::string> args : {std::vector<std::string>{"--port", "70000"},
                                          {"--port"},
                                          {"--port", "x1"},
                                          {"--bind", "0.0.0.0"}}) {
        ServiceProcess bad(tmp.path(), tmp.path() / "bad.log", args);
        ASSERT_TRUE(bad.started());
        EXPECT_EQ(bad.wait_exit(10s), 2);
        EXPECT_NE(read_file(tmp.path() / "bad.log").find("usage:"), std::string::npos);
    }

    ServiceProcess first(tmp.path(), tmp.path() / "first.log",
                         {"--port", "0", "--dir", "pki", "--port-file", "port"});
    // The second service can only collide once the first holds its port, so the test has to wait
    // for the number here.
    int port = wait_for_port(tmp.path() / "port");
    ASSERT_GT(port, 0);
    ServiceProcess second(tmp.path(), tmp.path() / "second.log",
                          {"--port", std::to_string(port), "--dir", "pki"});
    EXPECT_EQ(second.wait_exit(10s), 1);
    EXPECT_NE(read_file(tmp.path() / "second.log").find("in use"), std::string::npos);
    EXPECT_EQ(first.stop(SIGTERM), 0);
}

}  // namespace
}  // namespace nivro::devservice
