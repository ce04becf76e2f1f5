// connect and disconnect when things go wrong around them: a program folder that cannot
// be written, engines that die, refuse to end or multiply, a page that fires calls as
// fast as it can, a quit in the middle of it all. Whatever happens, every call answers,
// no engine is left behind and nothing is leaked or logged.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/fsuid.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <memory>

#include "core/core_commands.h"
#include "core/supervisor.h"
#include "shell/command_worker.h"
#include "shell/quit_sequence.h"
#include "tunnel_test_support.h"

namespace nivro {
namespace {

using nlohmann::json;
using test::EngineFolder;
using test::FakeService;
using test::http_answer;
using test::ScopedEnv;
using namespace std::chrono_literals;

// Live (not zombie) processes whose executable is `image`, whoever started them.
std::vector<long> processes_of_image(const std::string& image) {
    std::vector<long> found;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::error_code ec;
        auto exe = std::filesystem::read_symlink(entry.path() / "exe", ec);
        if (ec || exe.filename() != image) continue;
        long pid = std::stol(name);
        if (test::process_running(pid)) found.push_back(pid);
    }
    return found;
}

// Waits until no process of `image` runs (a killed one may take a moment to go).
bool none_left(const std::string& image, std::chrono::milliseconds limit = 10s) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (!processes_of_image(image).empty()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

std::size_t open_descriptors() {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
    return n;
}

json connected(const std::string& route) {
    return json{{"ok", true}, {"tunnel", true}, {"route", route}, {"ping", 0}, {"was", 0}};
}

// A program folder with its own stand-in engine, the real command bodies and their state.
struct Rig {
    EngineFolder folder;
    CoreConfig config;
    AppState state;
    CommandBodies bodies;

    Rig(const FakeService& service, const std::filesystem::path& data,
        const std::atomic<bool>* cancel = nullptr) {
        config.service = service.endpoint();
        config.service.cancel = cancel;
        config.program_dir = folder.dir();
        config.engine_image = folder.image();
        config.data_base = data;
        bodies = make_command_bodies(config, state);
    }

    json call(const std::string& name, const json& args = json::object()) {
        CallOutcome outcome = dispatch(bodies, name, args);
        if (auto* rejected = std::get_if<Rejection>(&outcome)) {
            ADD_FAILURE() << rejected->text;
            return nullptr;
        }
        return std::get<json>(outcome);
    }

    bool slot_empty() {
        std::lock_guard lock(state.engine.lock);
        return !state.engine.child.has_value();
    }

    // Engines this process started were all waited for. Their own offspring (a forked
    // or detached successor) become ours only when orphaned, because the fixture adopts
    // orphans to reap them; we never started those.
    void expect_no_zombie_engine() {
        auto zombies = test::zombie_children();
        for (const auto& line : folder.records()) {
            if (line["ppid"] != ::getpid() || line.value("role", "") != "main") continue;
            long pid = line["pid"].get<long>();
            EXPECT_EQ(std::count(zombies.begin(), zombies.end(), pid), 0) << "unreaped engine " << line;
        }
    }
};

class FaultTunnelTest : public ::testing::Test {
protected:
    // First member: orphans of detaching engines become ours to reap until the very end.
    test::AdoptOrphans adopt;
    test::TempDir dir;
    test::TestPki pki = test::make_test_pki(dir.path() / "pki");
    FakeService service{pki};
};

// Root ignores file modes. For as long as it lives, this thread's file access is that
// of an ordinary user (the filesystem identity is per thread), so modes bind again.
class FileAccessAsNobody {
public:
    explicit FileAccessAsNobody(bool wanted) : active_(wanted && ::geteuid() == 0) {
        if (!active_) return;
        ::setfsgid(65534);
        ::setfsuid(65534);
    }
    ~FileAccessAsNobody() {
        if (!active_) return;
        ::setfsuid(0);
        ::setfsgid(0);
    }
    FileAccessAsNobody(const FileAccessAsNobody&) = delete;
    FileAccessAsNobody& operator=(const FileAccessAsNobody&) = delete;

private:
    bool active_;
};

void set_mode(const std::filesystem::path& path, unsigned mode) {
    ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
}

TEST_F(FaultTunnelTest, ReadOnlyProgramFolder) {
    Rig rig(service, dir.path() / "data");
    // Everything the call reads on the way must stay reachable for an ordinary user.
    for (const auto& p : {dir.path(), dir.path() / "pki", rig.folder.root()}) set_mode(p, 0755);
    set_mode(pki.ca_pem, 0644);

    service.answer_config(http_answer(200, R"({"outbounds":["first"]})"));
    ASSERT_EQ(rig.call("connect"), connected("SE"));
    const long first = rig.folder.wait_records(1).at(0)["pid"].get<long>();
    const std::string first_file = test::read_file(rig.folder.config_file());

    struct Case {
        const char* name;
        std::optional<unsigned> file_mode;  // the file left by the first connect, or none
        bool written;
    };
    const std::vector<Case> cases = {
        {"no file yet", std::nullopt, false},
        {"a read-only file", 0400u, false},
        // No temporary file and no rename: a writable file in it is enough.
        {"a writable file", 0600u, true},
    };
    service.answer_config(http_answer(200, R"({"outbounds":["second"]})"));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto reports = service.reports().size();
        std::filesystem::remove(rig.folder.config_file());
        if (c.file_mode) {
            std::ofstream(rig.folder.config_file()) << first_file;
            set_mode(rig.folder.config_file(), *c.file_mode);
        }
        set_mode(rig.folder.dir(), 0555);
        json out;
        {
            FileAccessAsNobody as_nobody(!c.written);
            out = rig.call("connect", json{{"route", "DE"}});
        }
        set_mode(rig.folder.dir(), 0755);

        if (c.written) {
            EXPECT_EQ(out, connected("DE"));
            json written = json::parse(test::read_file(rig.folder.config_file()));
            EXPECT_TRUE(written.contains("experimental"));  // the engine's API, set up by NIVRO
            written.erase("experimental");
            EXPECT_EQ(written, json::parse(R"({"outbounds":["second"]})"));
            EXPECT_TRUE(test::wait_until_gone(first));
            EXPECT_EQ(service.reports().size(), reports + 1);
        } else {
            EXPECT_EQ(out, json({{"ok", false}, {"error", "config_write_failed"}}));
            // The engine of the earlier connect runs on, the file is as it was, no report.
            EXPECT_TRUE(test::process_running(first));
            EXPECT_EQ(rig.folder.records().size(), 1u);
            EXPECT_EQ(std::filesystem::exists(rig.folder.config_file()), c.file_mode.has_value());
            if (c.file_mode) {
                EXPECT_EQ(test::read_file(rig.folder.config_file()), first_file);
            }
            EXPECT_EQ(service.reports().size(), reports);
        }
    }
    EXPECT_EQ(rig.call("disconnect"), json({{"ok", true}}));
    EXPECT_TRUE(none_left(rig.folder.image()));
}

TEST_F(FaultTunnelTest, HostileEnginesNeverOutliveAStop) {
    struct Case {
        const char* name;
        std::vector<std::pair<const char*, const char*>> env;
        std::size_t processes;  // engine processes one start makes (each writes one line)
        const char* exited;     // the connect's error when the started process ends at once
    };
    const std::vector<Case> cases = {
        {"well-behaved", {}, 1, nullptr},
        {"exits at once", {{"NIVRO_STANDIN_EXIT", "1"}}, 1, "tunnel_exited: exit status 1"},
        {"ignores termination", {{"NIVRO_STANDIN_IGNORE_TERM", "1"}}, 1, nullptr},
        {"forks a process of its own name", {{"NIVRO_STANDIN_FORK", "1"}, {"NIVRO_STANDIN_IGNORE_TERM", "1"}}, 2, nullptr},
        // Its orphan runs on, but what was started has ended: not a tunnel we can keep.
        {"detaches and leaves an orphan", {{"NIVRO_STANDIN_DETACH", "1"}}, 1, "tunnel_exited: exit status 0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::unique_ptr<ScopedEnv>> env;
        for (auto [name, value] : c.env) env.push_back(std::make_unique<ScopedEnv>(name, value));
        Rig rig(service, dir.path() / "data");
        const std::string& image = rig.folder.image();

        if (c.exited) {
            // An engine that ends at once fails the connect, and nothing of it is left.
            for (const char* route : {"SE", "DE"}) {
                EXPECT_EQ(rig.call("connect", json{{"route", route}}),
                          json({{"ok", false}, {"error", c.exited}}));
                EXPECT_TRUE(none_left(image));
                EXPECT_TRUE(rig.slot_empty());
                rig.expect_no_zombie_engine();
            }
            continue;
        }
        EXPECT_EQ(rig.call("connect"), connected("SE"));
        const auto first = rig.folder.wait_records(c.processes);
        ASSERT_EQ(first.size(), c.processes);
        EXPECT_EQ(rig.call("connect", json{{"route", "DE"}}), connected("DE"));
        for (const auto& line : first) {
            EXPECT_FALSE(test::process_running(line["pid"].get<long>())) << "survived a stop: " << line;
        }
        ASSERT_EQ(rig.folder.wait_records(2 * c.processes).size(), 2 * c.processes);

        EXPECT_EQ(rig.call("disconnect"), json({{"ok", true}}));
        EXPECT_TRUE(none_left(image));
        EXPECT_TRUE(rig.slot_empty());
        rig.expect_no_zombie_engine();
        EXPECT_EQ(rig.call("disconnect"), json({{"ok", true}}));
        EXPECT_TRUE(none_left(image));
    }
}

int soak_cycles() {
    // A longer soak by hand: NIVRO_FAULT_SOAK_CYCLES=500.
    if (const char* v = std::getenv("NIVRO_FAULT_SOAK_CYCLES"); v && *v) return std::max(1, std::atoi(v));
    return 8;
}

// Page calls arrive from several places at once; the worker runs them one by one.
struct Hammer {
    std::mutex m;
    std::condition_variable cv;
    int answered = 0;
    int bad_answers = 0;
    int engine_count_violations = 0;
    std::vector<std::string> notes;

    void note(bool bad, bool violation, std::string text) {
        std::lock_guard lock(m);
        ++answered;
        if (bad) ++bad_answers;
        if (violation) ++engine_count_violations;
        if ((bad || violation) && notes.size() < 5) notes.push_back(std::move(text));
        cv.notify_all();
    }
    bool wait_answers(int count, std::chrono::milliseconds limit) {
        std::unique_lock lock(m);
        return cv.wait_for(lock, limit, [&] { return answered >= count; });
    }
};

void hammer(shell::CommandWorker& worker, Rig& rig, Hammer& h, int submitters, int cycles) {
    std::vector<std::thread> threads;
    for (int t = 0; t < submitters; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 2 * cycles; ++i) {
                const bool connect = i % 2 == 0;
                const std::string route = t % 2 == 0 ? "SE" : "DE";
                worker.submit([&rig, &h, connect, route] {
                    json out = connect ? rig.call("connect", json{{"route", route}}) : rig.call("disconnect");
                    // The worker runs one call at a time: right after a connect exactly
                    // one engine runs, right after a disconnect none.
                    const std::size_t live = processes_of_image(rig.folder.image()).size();
                    const json want = connect ? connected(route) : json{{"ok", true}};
                    h.note(out != want, live != (connect ? 1u : 0u),
                           out.dump() + " with " + std::to_string(live) + " engines");
                });
            }
        });
    }
    for (auto& t : threads) t.join();
}

TEST_F(FaultTunnelTest, ConnectAndDisconnectHammeredFromManyCalls) {
    const int submitters = 3;
    const int cycles = soak_cycles();
    Rig rig(service, dir.path() / "data");
    // Settle what the first calls open for good (TLS and name-service state).
    ASSERT_EQ(rig.call("connect"), connected("SE"));
    ASSERT_EQ(rig.call("disconnect"), json({{"ok", true}}));
    const std::size_t fds_before = open_descriptors();

    Hammer h;
    {
        shell::CommandWorker worker;
        hammer(worker, rig, h, submitters, cycles);
        const int total = submitters * 2 * cycles;
        ASSERT_TRUE(h.wait_answers(total, 60s + total * 1s)) << h.answered << " of " << total;
        worker.submit([&] { h.note(rig.call("disconnect") != json{{"ok", true}}, false, "last disconnect"); });
        ASSERT_TRUE(h.wait_answers(total + 1, 30s));
    }
    EXPECT_EQ(h.bad_answers, 0) << ::testing::PrintToString(h.notes);
    EXPECT_EQ(h.engine_count_violations, 0) << ::testing::PrintToString(h.notes);
    EXPECT_TRUE(none_left(rig.folder.image()));
    EXPECT_TRUE(rig.slot_empty());
    rig.expect_no_zombie_engine();
    // An engine may be replaced before it got to write its line, never more than once.
    EXPECT_LE(rig.folder.records().size(), static_cast<std::size_t>(1 + submitters * cycles));
    // Connections of the loopback service may take a moment to close on its side.
    auto end = std::chrono::steady_clock::now() + 5s;
    while (open_descriptors() > fds_before && std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(open_descriptors(), fds_before);
    RecordProperty("cycles", submitters * cycles);
}

TEST_F(FaultTunnelTest, QuitWhileCallsPileUpLeavesNoEngine) {
    std::atomic<bool> cancel{false};
    Rig rig(service, dir.path() / "data", &cancel);
    Hammer h;
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    shell::CommandWorker worker;
    hammer(worker, rig, h, 2, 10);
    // Let a few calls through, then quit as the tray's quit item does.
    ASSERT_TRUE(h.wait_answers(5, 60s));
    shell::queue_quit(
        worker, cancel,
        [&] { stop_tunnel(rig.state, rig.config.program_dir, rig.config.engine_image); },
        [&] {
            std::lock_guard lock(m);
            done = true;
            cv.notify_all();
        });
    {
        std::unique_lock lock(m);
        ASSERT_TRUE(cv.wait_for(lock, 30s, [&] { return done; }));
    }
    EXPECT_FALSE(worker.submit([] {}));
    EXPECT_TRUE(none_left(rig.folder.image()));
    EXPECT_TRUE(rig.slot_empty());
    rig.expect_no_zombie_engine();
    std::lock_guard lock(h.m);
    EXPECT_LT(h.answered, 40) << "calls queued behind the quit still ran";
}

// Points a standard stream at a file for the scope's life.
class CapturedStream {
public:
    CapturedStream(int fd, const std::filesystem::path& file) : fd_(fd), file_(file) {
        std::fflush(nullptr);
        saved_ = ::dup(fd);
        int out = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ::dup2(out, fd);
        ::close(out);
    }
    ~CapturedStream() {
        std::fflush(nullptr);
        ::dup2(saved_, fd_);
        ::close(saved_);
    }
    CapturedStream(const CapturedStream&) = delete;
    CapturedStream& operator=(const CapturedStream&) = delete;

private:
    int fd_;
    std::filesystem::path file_;
    int saved_ = -1;
};

TEST_F(FaultTunnelTest, NothingOfRequestsAnswersOrConfigurationIsLoggedOrKept) {
    const std::string secret = "s3cr3t-7f1c";  // in every answer, every request and the config
    test::TempDir home;
    ScopedEnv home_env("HOME", home.path().c_str());
    ScopedEnv config_env("XDG_CONFIG_HOME", (home.path() / "config").c_str());
    ScopedEnv data_env("XDG_DATA_HOME", (home.path() / "data").c_str());
    ScopedEnv cache_env("XDG_CACHE_HOME", (home.path() / "cache").c_str());
    ScopedEnv state_env("XDG_STATE_HOME", (home.path() / "state").c_str());
    Rig rig(service, home.path() / "appdata");
    test::HttpsServer routes(pki, [&](test::Exchange& ex) {
        ex.reply(200, R"([{"id":"SE","name":")" + secret + R"(","city":"x","ping":1}])");
    });
    CoreConfig routes_config = rig.config;
    routes_config.service.base_url = routes.url("/api/nivro");
    AppState routes_state;
    CommandBodies routes_bodies = make_command_bodies(routes_config, routes_state);

    const auto out_file = dir.path() / "stdout";
    const auto err_file = dir.path() / "stderr";
    std::vector<CallOutcome> answers;
    {
        CapturedStream out(1, out_file);
        CapturedStream err(2, err_file);
        answers.push_back(dispatch(routes_bodies, "get_routes", json::object()));
        service.answer_config(http_answer(200, R"({"outbounds":[{"password":")" + secret + "\"}]}"));
        service.answer_report(http_answer(200, R"({"route":"SE","note":")" + secret + "\"}"));
        answers.push_back(dispatch(rig.bodies, "connect", json{{"route", secret}, {"procs", json::array({secret})}}));
        service.answer_config(http_answer(200, R"({"error":")" + secret + "\"}"));
        answers.push_back(dispatch(rig.bodies, "connect", json{{"route", secret}}));
        service.answer_config(http_answer(500, secret));
        answers.push_back(dispatch(rig.bodies, "connect", json::object()));
        service.answer_config("");
        answers.push_back(dispatch(rig.bodies, "connect", json::object()));
        answers.push_back(dispatch(rig.bodies, "disconnect", json::object()));
        answers.push_back(dispatch(rig.bodies, "connect", json{{"route", 7}}));  // rejected
    }
    EXPECT_TRUE(std::holds_alternative<Rejection>(answers.back()));
    EXPECT_EQ(test::read_file(out_file), "");
    EXPECT_EQ(test::read_file(err_file), "");

    // The secret sits in the configuration file and nowhere else on disk.
    std::vector<std::string> holders;
    for (const auto& root : {home.path(), rig.folder.root(), dir.path()}) {
        for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
            if (!entry.is_regular_file()) continue;
            if (test::read_file(entry.path()).find(secret) != std::string::npos) {
                holders.push_back(entry.path().lexically_relative(root).string());
            }
        }
    }
    EXPECT_EQ(holders, std::vector<std::string>{"program folder/nivro-tunnel.json"});
    EXPECT_EQ(test::file_mode(rig.folder.config_file()), 0600u);
    EXPECT_TRUE(none_left(rig.folder.image()));
}

}  // namespace
}  // namespace nivro
