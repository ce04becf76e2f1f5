// The engine's network rights with the real kernel: which configurations need them, file
// capabilities as the kernel applies them, the grant through a pkexec stand-in that runs
// the real setcap, and a user without rights in a mount namespace of its own (its own
// TUN device node) inside this test's own network namespace.
#include <gtest/gtest.h>
#include <grp.h>
#include <net/if.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include "core/core_commands.h"
#include "core/engine_rights.h"
#include "platform/network_rights.h"
#include "tunnel_test_support.h"

namespace nivro {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::http_answer;
using test::read_file;
using namespace std::chrono_literals;

// Checks the rules on the engine's network rights against the running kernel, with this process as
// root and the user's side played by uid 65534. UserFolder lays out copies of the programs, and
// start_as_user runs them with root's rights dropped but in this process's network namespace.
// UserCommands drives nivro-invoke, a new process for each command, so what carries over between
// commands is the program folder and an engine left running. Grant instead calls the grant command
// inside this process, to go through pkexec's answers and the files refused before it is asked.
constexpr uid_t nobody = 65534;
constexpr const char* engine_caps = "cap_net_admin,cap_net_bind_service,cap_net_raw+ep";

const json tun_config = {
    {"inbounds", json::array({{{"type", "tun"}, {"tag", "tun-in"}, {"interface_name", "nivro-tun"},
                               {"address", json::array({"172.19.0.1/30"})}, {"auto_route", true}}})},
    {"outbounds", json::array({{{"type", "direct"}, {"tag", "direct"}}})}};

// Returns the exit status, or -1 if setcap could not be started or was killed by a signal. The
// pointers in argv lead into argv_text, which must not change or grow once they are taken.
int run_setcap(const std::vector<std::string>& args) {
    std::vector<std::string> argv_text{"/usr/sbin/setcap"};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Rewrites a file in place, as an update of the engine does.
void rewrite(const fs::path& file) {
    // Read in full first, because opening with trunc empties the file. It stays the same file, so
    // owner and mode survive, while the kernel drops its capabilities on the write.
    std::string bytes = read_file(file);
    std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;
}

// One inbound of type tun among several is enough, and the match is exact: "TUN" does not count.
// Malformed input answers false instead of throwing, as with inbounds given as an object, or a
// list holding a type of 1, a bare "tun" and a null.
TEST(EngineRights, OnlyATunInboundNeedsRights) {
    const struct {
        const char* name;
        json config;
        bool needs;
    } cases[] = {
        {"tun inbound", tun_config, true},
        {"tun among others",
         {{"inbounds", json::array({{{"type", "mixed"}}, {{"type", "tun"}}})}, {"outbounds", json::array()}},
         true},
        {"proxy inbounds only", {{"inbounds", json::array({{{"type", "mixed"}, {"listen_port", 2080}}})}}, false},
        {"no inbounds", {{"outbounds", json::array()}}, false},
        {"inbounds not a list", {{"inbounds", {{"type", "tun"}}}}, false},
        {"type in another case", {{"inbounds", json::array({{{"type", "TUN"}}})}}, false},
        {"type not a text", {{"inbounds", json::array({{{"type", 1}}, "tun", nullptr})}}, false},
        {"not an object", json::array({"tun"}), false},
    };
    for (const auto& c : cases) EXPECT_EQ(config_needs_rights(c.config), c.needs) << c.name;
}

// setcap replaces a file's earlier set, so one file serves for the whole table. +p lacks the
// effective flag and +ei the permitted one; the last row has both flags but not cap_net_admin.
TEST(EngineRights, FileCapabilitiesCountOnlyWhenPermittedAndEffective) {
    test::EngineFolder folder;
    const fs::path engine = folder.engine();
    EXPECT_FALSE(platform::file_has_network_admin(engine));
    const struct {
        const char* caps;
        bool counts;
    } cases[] = {
        {engine_caps, true},
        {"cap_net_admin+ep", true},
        {"cap_net_admin+p", false},
        {"cap_net_admin+ei", false},
        {"cap_net_raw,cap_net_bind_service+ep", false},
    };
    for (const auto& c : cases) {
        ASSERT_EQ(run_setcap({c.caps, engine.string()}), 0) << c.caps;
        EXPECT_EQ(platform::file_has_network_admin(engine), c.counts) << c.caps;
    }
    // The last row left the file without cap_net_admin; granting it again makes the loss after the
    // rewrite a real change.
    ASSERT_EQ(run_setcap({engine_caps, engine.string()}), 0);
    rewrite(engine);
    EXPECT_FALSE(platform::file_has_network_admin(engine)) << "writing the file clears them";
    EXPECT_FALSE(platform::file_has_network_admin(folder.dir() / "missing"));
}

// A folder that a user without rights may use: programs copied in (the build tree may
// not be reachable for that user), owned by root and not writable by others, but the
// engine, which is the user's; a scratch folder of that user's.
class UserFolder {
  public:
    UserFolder() {
        // 0755 on the root folder lets another user pass through it. The program and scratch
        // folders below are given to nobody, so that commands run as that user can write there.
        fs::permissions(root_.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                          fs::perms::others_read | fs::perms::others_exec);
        fs::create_directories(program_dir());
        fs::create_directories(scratch());
        if (::chown(program_dir().c_str(), nobody, nobody) != 0 || ::chown(scratch().c_str(), nobody, nobody) != 0)
            throw std::runtime_error("chown failed");
        fs::copy_file(test::standin_engine_program(), engine());
        // The user's own, as an unpacked download is.
        if (::chown(engine().c_str(), nobody, nobody) != 0) throw std::runtime_error("chown failed");
        fs::copy_file(test::invoke_program(), invoke());
        fs::copy_file(NIVRO_STANDIN_PKEXEC, pkexec());
        fs::copy_file(NIVRO_STANDIN_PKEXEC, root_.path() / "setuid-pkexec");
    }
    // An engine can outlive the nivro-invoke that started it, so it is killed by its executable's
    // path, before root_ goes and takes the file at that path with it.
    ~UserFolder() {
        platform::kill_by_executable(engine());
        test::reap_children();
    }

    fs::path program_dir() const { return root_.path() / "program"; }
    fs::path scratch() const { return root_.path() / "scratch"; }
    fs::path engine() const { return program_dir() / "sing-box"; }
    fs::path config_file() const { return program_dir() / "nivro-tunnel.json"; }
    fs::path invoke() const { return root_.path() / "nivro-invoke"; }
    fs::path pkexec() const { return root_.path() / "pkexec"; }
    // pkexec is set-user-ID root: its copy too, so a user's request reaches the real setcap.
    fs::path setuid_pkexec() const {
        // The mode is set when the path is asked for, not in the constructor. The copy was made by
        // this process and so belongs to root, and 04755 makes it run as root whoever starts it.
        const fs::path p = root_.path() / "setuid-pkexec";
        ::chmod(p.c_str(), 04755);
        return p;
    }
    fs::path pkexec_record(const fs::path& p) const { return p.string() + ".record"; }

  private:
    test::TempDir root_;
};

struct UserRun {
    int status = -1;  // exit status, or -1
    std::string out;
    std::string err;
};

struct UserProcess {
    pid_t pid = -1;
    fs::path out, err;
};

// Starts a program as `nobody`, in a mount namespace of its own where /dev/net/tun is a
// node anybody may open (as on a desktop system; here it is root's alone), with HOME in
// `scratch`. Its network namespace is this test's.
UserProcess start_as_user(uid_t user, const std::vector<std::string>& args, const fs::path& scratch,
                          const std::vector<std::string>& extra_env = {}) {
    // Numbers the calls, so that processes sharing a scratch folder do not write over each other's
    // output or device node.
    static std::atomic<int> counter{0};
    const std::string n = std::to_string(counter++);
    UserProcess started{-1, scratch / ("out-" + n), scratch / ("err-" + n)};
    const std::string out = started.out.string(), err = started.err.string();
    // The child makes a device node at this path and binds it over /dev/net/tun. Making the mounts
    // private first keeps the bind out of this test's own namespace, and the chmod is needed
    // because mknod's mode passes through the umask.
    const std::string node = (scratch / ("tun-" + n)).string();
    std::vector<std::string> argv_text = args;
    std::vector<char*> argv;
    for (auto& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_text = {"HOME=" + scratch.string(), "PATH=/usr/bin:/bin",
                                         "XDG_CONFIG_HOME=" + (scratch / "config").string()};
    env_text.insert(env_text.end(), extra_env.begin(), extra_env.end());
    std::vector<char*> envp;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);

    // The strings and pointer arrays are finished before the fork, because allocating in the child
    // could hang on a lock that another thread held at that moment.
    started.pid = ::fork();
    if (started.pid != 0) return started;
    // Only system calls from here on: this process has threads.
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mknod(node.c_str(), S_IFCHR | 0666, makedev(10, 200)) != 0 || ::chmod(node.c_str(), 0666) != 0 ||
        ::mount(node.c_str(), "/dev/net/tun", nullptr, MS_BIND, nullptr) != 0)
        ::_exit(120);
    // Opened while still root, before the change of user. dup2 clears close-on-exec on the copies,
    // so 1 and 2 stay open in the program.
    int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (o < 0 || e < 0 || ::dup2(o, 1) < 0 || ::dup2(e, 2) < 0) ::_exit(121);
    // The user goes last: without root the groups could no longer be changed. Setting the real,
    // effective and saved ids together leaves no way back to root.
    if (::setgroups(0, nullptr) != 0 || ::setresgid(user, user, user) != 0 || ::setresuid(user, user, user) != 0)
        ::_exit(122);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
}

UserProcess start_as_nobody(const std::vector<std::string>& args, const fs::path& scratch,
                            const std::vector<std::string>& extra_env = {}) {
    return start_as_user(nobody, args, scratch, extra_env);
}

// Waits for the program itself and then reads its files; an engine it leaves behind runs on. A
// program ended by a signal gives status -1.
UserRun run_as_user(uid_t user, const std::vector<std::string>& args, const fs::path& scratch,
                    const std::vector<std::string>& extra_env = {}) {
    auto started = start_as_user(user, args, scratch, extra_env);
    int status = 0;
    while (::waitpid(started.pid, &status, 0) < 0 && errno == EINTR) {
    }
    return UserRun{WIFEXITED(status) ? WEXITSTATUS(status) : -1, read_file(started.out), read_file(started.err)};
}

UserRun run_as_nobody(const std::vector<std::string>& args, const fs::path& scratch,
                      const std::vector<std::string>& extra_env = {}) {
    return run_as_user(nobody, args, scratch, extra_env);
}

// The condition is asked at least once, even with a limit of 0, and once more after a sleep that
// crosses the limit. It is not asked again after it was true, so a waitpid that reaps its process
// can serve as the condition.
bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// The engines a program folder's stand-in recorded, one line each.
std::vector<json> engine_records(const fs::path& engine) {
    std::vector<json> lines;
    std::istringstream in(read_file(engine.string() + ".record"));
    for (std::string line; std::getline(in, line);) lines.push_back(json::parse(line));
    return lines;
}

// Index 0 means no such interface. The processes started here unshare their mounts but not the
// network, so their interfaces are visible to this process.
bool interface_exists(const char* name) {
    return ::if_nametoindex(name) != 0;
}

TEST(EngineRightsAsUser, TheStandInEngineNeedsTheRightsOfTheRealOne) {
    UserFolder user;
    std::ofstream(user.config_file()) << tun_config.dump();
    const std::vector<std::string> run = {user.engine().string(), "run", "-c", user.config_file().string()};
    const std::string record = "NIVRO_STANDIN_RECORD=" + (user.scratch() / "engine.record").string();

    auto refused = run_as_nobody(run, user.scratch(), {record});
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.err,
              "FATAL[0000] start service: initialize inbound/tun[tun-in]: configure tun interface: "
              "operation not permitted\n");
    EXPECT_FALSE(interface_exists("nivro-tun"));

    std::ofstream(user.scratch() / "broken.json") << "{\"inbounds\": [";
    auto broken = run_as_nobody({user.engine().string(), "run", "-c", (user.scratch() / "broken.json").string()},
                                user.scratch(), {record});
    EXPECT_EQ(broken.status, 1);
    EXPECT_EQ(broken.err.rfind("FATAL[0000] decode config at " + (user.scratch() / "broken.json").string() + ": ", 0),
              0u)
        << broken.err;

    ASSERT_EQ(run_setcap({engine_caps, user.engine().string()}), 0);
    // Not waited for, since this engine keeps running. execve keeps the process id, so the pid
    // from the fork is the engine's own and can be killed.
    pid_t engine = start_as_nobody(run, user.scratch(), {record}).pid;
    EXPECT_TRUE(wait_until([] { return interface_exists("nivro-tun"); }, 10s))
        << "the engine with its rights holds the interface";
    ::kill(engine, SIGKILL);
    ::waitpid(engine, nullptr, 0);
    EXPECT_TRUE(wait_until([] { return !interface_exists("nivro-tun"); }, 10s));
}

// The commands as the user runs them: nivro-invoke against a loopback service, as nobody.
class UserCommands : public ::testing::Test {
  protected:
    UserCommands() {
        fs::copy_file(pki_.ca_pem, user_.scratch() / "ca.pem");
        service_.answer_config(http_answer(200, tun_config.dump()));
    }

    UserRun invoke(const std::string& command, const std::vector<std::string>& extra_env = {},
                   std::optional<fs::path> pkexec = std::nullopt) {
        std::vector<std::string> args = {user_.invoke().string(), "--service", service_.base_url(), "--ca",
                                         (user_.scratch() / "ca.pem").string(), "--program-dir",
                                         user_.program_dir().string(), "--engine", "sing-box"};
        if (pkexec) {
            args.push_back("--pkexec");
            args.push_back(pkexec->string());
        }
        args.push_back(command);
        return run_as_nobody(args, user_.scratch(), extra_env);
    }

    json answer(const UserRun& run) {
        // With exceptions off, bad JSON gives a discarded value, so the failure can show what the
        // program wrote to both outputs.
        json j = json::parse(run.out, nullptr, false);
        EXPECT_FALSE(j.is_discarded()) << run.out << run.err;
        return j;
    }

    test::TempDir certs_;
    test::TestPki pki_ = test::make_test_pki(certs_.path());
    test::FakeService service_{pki_};
    UserFolder user_;
    test::AdoptOrphans adopt_;
};

TEST_F(UserCommands, ConnectWithoutRightsAsksForThemAndChangesNothing) {
    // This text is not even JSON, so no connect would write it: finding it unchanged shows that
    // the refusal left the file alone.
    std::ofstream(user_.config_file()) << "the tunnel that runs";
    auto refused = invoke("connect");
    EXPECT_EQ(answer(refused), (json{{"ok", false}, {"error", "tunnel_needs_rights"}}));
    EXPECT_EQ(read_file(user_.config_file()), "the tunnel that runs");
    EXPECT_FALSE(fs::exists(user_.engine().string() + ".record")) << "no engine was started";

    // A configuration without a TUN interface needs nothing.
    service_.answer_config(http_answer(200, R"({"inbounds":[{"type":"mixed"}],"outbounds":[]})"));
    EXPECT_EQ(answer(invoke("connect"))["ok"], true);
    EXPECT_EQ(answer(invoke("disconnect")), (json{{"ok", true}}));
}

// Goes once round: refused, granted, connected, disconnected, and refused again after the engine
// is rewritten. The commands share no memory, so what the grant did is read from the engine file,
// and the disconnect has to find an engine it did not start.
TEST_F(UserCommands, GrantedRightsMakeTheTunnelAndTheStrayKillStillFindsIt) {
    ASSERT_EQ(answer(invoke("connect")), (json{{"ok", false}, {"error", "tunnel_needs_rights"}}));

    const fs::path pkexec = user_.setuid_pkexec();
    EXPECT_EQ(answer(invoke("grant_engine_rights", {}, pkexec)), (json{{"ok", true}}));
    // The whole record is compared, so this also shows that pkexec was asked once, with these
    // three arguments and no more.
    EXPECT_EQ(read_file(user_.pkexec_record(pkexec)),
              json::array({"/usr/sbin/setcap", engine_caps, user_.engine().string()}).dump() + "\n");
    EXPECT_TRUE(platform::file_has_network_admin(user_.engine()));

    // The engine outlives this nivro-invoke, as one outlives a NIVRO that crashed.
    auto connected = answer(invoke("connect"));
    EXPECT_EQ(connected["ok"], true) << connected;
    EXPECT_TRUE(interface_exists("nivro-tun"));
    auto engines = engine_records(user_.engine());
    ASSERT_EQ(engines.size(), 1u);
    const long pid = engines[0]["pid"].get<long>();
    EXPECT_NE(run_as_nobody({"/usr/bin/readlink", "/proc/" + std::to_string(pid) + "/exe"}, user_.scratch()).status, 0)
        << "an engine that gained capabilities is not dumpable: its user cannot read its executable";

    // A new process finds it by its command line.
    EXPECT_EQ(answer(invoke("disconnect")), (json{{"ok", true}}));
    EXPECT_TRUE(test::wait_until_gone(pid, 5s));
    EXPECT_TRUE(wait_until([] { return !interface_exists("nivro-tun"); }, 10s));

    // A replaced engine has lost them: the next connect asks again.
    rewrite(user_.engine());
    EXPECT_EQ(answer(invoke("connect")), (json{{"ok", false}, {"error", "tunnel_needs_rights"}}));
}

// A capable engine that only its owner may run, as the grant leaves it: another local user
// cannot start it, so the rights are the owner's alone; made executable by others again, it
// is asked for again.
TEST_F(UserCommands, TheGrantedEngineIsItsOwnersAlone) {
    constexpr uid_t another_user = 65533;
    // Open to others at first, so that the 0700 found after the grant is the grant's doing.
    ASSERT_EQ(::chmod(user_.engine().c_str(), 0755), 0);
    const fs::path pkexec = user_.setuid_pkexec();
    ASSERT_EQ(answer(invoke("grant_engine_rights", {}, pkexec)), (json{{"ok", true}}));
    EXPECT_EQ(fs::status(user_.engine()).permissions(), fs::perms::owner_all);
    EXPECT_TRUE(platform::file_has_network_admin(user_.engine())) << "a change of mode keeps them";

    std::ofstream(user_.scratch() / "mine.json") << tun_config.dump();
    ASSERT_EQ(::chmod((user_.scratch() / "mine.json").c_str(), 0644), 0);
    const pid_t other = start_as_user(another_user,
                                      {user_.engine().string(), "run", "-c", (user_.scratch() / "mine.json").string()},
                                      user_.scratch())
                            .pid;
    int status = 0;
    // WNOHANG gives 0 while the process runs and its pid once it has ended. After that the second
    // waitpid gives -1 and leaves status alone, so the kill is reached only for a process still
    // running after 5 s.
    EXPECT_TRUE(wait_until([&] { return ::waitpid(other, &status, WNOHANG) == other; }, 5s))
        << "another user's engine started and runs";
    if (::waitpid(other, &status, WNOHANG) == 0) {
        ::kill(other, SIGKILL);
        ::waitpid(other, &status, 0);
    }
    // 127 is the status with which the child in start_as_user leaves when execve fails.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 127) << "another user cannot execute it";
    EXPECT_FALSE(interface_exists("nivro-tun"));

    EXPECT_EQ(answer(invoke("connect"))["ok"], true);
    EXPECT_TRUE(interface_exists("nivro-tun"));
    EXPECT_EQ(answer(invoke("disconnect")), (json{{"ok", true}}));
    EXPECT_TRUE(wait_until([] { return !interface_exists("nivro-tun"); }, 10s));

    // 0711 lets others execute the file again. The capabilities are still there, as the next line
    // checks, so it is the mode that makes the connect refuse.
    ASSERT_EQ(::chmod(user_.engine().c_str(), 0711), 0);
    ASSERT_TRUE(platform::file_has_network_admin(user_.engine()));
    EXPECT_EQ(answer(invoke("connect")), (json{{"ok", false}, {"error", "tunnel_needs_rights"}}));
    EXPECT_FALSE(interface_exists("nivro-tun"));

    // An engine of root's cannot be made the user's alone by the user: refused before pkexec.
    ASSERT_EQ(::chown(user_.engine().c_str(), 0, 0), 0);
    // With 0755 the grant still has to narrow the mode, which the kernel allows to the file's
    // owner or root, and the request comes from nobody.
    ASSERT_EQ(::chmod(user_.engine().c_str(), 0755), 0);
    // The earlier grant left a record; unless it is removed, the last check could not tell whether
    // pkexec was asked again.
    fs::remove(user_.pkexec_record(pkexec));
    EXPECT_EQ(answer(invoke("grant_engine_rights", {}, pkexec)),
              (json{{"ok", false},
                    {"error", "rights_failed: the engine file cannot be made executable by its owner alone: "
                              "Operation not permitted"}}));
    EXPECT_FALSE(fs::exists(user_.pkexec_record(pkexec)));
}

TEST_F(UserCommands, AnEngineWithRightsThatEndsForAnotherReasonIsStillAFailedStart) {
    // 0700 and the capabilities together pass the check made before a start, so the engine is run
    // and its own failure comes back, not tunnel_needs_rights.
    ASSERT_EQ(::chmod(user_.engine().c_str(), 0700), 0);
    ASSERT_EQ(run_setcap({engine_caps, user_.engine().string()}), 0);
    auto failed = answer(invoke("connect", {"NIVRO_STANDIN_EXIT=1", "NIVRO_STANDIN_SAY_ERR=FATAL[0000] start service: "
                                                                    "initialize outbound[0]: unknown method"}));
    EXPECT_EQ(failed, (json{{"ok", false},
                            {"error", "tunnel_exited: FATAL[0000] start service: initialize outbound[0]: unknown method"}}));
}

// The grant itself, as root: each answer of pkexec, and files that are refused before it is asked.
class Grant : public ::testing::Test {
  protected:
    Grant() {
        // This process's own engine: root's.
        if (::chown(user_.engine().c_str(), 0, 0) != 0) throw std::runtime_error("chown failed");
        config_.program_dir = user_.program_dir();
        config_.engine_image = "sing-box";
        config_.pkexec = user_.pkexec();
    }
    std::string record() { return read_file(user_.pkexec_record(user_.pkexec())); }

    UserFolder user_;
    CoreConfig config_;
};

// 126 is told as a refusal and 127 as no way to ask, without the text that was said. Other
// failures carry that text, stripped of its escape sequence, or the exit status when nothing was
// said. Status 0 is not taken as proof: the file is looked at afterwards, and in that row it holds
// no capabilities.
TEST_F(Grant, TheUsersAnswerDecides) {
    const struct {
        const char* exit;
        const char* say;
        json want;
    } cases[] = {
        {"126", "", {{"ok", false}, {"error", "rights_refused"}}},
        {"127", "Error executing command as another user: No authentication agent found.",
         {{"ok", false}, {"error", "rights_unavailable"}}},
        {"1", "Failed to set capabilities on file '/x': Operation not supported\x1b[0m",
         {{"ok", false}, {"error", "rights_failed: Failed to set capabilities on file '/x': Operation not supported"}}},
        {"3", "", {{"ok", false}, {"error", "rights_failed: exit status 3"}}},
        {"0", "", {{"ok", false}, {"error", "rights_failed: the engine file does not hold the capabilities afterwards"}}},
    };
    for (const auto& c : cases) {
        test::ScopedEnv exit("NIVRO_STANDIN_PKEXEC_EXIT", c.exit);
        test::ScopedEnv say("NIVRO_STANDIN_PKEXEC_SAY", c.say);
        EXPECT_EQ(grant_engine_rights_command(config_), c.want) << c.exit;
    }
    EXPECT_FALSE(platform::file_has_network_admin(user_.engine()));

    EXPECT_EQ(grant_engine_rights_command(config_), (json{{"ok", true}}));
    EXPECT_TRUE(platform::file_has_network_admin(user_.engine()));

    config_.pkexec = user_.program_dir() / "no-pkexec";
    EXPECT_EQ(grant_engine_rights_command(config_), (json{{"ok", false}, {"error", "rights_unavailable"}}));
}

// Except for the missing file, each row starts from a fresh copy that belongs to root and spoils
// one thing, so the reason in the answer can be pinned to it.
TEST_F(Grant, FilesOthersCouldSwapAreRefusedBeforePkexecIsAsked) {
    const fs::path engine = user_.engine();
    const fs::path real = user_.program_dir() / "real-engine";
    const struct {
        const char* name;
        std::function<void()> make;
        std::string why;
    } cases[] = {
        {"a link",
         [&] {
             fs::rename(engine, real);
             fs::create_symlink(real, engine);
         },
         "the engine file is a symbolic link"},
        {"another user's", [&] { ASSERT_EQ(::chown(engine.c_str(), nobody, nobody), 0); },
         "the engine file belongs to another user"},
        {"group-writable", [&] { fs::permissions(engine, fs::perms::group_write, fs::perm_options::add); },
         "the engine file is writable by other users"},
        {"writable by all", [&] { fs::permissions(engine, fs::perms::others_write, fs::perm_options::add); },
         "the engine file is writable by other users"},
        {"a folder",
         [&] {
             fs::remove(engine);
             fs::create_directory(engine);
         },
         "the engine is not a regular file"},
        {"missing", [] {}, "the engine file cannot be read: No such file or directory"},
    };
    for (const auto& c : cases) {
        // remove_all copes with a folder left by the row before and removes a link without
        // following it; the renamed engine behind the link has to go separately.
        fs::remove_all(engine);
        fs::remove(real);
        if (std::string(c.name) != "missing") {
            fs::copy_file(test::standin_engine_program(), engine);
            c.make();
        }
        EXPECT_EQ(grant_engine_rights_command(config_), (json{{"ok", false}, {"error", "rights_failed: " + c.why}}))
            << c.name;
    }
    EXPECT_EQ(record(), "") << "pkexec was never asked";
}

}  // namespace
}  // namespace nivro
