// The engine's version as NIVRO reads it: the first line of `<engine> version`, read from
// real child processes (scripts that answer as engines of each release would, the stand-in,
// one that hangs, a missing file), and what connect, get_state and the service's keeper do
// with it.
#include "core/engine_version.h"

#include <gtest/gtest.h>

#include <fstream>

#include "core/core_commands.h"
#include "tunnel_service/tunnel_keeper.h"
#include "tunnel_test_support.h"

namespace nivro {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace fs = std::filesystem;
using test::EngineFolder;
using test::FakeService;
using test::http_answer;
using test::ScopedEnv;

// A table test of two functions. Each line goes to parse_engine_version, and what was read goes on
// to older_than_oldest. The boundary is 1.11.0 itself: 1.11.0 fits, while 1.11.0-rc.1 sorts before
// it and is too old. A suffix does not make a newer release old, so 1.12.0-rc.4 fits.
TEST(EngineVersion, ReadsTheReleasesLineAndOrdersItAgainstTheOldestThatFits) {
    struct Case {
        const char* line;
        std::optional<std::string> version;  // nothing: not read
        bool too_old;
    };
    // Versions of real releases and pre-releases (tags of the engine's history).
    const std::vector<Case> cases = {
        {"sing-box version 1.13.2", "1.13.2", false},
        {"sing-box version 1.13.0-rc.7", "1.13.0-rc.7", false},
        {"sing-box version 1.12.24", "1.12.24", false},
        {"sing-box version 1.12.0-rc.4", "1.12.0-rc.4", false},
        {"sing-box version 1.11.15", "1.11.15", false},
        {"sing-box version 1.11.0", "1.11.0", false},
        {"sing-box version 1.14.0-alpha.2", "1.14.0-alpha.2", false},
        {"sing-box version 2.0.0", "2.0.0", false},
        {"sing-box version 1.13.2\r", "1.13.2", false},
        {"sing-box version 1.13.2+custom.build", "1.13.2+custom.build", false},
        // 1.11.0's pre-releases come before it; alpha.6 had no "drop" method yet.
        {"sing-box version 1.11.0-alpha.6", "1.11.0-alpha.6", true},
        {"sing-box version 1.11.0-rc.1", "1.11.0-rc.1", true},
        {"sing-box version 1.10.7", "1.10.7", true},
        {"sing-box version 1.9.0", "1.9.0", true},
        {"sing-box version 0.11.0", "0.11.0", true},
        // A build made without its version stamp names itself so.
        {"sing-box version unknown", std::nullopt, false},
        {"sing-box version ", std::nullopt, false},
        {"sing-box version 1.13", std::nullopt, false},
        {"sing-box version 1.13.2.1", std::nullopt, false},
        {"sing-box version 1.13.x", std::nullopt, false},
        {"sing-box version -1.13.2", std::nullopt, false},
        {"sing-box version 1.13.2-", std::nullopt, false},
        {"sing-box version 1.13.2 extra", std::nullopt, false},
        {"sing-box version 99999999.0.0", std::nullopt, false},
        {"Sing-Box Version 1.13.2", std::nullopt, false},
        {"other-engine version 1.13.2", std::nullopt, false},
        {"1.13.2", std::nullopt, false},
        {"Error: unknown command \"version\" for \"sing-box\"", std::nullopt, false},
        {"", std::nullopt, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        // The text kept is the version as written, with its suffix: "1.13.2+custom.build" comes
        // back whole, while a carriage return at the end of the line is dropped.
        auto version = parse_engine_version(c.line);
        // An ASSERT, since the lines below dereference both optionals. After it, one has a value
        // exactly when the other has.
        ASSERT_EQ(version.has_value(), c.version.has_value());
        // For a line that gave no version there is nothing to order, so too_old is not looked at
        // in those rows.
        if (!version) continue;
        EXPECT_EQ(version->text, *c.version);
        EXPECT_EQ(older_than_oldest(*version), c.too_old);
    }
}

// A program folder with engines played by scripts.
class EngineCheckTest : public ::testing::Test {
  protected:
    test::TempDir dir;
    int written = 0;

    // A script engine that logs each of its runs to `runs` and then does `body`.
    fs::path engine(const std::string& body, const std::string& name = "sing-box") {
        const fs::path path = dir.path() / name;
        // The new script is written beside the old one and then renamed over it. Both files exist
        // at once, so they cannot share an inode. Writing straight to the final path would
        // truncate the old file and keep its identity.
        const fs::path next = dir.path() / (name + ".next");
        // The stream is a temporary, so it is flushed and closed at the end of this statement,
        // before the file can be run. The script appends its arguments to the log as one line per
        // run, which is what run_count counts.
        std::ofstream(next) << "#!/bin/sh\necho \"$@\" >> '" << runs().string() << "'\n"
                            << body << "\n";
        // A stream creates the file without execute permission, and the script could not be
        // started without it.
        fs::permissions(next, fs::perms::owner_all);
        // A new file each time, as a replaced engine is.
        fs::rename(next, path);
        ++written;
        return path;
    }
    // One log is shared by all scripts of a test and outlives their replacement, so counts add up
    // across engines.
    fs::path runs() const { return dir.path() / "runs"; }
    std::size_t run_count() const {
        // Before the first run there is no log. The stream then fails to open, the loop reads
        // nothing and the count is 0.
        std::ifstream in(runs());
        std::size_t n = 0;
        for (std::string line; std::getline(in, line);) ++n;
        return n;
    }
};

// Covers how the output is read: the first line that is not blank decides, from either output
// stream, even if it arrives in pieces or the exit status is a failure. A version line behind
// another line of text does not count.
TEST_F(EngineCheckTest, EachAnswerOfTheEngineGivesItsCheck) {
    struct Case {
        const char* name;
        std::string body;
        EngineCheck::Kind kind;
        std::string version;
    };
    const std::vector<Case> cases = {
        {"1.13.2 as it prints it",
         "printf 'sing-box version 1.13.2\\n\\nEnvironment: go1.25.5 linux/amd64\\nTags: "
         "with_gvisor\\nCGO: disabled\\n'",
         EngineCheck::Kind::ok, "1.13.2"},
        {"1.12", "echo 'sing-box version 1.12.24'; echo; echo 'CGO: enabled'",
         EngineCheck::Kind::ok, "1.12.24"},
        {"1.11.0", "echo 'sing-box version 1.11.0'", EngineCheck::Kind::ok, "1.11.0"},
        {"1.10", "echo 'sing-box version 1.10.7'", EngineCheck::Kind::too_old, "1.10.7"},
        {"an answer in bits", "printf 'sing-box ver'; sleep 0.2; printf 'sion 1.13.1\\n'",
         EngineCheck::Kind::ok, "1.13.1"},
        {"blank lines first", "echo; echo '   '; echo 'sing-box version 1.13.0'",
         EngineCheck::Kind::ok, "1.13.0"},
        {"on the error stream", "echo 'sing-box version 1.12.0' >&2", EngineCheck::Kind::ok,
         "1.12.0"},
        {"a failing status after the line", "echo 'sing-box version 1.10.0'; exit 3",
         EngineCheck::Kind::too_old, "1.10.0"},
        {"garbage", "head -c 300 /dev/urandom | tr -d '\\n'; echo", EngineCheck::Kind::unread, ""},
        {"no build stamp", "echo 'sing-box version unknown'", EngineCheck::Kind::unread, ""},
        {"another program", "echo 'Usage: engine [run|check]'; exit 2", EngineCheck::Kind::unread,
         ""},
        {"nothing", "exit 0", EngineCheck::Kind::unread, ""},
        {"the line after another", "echo 'WARN legacy option'; echo 'sing-box version 1.13.2'",
         EngineCheck::Kind::unread, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each row puts a new file at the same path, so an answer remembered for the row before
        // cannot be taken for this one.
        const auto check = check_engine(engine(c.body));
        EXPECT_EQ(check.kind, c.kind);
        EXPECT_EQ(check.version, c.version);
    }
    std::ifstream in(runs());
    for (std::string line; std::getline(in, line);)
        EXPECT_EQ(line, "version") << "asked with one argument";
    // The loop above would pass on an empty log. This count shows that each row's engine ran, and
    // ran once.
    EXPECT_EQ(run_count(), cases.size());
}

// The script would sleep for 60 s, while the check is given 400 ms. The result must be an unread
// version, not an error, and no process may remain.
TEST_F(EngineCheckTest, AHangingEngineIsEndedAtTheLimitAndTheStartGoesOn) {
    const fs::path pid_file = dir.path() / "pid";
    // With exec, sleep takes over the shell's process, so the pid written by the shell is that of
    // the process that hangs. Without it, sleep would be a child with another pid, and the wait
    // below would watch the wrong process.
    const auto path = engine("echo $$ > '" + pid_file.string() + "'; exec sleep 60");
    const auto begun = std::chrono::steady_clock::now();
    const auto check = check_engine(path, 400ms);
    const auto took = std::chrono::steady_clock::now() - begun;
    EXPECT_EQ(check.kind, EngineCheck::Kind::unread);
    // The lower bound shows that the whole limit was waited out, so the script did not simply fail
    // early. The upper bound leaves room for a slow machine but stays far below the 60 s of the
    // sleep.
    EXPECT_GE(took, 400ms);
    EXPECT_LT(took, 3s);
    const long pid = std::stol(test::read_file(pid_file));
    EXPECT_TRUE(test::wait_until_gone(pid, 2s)) << "the hanging engine was left running";
    // Ending the process is not enough: it must also be waited for, or it would stay as a zombie
    // child of this one.
    EXPECT_TRUE(test::zombie_children().empty());
    // No failure means that connect may go on to start the engine although its version is unknown.
    EXPECT_EQ(engine_check_failure(check), std::nullopt);
}

TEST_F(EngineCheckTest, AMissingOrUnstartableFileAndTheFailuresTheyGive) {
    // No script has been written yet, so the folder holds no engine.
    const auto missing = check_engine(dir.path() / "sing-box");
    EXPECT_EQ(missing.kind, EngineCheck::Kind::missing);
    EXPECT_EQ(engine_check_failure(missing), json({{"ok", false}, {"error", "engine_missing"}}));
    EXPECT_EQ(engine_report(missing),
              json({{"name", "sing-box"}, {"status", "missing"}, {"version", nullptr}}));

    // The link itself exists but its target does not, so the check has to follow the link to call
    // this missing.
    fs::create_symlink(dir.path() / "gone", dir.path() / "dangling");
    EXPECT_EQ(check_engine(dir.path() / "dangling").kind, EngineCheck::Kind::missing);

    // There, but it cannot be run: the start says why, not the check.
    const auto path = engine("echo 'sing-box version 1.13.2'");
    // With no execute bit at all, even root cannot run the file, so this holds whichever user runs
    // the tests.
    fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write);
    const auto unstartable = check_engine(path);
    EXPECT_EQ(unstartable.kind, EngineCheck::Kind::unread);
    EXPECT_EQ(engine_check_failure(unstartable), std::nullopt);

    // Built by hand, so the error text and the report are tested without a process. The version
    // found is put after the error's name.
    const EngineCheck old{EngineCheck::Kind::too_old, "1.10.7"};
    EXPECT_EQ(engine_check_failure(old),
              json({{"ok", false}, {"error", "engine_too_old: 1.10.7"}}));
    EXPECT_EQ(engine_report(old),
              json({{"name", "sing-box"}, {"status", "too_old"}, {"version", "1.10.7"}}));
    EXPECT_EQ(engine_report(EngineCheck{EngineCheck::Kind::ok, "1.13.2"}),
              json({{"name", "sing-box"}, {"status", "ok"}, {"version", "1.13.2"}}));
}

// The answer is remembered per file. Each step changes one thing about the file, and the run count
// tells whether the engine was asked again: 1 after two checks, then 2, 3, 4 and 5.
TEST_F(EngineCheckTest, AnUnchangedFileIsAskedOnceAndAChangedOneAgain) {
    auto path = engine("echo 'sing-box version 1.13.2'");
    EXPECT_EQ(check_engine(path).version, "1.13.2");
    EXPECT_EQ(check_engine(path).version, "1.13.2");
    EXPECT_EQ(run_count(), 1u);

    // Replaced by another file (same size: only its identity differs).
    path = engine("echo 'sing-box version 1.10.1'");
    EXPECT_EQ(check_engine(path).kind, EngineCheck::Kind::too_old);
    EXPECT_EQ(run_count(), 2u);

    // Rewritten in place, longer.
    {
        // Appending keeps the same file and changes its size. The added line is a shell comment,
        // so the answer stays too_old, and the run count is what shows that the file was asked
        // again.
        std::ofstream out(path, std::ios::app);
        out << "# more\n";
    }
    EXPECT_EQ(check_engine(path).kind, EngineCheck::Kind::too_old);
    EXPECT_EQ(run_count(), 3u);

    // Rewritten in place, same size, another time.
    std::string text = test::read_file(path);
    // Both versions have six characters, so the size stays the same, and truncating below keeps
    // the same file. What is left to tell them apart is the modification time.
    text.replace(text.find("1.10.1"), 6, "1.12.3");
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << text;
    }
    // The time is moved by 5 s explicitly, because two writes in quick succession could carry the
    // same timestamp on a coarse clock.
    fs::last_write_time(path, fs::last_write_time(path) + 5s);
    EXPECT_EQ(check_engine(path).version, "1.12.3");
    EXPECT_EQ(run_count(), 4u);

    // Gone: missing, and a new file there is asked again.
    fs::remove(path);
    EXPECT_EQ(check_engine(path).kind, EngineCheck::Kind::missing);
    path = engine("echo 'sing-box version 1.13.0'");
    EXPECT_EQ(check_engine(path).version, "1.13.0");
    // One more than before, not two: finding the file missing started no process.
    EXPECT_EQ(run_count(), 5u);
}

// connect, get_state and the keeper with the stand-in engine, which answers `version` as the
// real one does.
class EngineCommandsTest : public ::testing::Test {
  protected:
    // Members are built in the order they are declared, and later ones use earlier ones: the keys
    // need the folder, the service needs the keys, config reads the service and both folders, and
    // the bodies take config and state. Keep this order.
    test::TempDir data;
    test::TestPki pki = test::make_test_pki(data.path() / "pki");
    FakeService service{pki};
    EngineFolder folder;
    CoreConfig config = [this] {
        CoreConfig c;
        c.service = service.endpoint();
        c.program_dir = folder.dir();
        c.engine_image = folder.image();
        c.data_base = data.path() / "data";
        return c;
    }();
    AppState state;
    CommandBodies bodies = make_command_bodies(config, state);

    json call(const std::string& name, const json& args = json::object()) {
        auto outcome = dispatch(bodies, name, args);
        // A rejected call is recorded as a failure without ending the test. The null returned then
        // also fails the caller's comparison with the expected answer.
        if (auto* rejected = std::get_if<Rejection>(&outcome)) {
            ADD_FAILURE() << rejected->text;
            return nullptr;
        }
        return std::get<json>(outcome);
    }
};

// A first connect sets up a running tunnel, then the engine file is removed and a second connect
// must fail before it touches anything: same process, same configuration file, no second report.
TEST_F(EngineCommandsTest, AMissingEngineIsToldAndWhatRunsStaysAsItIs) {
    service.answer_config(http_answer(200, R"({"outbounds":[]})"));
    ASSERT_EQ(call("connect")["ok"], true);
    const auto engines = folder.wait_records(1);
    ASSERT_EQ(engines.size(), 1u);
    const std::string file = test::read_file(folder.config_file());
    EXPECT_EQ(call("get_state")["engine"],
              json({{"name", "sing-box"}, {"status", "ok"}, {"version", "1.13.2"}}));

    fs::remove(folder.engine());  // the running engine keeps its image
    // The new configuration differs from the first, so a write by the failing connect would show
    // when the file is compared.
    service.answer_config(http_answer(200, R"({"outbounds":["moved"]})"));
    EXPECT_EQ(call("connect", json{{"route", "DE"}}),
              json({{"ok", false}, {"error", "engine_missing"}}));
    EXPECT_EQ(folder.running_engines(), std::vector<long>{engines[0]["pid"].get<long>()})
        << "nothing stopped";
    EXPECT_EQ(test::read_file(folder.config_file()), file) << "nothing written";
    EXPECT_EQ(service.reports().size(), 1u) << "no report";
    const json now = call("get_state");
    // The tunnel's state and the engine's check are told separately: the tunnel is still up while
    // the file it was started from is gone.
    EXPECT_EQ(now["tunnel"], "connected");
    EXPECT_EQ(now["engine"],
              json({{"name", "sing-box"}, {"status", "missing"}, {"version", nullptr}}));
}

TEST_F(EngineCommandsTest, AnEngineTooOldIsNeverStartedAndAnUnreadOneIs) {
    {
        ScopedEnv old("NIVRO_STANDIN_VERSION", "1.10.7");
        EXPECT_EQ(call("connect"), json({{"ok", false}, {"error", "engine_too_old: 1.10.7"}}));
        // Neither a start nor a configuration file: the version is checked before both.
        EXPECT_TRUE(folder.records().empty());
        EXPECT_FALSE(fs::exists(folder.config_file()));
        EXPECT_EQ(call("get_state")["engine"],
                  json({{"name", "sing-box"}, {"status", "too_old"}, {"version", "1.10.7"}}));
    }
    // Another file at the same place, whose answer cannot be read: it is started.
    const fs::path copy = folder.dir() / "copy";
    // The copy gives the engine a new identity. Changing the variable alone leaves the file as it
    // was, and the remembered too_old answer would still hold for it.
    fs::copy_file(folder.engine(), copy);
    fs::remove(folder.engine());
    fs::rename(copy, folder.engine());
    ScopedEnv unreadable("NIVRO_STANDIN_VERSION", "-");
    EXPECT_EQ(call("connect")["ok"], true);
    EXPECT_EQ(folder.wait_records(1).size(), 1u);
    EXPECT_EQ(call("get_state")["engine"],
              json({{"name", "sing-box"}, {"status", "unread"}, {"version", nullptr}}));
}

// The same check seen through the service: the keeper is given the program folder and image name
// directly, and answers status and start requests with JSON text.
TEST_F(EngineCommandsTest, TheServicesKeeperChecksItsOwnEngineAndSaysSo) {
    const std::string alice = "S-1-5-21-1-2-3-1001";
    tunnel_service::TunnelKeeper keeper(folder.dir(), folder.image(), {});
    tunnel_service::TunnelRequest status;
    status.kind = tunnel_service::TunnelRequest::Kind::status;
    tunnel_service::TunnelRequest start;
    start.kind = tunnel_service::TunnelRequest::Kind::start;
    start.config = {{"outbounds", json::array()}};
    start.route = "SE";

    // Asked while the engine is still there, so the change to missing at the end shows that a
    // later status request looks at the file again.
    EXPECT_EQ(json::parse(keeper.handle(status, alice))["engine"],
              json({{"name", "sing-box"}, {"status", "ok"}, {"version", "1.13.2"}}));
    fs::remove(folder.engine());
    // The "version" of this reply is a number at its top level, apart from the engine's version,
    // which a status reply carries inside "engine".
    EXPECT_EQ(json::parse(keeper.handle(start, alice)),
              json({{"version", 1}, {"ok", false}, {"error", "engine_missing"}}));
    EXPECT_TRUE(folder.records().empty());
    EXPECT_FALSE(fs::exists(folder.config_file()));
    EXPECT_EQ(json::parse(keeper.handle(status, alice))["engine"]["status"], "missing");
}

}  // namespace
}  // namespace nivro
