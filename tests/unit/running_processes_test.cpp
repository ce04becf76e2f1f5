// get_running against real processes: stand-ins started under catalog image names, as a
// program runs natively and as Wine shows a Windows program (its Windows path in argv[0]).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/command_surface.h"
#include "core/core_commands.h"
#include "core/running_command.h"
#include "tunnel_test_support.h"

namespace nivro {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

const fs::path sleep_program = "/usr/bin/sleep";

// A sleeping process: `program` run with `argv0` as its first argument, as `uid` when given.
// Ready once the program runs (its exec done); killed and reaped at the end.
class StandIn {
  public:
    StandIn(const fs::path& program, std::string argv0, std::optional<uid_t> uid = std::nullopt) {
        std::string path = program.string();
        std::string seconds = "1000";
        char* argv[] = {argv0.data(), seconds.data(), nullptr};
        int ready[2];
        if (::pipe2(ready, O_CLOEXEC) != 0) throw std::runtime_error("pipe2");
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(ready[0]);
            if (uid && (::setgid(*uid) != 0 || ::setuid(*uid) != 0)) {
                int e = errno;
                (void)!::write(ready[1], &e, sizeof e);
                ::_exit(127);
            }
            ::execv(path.c_str(), argv);
            int e = errno;
            (void)!::write(ready[1], &e, sizeof e);
            ::_exit(127);
        }
        ::close(ready[1]);
        int error = 0;
        // The pipe closes at the exec; an error comes through it instead.
        const ssize_t n = ::read(ready[0], &error, sizeof error);
        ::close(ready[0]);
        if (pid_ < 0 || n != 0) {
            reap();
            throw std::runtime_error("stand-in " + path +
                                     " did not start: " + std::strerror(error));
        }
    }
    ~StandIn() { reap(); }
    StandIn(const StandIn&) = delete;
    StandIn& operator=(const StandIn&) = delete;

    pid_t pid() const { return pid_; }

    // Killed but left unreaped: a zombie, as a game that has just ended is for a moment.
    void kill_only() { ::kill(pid_, SIGKILL); }
    void reap() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        int status = 0;
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        pid_ = -1;
    }

  private:
    pid_t pid_ = -1;
};

struct RunningProcesses : ::testing::Test {
    test::TempDir dir;
    // A name nothing else on this machine runs.
    const std::string unique = "nivro-" + std::to_string(::getpid());

    // A copy of the sleeper, so that the kernel's executable link bears `name`.
    fs::path copy_named(const std::string& name) {
        fs::path to = dir.path() / "bin" / name;
        fs::create_directories(to.parent_path());
        fs::copy_file(sleep_program, to, fs::copy_options::overwrite_existing);
        return to;
    }

    static json get_running(const std::vector<std::string>& procs) {
        return get_running_command(procs);
    }
};

TEST_F(RunningProcesses, MatchesExecutableOrFirstArgumentIgnoringCaseInTheGivenOrder) {
    // Named by its executable only: argv[0] says something else.
    StandIn cs2(copy_named("cs2.exe"), "sleeper");
    // Named by argv[0] only, as Wine shows a Windows program: the executable is the sleeper.
    StandIn lol(sleep_program, R"(C:\Riot Games\League of Legends\League of Legends.exe)");
    StandIn deadlock(sleep_program, "Z:/games/Deadlock/game/bin/win64/project8.exe");
    // Longer than the kernel's 15-character process name, by both.
    StandIn valorant(copy_named("VALORANT-Win64-Shipping.exe"),
                     "/opt/riot/VALORANT-Win64-Shipping.exe");
    StandIn tanks(copy_named("Танки Ёлки.exe"), "Танки Ёлки.exe");
    // One process under two names: both are running.
    StandIn apex(copy_named("r5apex.exe"), "r5apex_dx12.exe");

    const std::string absent = unique + "-absent.exe";
    const json out = get_running({
        absent,
        "CS2.EXE",
        "league of legends.EXE",
        "cs2.exe",  // the same image as "CS2.EXE": reported once, as first spelt
        "valorant-win64-shipping.exe",
        // What the kernel's cut name and the path's folders would wrongly match.
        "VALORANT-Win64-",
        "VALORANT-Win64-Shipping.exe.old",
        "League of Legends",
        "Riot Games",
        "ТАНКИ ЁЛКИ.EXE",
        "",
        "PROJECT8.exe",
        "R5APEX_DX12.exe",
        "r5apex.exe",
    });
    EXPECT_EQ(out, json({{"ok", true},
                         {"running",
                          {"CS2.EXE", "league of legends.EXE", "valorant-win64-shipping.exe",
                           "ТАНКИ ЁЛКИ.EXE", "PROJECT8.exe", "R5APEX_DX12.exe", "r5apex.exe"}}}));
}

TEST_F(RunningProcesses, AnEndedProcessIsNotRunningEvenBeforeItIsReaped) {
    const std::string name = unique + "-ends.exe";
    const json running = {{"ok", true}, {"running", {name}}};
    const json none = {{"ok", true}, {"running", json::array()}};
    EXPECT_EQ(get_running({name}), none);
    {
        StandIn game(copy_named(name), name);
        EXPECT_EQ(get_running({name}), running);
        game.kill_only();
        bool zombie = false;
        for (int i = 0; i < 1000 && !zombie; ++i) {
            zombie = !test::process_running(game.pid()) &&
                     fs::exists("/proc/" + std::to_string(game.pid()));
            if (!zombie) ::usleep(2000);
        }
        ASSERT_TRUE(zombie) << "the stand-in did not become a zombie";
        EXPECT_EQ(get_running({name}), none);
    }
    EXPECT_EQ(get_running({name}), none);
    EXPECT_EQ(get_running({}), none);
}

TEST_F(RunningProcesses, AnotherUsersProcessIsNotSeen) {
    if (::getuid() != 0) GTEST_SKIP() << "needs root to start a process under another user id";
    const uid_t nobody = 65534;
    const std::string name = unique + "-foreign.exe";
    // The other user must be able to run the copy, or it would stay ours in /proc.
    fs::permissions(dir.path(), fs::perms::owner_all | fs::perms::group_read |
                                    fs::perms::group_exec | fs::perms::others_read |
                                    fs::perms::others_exec);
    const fs::path program = copy_named(name);
    fs::permissions(program.parent_path(),
                    fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);

    StandIn foreign(program, name, nobody);
    struct stat st {};
    ASSERT_EQ(::stat(("/proc/" + std::to_string(foreign.pid())).c_str(), &st), 0);
    ASSERT_EQ(st.st_uid, nobody) << "the stand-in does not run as the other user";
    const json none = {{"ok", true}, {"running", json::array()}};
    EXPECT_EQ(get_running({name}), none);

    // The same program run by us is seen.
    StandIn own(program, name);
    EXPECT_EQ(get_running({name}), json({{"ok", true}, {"running", {name}}}));
}

TEST_F(RunningProcesses, NivroInvokeAnswersOrRejects) {
    StandIn rust(copy_named("RustClient.exe"), "RustClient.exe");
    const std::string absent = unique + "-absent.exe";
    auto run = test::run_program(
        test::invoke_program(), {"get_running", json{{"procs", {absent, "rustclient.exe"}}}.dump()},
        dir.path());
    EXPECT_EQ(run.exit_code, 0) << run.err;
    EXPECT_EQ(json::parse(run.out), json({{"ok", true}, {"running", {"rustclient.exe"}}}));

    struct Case {
        json args;
        std::string says;
    };
    const std::vector<Case> rejected = {
        {json::object(), "get_running: argument 'procs' is required"},
        {json{{"procs", "RustClient.exe"}},
         "get_running: argument 'procs' must be an array of strings"},
        {json{{"procs", std::vector<std::string>(257, "RustClient.exe")}},
         "get_running: argument 'procs' may hold at most 256 names, got 257"},
        {json{{"procs", {std::string(261, 'x')}}},
         "get_running: argument 'procs' may hold names of at most 260 characters, but item 0 has "
         "261"},
    };
    for (const auto& c : rejected) {
        SCOPED_TRACE(c.args.dump().substr(0, 80));
        run = test::run_program(test::invoke_program(), {"get_running", c.args.dump()}, dir.path());
        EXPECT_EQ(run.exit_code, 2);
        EXPECT_TRUE(run.out.empty()) << run.out;
        EXPECT_TRUE(run.err.starts_with(c.says)) << run.err;
    }
}

}  // namespace
}  // namespace nivro
