// connect and disconnect end to end: a loopback service, the stand-in engine, and the
// commands run both in this process and through the real nivro-invoke program.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

#include "core/core_commands.h"
#include "tunnel_test_support.h"

namespace nivro {
namespace {

using nlohmann::json;
using test::EngineFolder;
using test::FakeService;
using test::http_answer;
using test::ScopedEnv;

// Runs commands the way the product or the developer tool does.
class Driver {
  public:
    virtual ~Driver() = default;
    virtual json call(const std::string& name, const json& args = json::object()) = 0;
    // Only a driver that keeps the state in this process can show the slot.
    virtual bool keeps_state() const = 0;
    // No value means either that no engine is held or that the driver cannot tell; keeps_state()
    // separates the two.
    virtual std::optional<long> held_engine() = 0;
};

// Calls dispatch() directly, so state_ lives from one call to the next and the engine started by a
// connect stays in its slot for the following command.
class InProcessDriver : public Driver {
  public:
    InProcessDriver(CoreConfig config, std::optional<std::filesystem::path> cwd)
        : config_(std::move(config)),
          cwd_(std::move(cwd)),
          bodies_(make_command_bodies(config_, state_)) {}

    // The working directory belongs to the whole process, so it is switched just around the
    // dispatch and put back before the outcome is looked at.
    json call(const std::string& name, const json& args) override {
        auto back = std::filesystem::current_path();
        if (cwd_) std::filesystem::current_path(*cwd_);
        CallOutcome outcome = dispatch(bodies_, name, args);
        if (cwd_) std::filesystem::current_path(back);
        // The tests here send well-formed calls, so a rejection is a test failure; the null
        // returned then fails the caller's comparison as well.
        if (auto* rejected = std::get_if<Rejection>(&outcome)) {
            ADD_FAILURE() << rejected->text;
            return nullptr;
        }
        return std::get<json>(outcome);
    }

    bool keeps_state() const override { return true; }
    std::optional<long> held_engine() override {
        std::lock_guard lock(state_.engine.lock);
        return state_.engine.child ? std::optional<long>(state_.engine.child->id()) : std::nullopt;
    }

  private:
    CoreConfig config_;
    std::optional<std::filesystem::path> cwd_;
    AppState state_;
    // Declared last because members are initialised in this order and the bodies are made from
    // config_ and state_.
    CommandBodies bodies_;
};

// Starts the program anew for each call, so nothing held in memory carries over to the next
// command; what remains is the files on disk and an engine that is still running.
class InvokeDriver : public Driver {
  public:
    InvokeDriver(std::vector<std::string> options, std::filesystem::path scratch,
                 std::optional<std::filesystem::path> cwd)
        : options_(std::move(options)), scratch_(std::move(scratch)), cwd_(std::move(cwd)) {}

    json call(const std::string& name, const json& args) override {
        auto program = test::invoke_program();
        if (program.empty() || !std::filesystem::exists(program)) {
            ADD_FAILURE() << "nivro-invoke not found: '" << program << "'";
            return nullptr;
        }
        auto argv = options_;
        // The command follows the options, then its arguments as one JSON text, such as connect
        // {"route":"DE"}.
        argv.push_back(name);
        argv.push_back(args.dump());
        auto run = test::run_program(program, argv, scratch_, cwd_);
        EXPECT_EQ(run.exit_code, 0) << run.err;
        // The first newline must be the last character, so a second line or a missing newline
        // fails. Empty output gets past this line, since npos equals 0 - 1 in size_t, and is
        // caught by the parse below.
        EXPECT_EQ(run.out.find('\n'), run.out.size() - 1) << "one line: " << run.out;
        auto value = json::parse(run.out, nullptr, false);
        EXPECT_FALSE(value.is_discarded()) << run.out;
        return value;
    }

    bool keeps_state() const override { return false; }
    std::optional<long> held_engine() override { return std::nullopt; }

  private:
    std::vector<std::string> options_;
    std::filesystem::path scratch_;
    std::optional<std::filesystem::path> cwd_;
};

enum class Through { this_process, nivro_invoke };

void PrintTo(Through through, std::ostream* os) {
    *os << (through == Through::this_process ? "this process" : "nivro-invoke");
}

class ConnectTest : public ::testing::TestWithParam<Through> {
  protected:
    // Engines a finished nivro-invoke leaves behind are ours to reap; first member, so
    // it outlives the folder whose end kills them.
    test::AdoptOrphans adopt;
    test::TempDir dir;
    test::TestPki pki = test::make_test_pki(dir.path() / "pki");
    EngineFolder folder;
    FakeService service{pki};
    std::unique_ptr<Driver> driver;

    void SetUp() override { driver = make_driver(GetParam(), folder.dir()); }

    std::unique_ptr<Driver> make_driver(Through through, const std::filesystem::path& program_dir,
                                        std::optional<std::filesystem::path> cwd = std::nullopt) {
        // Both branches name the same service, program folder, engine image and data folder, once
        // as CoreConfig fields and once as options, so one set of expectations fits both drivers.
        if (through == Through::this_process) {
            CoreConfig config;
            config.service = service.endpoint();
            config.program_dir = program_dir;
            config.engine_image = folder.image();
            config.data_base = dir.path() / "data";
            return std::make_unique<InProcessDriver>(std::move(config), std::move(cwd));
        }
        return std::make_unique<InvokeDriver>(
            std::vector<std::string>{"--service", service.base_url(), "--ca", pki.ca_pem.string(),
                                     "--program-dir", program_dir.string(), "--engine",
                                     folder.image(), "--data-dir", (dir.path() / "data").string(),
                                     "--timeout-ms", "5000"},
            dir.path(), std::move(cwd));
    }

    bool in_process() const { return GetParam() == Through::this_process; }

    // The full reply of a successful connect. The two zeros are what a connect gives when the
    // report brings no figures.
    static json connected(const std::string& route, json ping = 0, json was = 0) {
        return json{{"ok", true}, {"tunnel", true}, {"route", route}, {"ping", ping}, {"was", was}};
    }

    // The written file as compact text, once its engine API member, which must be exactly a
    // loopback controller and a 64-hex secret, is taken out.
    std::string written_without_api() const {
        json written = json::parse(test::read_file(folder.config_file()), nullptr, false);
        if (!written.is_object() || !written.contains("experimental")) {
            ADD_FAILURE() << "no engine API in " << written.dump();
            return written.dump();
        }
        const json api = written["experimental"];
        EXPECT_EQ(api.size(), 1u) << api.dump();
        EXPECT_EQ(api["clash_api"].size(), 2u) << api.dump();
        EXPECT_EQ(api["clash_api"]["external_controller"].get<std::string>().rfind("127.0.0.1:", 0), 0u);
        const std::string secret = api["clash_api"]["secret"];
        EXPECT_EQ(secret.size(), 64u);
        EXPECT_EQ(secret.find_first_not_of("0123456789abcdef"), std::string::npos);
        written.erase("experimental");
        return written.dump();
    }

    // The one engine left running after a connect, held by `holder` when it keeps state
    // here; its record line.
    json only_engine(std::size_t records_expected, Driver* holder = nullptr) {
        // records_expected counts the starts since the test began, ended engines included, so the
        // second connect of a test passes 2 while one engine runs.
        if (!holder) holder = driver.get();
        auto lines = folder.wait_records(records_expected);
        EXPECT_EQ(lines.size(), records_expected);
        auto running = folder.running_engines();
        EXPECT_EQ(running.size(), 1u);
        if (lines.size() != records_expected || running.size() != 1) return nullptr;
        EXPECT_EQ(lines.back()["pid"], running[0]);
        if (holder->keeps_state()) {
            EXPECT_EQ(holder->held_engine(), running[0]);
        }
        return lines.back();
    }

    void expect_no_engine() {
        for (const auto& line : folder.records()) {
            // Goes through each start on record, not just the latest, so a replaced engine that
            // survived is found too.
            EXPECT_TRUE(test::wait_until_gone(line["pid"].get<long>())) << line;
        }
        if (in_process()) {
            EXPECT_EQ(driver->held_engine(), std::nullopt);
            expect_own_engines_reaped();
        }
    }

    // Engines this process started itself were waited for. (Orphans of an ended
    // nivro-invoke are adopted by this process only so the fixture can reap them.)
    void expect_own_engines_reaped() {
        auto zombies = test::zombie_children();
        for (const auto& line : folder.records()) {
            // Skips engines whose parent was another process, such as nivro-invoke; for the rest,
            // a pid among the zombies means that it ended but nobody waited for it.
            if (line["ppid"] != ::getpid()) continue;
            long pid = line["pid"].get<long>();
            EXPECT_EQ(std::count(zombies.begin(), zombies.end(), pid), 0)
                << "unreaped engine " << pid;
        }
    }
};

TEST_P(ConnectTest, ConnectFetchesWritesStartsAndReports) {
    struct Case {
        const char* name;
        json args;
        std::string target;
        std::string route;
    };
    const std::vector<Case> cases = {
        {"no arguments", json::object(), "/api/nivro/config?route=SE", "SE"},
        {"nulls", json{{"route", nullptr}, {"system", nullptr}, {"procs", nullptr}},
         "/api/nivro/config?route=SE", "SE"},
        {"system with procs",
         json{{"route", "DE"}, {"system", true}, {"procs", json::array({"cs2.exe"})}},
         "/api/nivro/config?route=DE&system=1", "DE"},
        {"procs",
         json{{"procs", json::array({"cs2.exe", "League of Legends.exe", "a&route=XX.exe"})}},
         "/api/nivro/config?route=SE&procs=cs2.exe,League%20of%20Legends.exe,a%26route%3DXX.exe",
         "SE"},
        {"empty procs", json{{"route", "NL"}, {"procs", json::array()}},
         "/api/nivro/config?route=NL", "NL"},
        {"empty route", json{{"route", ""}}, "/api/nivro/config?route=", ""},
        // The network's modes: in the query exactly when on.
        {"both modes on",
         json{{"route", "DE"},
              {"procs", json::array({"cs2.exe"})},
              {"racing", true},
              {"bonding", true}},
         "/api/nivro/config?route=DE&procs=cs2.exe&racing=1&bonding=1", "DE"},
        {"racing only", json{{"system", true}, {"racing", true}, {"bonding", false}},
         "/api/nivro/config?route=SE&system=1&racing=1", "SE"},
        {"bonding only", json{{"racing", false}, {"bonding", true}},
         "/api/nivro/config?route=SE&bonding=1", "SE"},
        {"modes off", json{{"route", "NL"}, {"racing", false}, {"bonding", false}},
         "/api/nivro/config?route=NL", "NL"},
    };
    std::size_t started = 0;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto& c = cases[i];
        SCOPED_TRACE(c.name);
        const std::string config = "{ \"route\": " + json(c.route).dump() +
                                   ", \"outbounds\": [{\"tag\": " + std::to_string(i) +
                                   "}], \"dns\": {} }";
        service.answer_config(http_answer(200, config));
        auto before = service.requests().size();

        EXPECT_EQ(driver->call("connect", c.args), connected(c.route));

        auto seen = service.requests();
        ASSERT_EQ(seen.size(), before + 2);
        EXPECT_EQ(seen[before].method, "GET");
        EXPECT_EQ(seen[before].target, c.target);
        const auto& report = seen[before + 1];
        EXPECT_EQ(report.method, "POST");
        EXPECT_EQ(report.target, "/api/nivro/connect");
        EXPECT_EQ(report.headers.at("content-type"), "application/json");
        EXPECT_EQ(report.body, json({{"route", c.route}}).dump());

        EXPECT_EQ(written_without_api(), json::parse(config).dump());
        EXPECT_EQ(test::file_mode(folder.config_file()), 0600u);
        json engine = only_engine(++started);
        EXPECT_EQ(engine["argv"], json::array({folder.engine().string(), "run", "-c",
                                               folder.config_file().string()}));
        EXPECT_EQ(engine["cwd"], folder.dir().string());
    }
    EXPECT_EQ(driver->call("disconnect"), json({{"ok", true}}));
    expect_no_engine();
}

TEST_P(ConnectTest, TheReportSuppliesTheFigures) {
    struct Case {
        const char* name;
        std::string raw_report;
        json result;
    };
    // A 200 answer with an object replaces route, ping and was by whatever it holds, even null or
    // a text, and other keys such as x are dropped. An absent, failed, unreadable, non-object or
    // ok false answer leaves the asked route and zeros, and the connect still succeeds.
    const std::vector<Case> cases = {
        {"ping and was", http_answer(200, R"({"ping":31,"was":94})"), connected("SE", 31, 94)},
        {"route named by the service",
         http_answer(200, R"({"route":"DE","ping":31,"was":94,"x":1})"), connected("DE", 31, 94)},
        {"copied whole", http_answer(200, R"({"route":null,"ping":"fast","was":[1.5]})"),
         json{{"ok", true},
              {"tunnel", true},
              {"route", nullptr},
              {"ping", "fast"},
              {"was", json::array({1.5})}}},
        {"no answer", "", connected("SE")},
        {"HTTP error", http_answer(500, R"({"ping":31})"), connected("SE")},
        {"not JSON", http_answer(200, "pong", "text/plain"), connected("SE")},
        {"an array", http_answer(200, R"([{"ping":31}])"), connected("SE")},
        {"ok false", http_answer(200, R"({"ok":false,"error":"x"})"), connected("SE")},
    };
    std::size_t started = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        service.answer_report(c.raw_report);
        EXPECT_EQ(driver->call("connect", json{{"route", "SE"}}), c.result);
        only_engine(++started);  // the new engine runs whatever the report gave
    }
}

TEST_P(ConnectTest, RefusedConfigurationLeavesTheRunningEngineAlone) {
    service.answer_config(http_answer(200, R"({"outbounds":[1]})"));
    ASSERT_EQ(driver->call("connect"), connected("SE"));
    json old = only_engine(1);
    const std::string old_file = test::read_file(folder.config_file());

    struct Case {
        const char* name;
        std::string raw_config;
        json result;
    };
    // offline is true just when no answer came at all. status carries an HTTP error code, or the
    // number in the service's own refusal: the last row arrives as HTTP 200 and still yields 429,
    // with its error text in place of config_failed.
    const std::vector<Case> cases = {
        {"no answer", "",
         json{{"ok", false}, {"offline", true}, {"status", nullptr}, {"error", "config_failed"}}},
        {"503", http_answer(503, R"({"outbounds":[]})"),
         json{{"ok", false}, {"offline", false}, {"status", 503}, {"error", "config_failed"}}},
        {"not JSON", http_answer(200, "<html>", "text/html"),
         json{{"ok", false}, {"offline", false}, {"status", nullptr}, {"error", "config_failed"}}},
        {"an array", http_answer(200, R"([{"outbounds":[]}])"),
         json{{"ok", false}, {"offline", false}, {"status", nullptr}, {"error", "config_failed"}}},
        {"the service's own refusal", http_answer(200, R"({"error":"route_full","status":429})"),
         json{{"ok", false}, {"offline", false}, {"status", 429}, {"error", "route_full"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        service.answer_config(c.raw_config);
        EXPECT_EQ(driver->call("connect", json{{"route", "DE"}}), c.result);
        // Equal records, pid included, show that the old engine was neither stopped nor replaced.
        EXPECT_EQ(only_engine(1), old);
        EXPECT_EQ(test::read_file(folder.config_file()), old_file);
    }
    EXPECT_EQ(service.reports().size(), 1u);
}

TEST_P(ConnectTest, UnwritableFileLeavesTheRunningEngineAlone) {
    ASSERT_EQ(driver->call("connect"), connected("SE"));
    json old = only_engine(1);
    std::filesystem::remove(folder.config_file());
    // A directory in the file's place makes the write fail for any user, while a permission change
    // would not hold back root.
    std::filesystem::create_directory(folder.config_file());

    EXPECT_EQ(driver->call("connect", json{{"route", "DE"}}),
              json({{"ok", false}, {"error", "config_write_failed"}}));
    EXPECT_EQ(only_engine(1), old);
    EXPECT_EQ(service.reports().size(), 1u);
}

TEST_P(ConnectTest, FailedStartLeavesNoEngineAndSendsNoReport) {
    ASSERT_EQ(driver->call("connect"), connected("SE"));
    only_engine(1);
    // There but not runnable: the version check cannot read it and leaves the start to fail.
    std::filesystem::permissions(
        folder.engine(), std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

    const json failed = {{"ok", false},
                         {"error", "tunnel_start_failed: Permission denied (os error 13)"}};
    EXPECT_EQ(driver->call("connect", json{{"route", "DE"}}), failed);
    expect_no_engine();
    EXPECT_EQ(driver->call("connect"), failed);
    expect_no_engine();
    EXPECT_EQ(service.reports().size(), 1u);
    EXPECT_EQ(folder.records().size(), 1u);
}

TEST_P(ConnectTest, AMissingEngineIsToldInsteadOfTheSystemsErrorAndLeavesTheTunnelUp) {
    ASSERT_EQ(driver->call("connect"), connected("SE"));
    json old = only_engine(1);
    const std::string old_file = test::read_file(folder.config_file());
    std::filesystem::remove(folder.engine());  // the running engine keeps its image

    EXPECT_EQ(driver->call("connect", json{{"route", "DE"}}),
              json({{"ok", false}, {"error", "engine_missing"}}));
    EXPECT_EQ(only_engine(1), old);
    EXPECT_EQ(test::read_file(folder.config_file()), old_file);
    EXPECT_EQ(service.reports().size(), 1u);
}

TEST_P(ConnectTest, SecondConnectReplacesTheEngineAndRewritesTheFile) {
    service.answer_config(
        http_answer(200, R"({"outbounds":["first"],"padding":")" + std::string(500, 'p') + "\"}"));
    ASSERT_EQ(driver->call("connect"), connected("SE"));
    json first = only_engine(1);

    service.answer_config(http_answer(200, R"({"outbounds":["second"]})"));
    service.answer_report(http_answer(200, R"({"ping":12})"));
    ASSERT_EQ(driver->call("connect", json{{"route", "DE"}}), connected("DE", 12));
    json second = only_engine(2);
    EXPECT_NE(first["pid"], second["pid"]);
    EXPECT_FALSE(test::process_running(first["pid"].get<long>()));
    EXPECT_EQ(written_without_api(), R"({"outbounds":["second"]})");

    auto reports = service.reports();
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_EQ(reports[0].body, R"({"route":"SE"})");
    EXPECT_EQ(reports[1].body, R"({"route":"DE"})");
    if (in_process()) {
        expect_own_engines_reaped();
    }
}

TEST_P(ConnectTest, DisconnectAlwaysSucceedsAndTellsTheServiceNothing) {
    const json ok = {{"ok", true}};
    EXPECT_EQ(driver->call("disconnect"), ok);
    ASSERT_EQ(driver->call("connect"), connected("SE"));
    only_engine(1);
    EXPECT_EQ(driver->call("disconnect"), ok);
    expect_no_engine();
    EXPECT_EQ(driver->call("disconnect"), ok);
    expect_no_engine();
    // One GET and one POST from the single connect; the three disconnects add nothing.
    EXPECT_EQ(service.requests().size(), 2u);
    EXPECT_TRUE(std::filesystem::exists(folder.config_file()));  // kept after disconnect
}

TEST_P(ConnectTest, EngineThatEndsAtOnceFailsTheConnectAndLeavesNothing) {
    struct Case {
        const char* name;
        const char* say;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"its last line", "FATAL[0000] decode config at nivro-tunnel.json: unknown field",
         "tunnel_exited: FATAL[0000] decode config at nivro-tunnel.json: unknown field"},
        {"silent: its exit status", nullptr, "tunnel_exited: exit status 1"},
    };
    std::size_t started = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Set for this process and inherited by the programs it starts, so the engines of both
        // drivers see it. Both variables end with each pass, which lets the connect after the loop
        // start a normal engine.
        ScopedEnv exit_at_once("NIVRO_STANDIN_EXIT", "1");
        ScopedEnv say("NIVRO_STANDIN_SAY_ERR", c.say);
        EXPECT_EQ(driver->call("connect"), json({{"ok", false}, {"error", c.error}}));
        EXPECT_EQ(folder.wait_records(++started).size(), started);
        expect_no_engine();
    }
    // The report was sent before the end was known; the next connect starts afresh.
    EXPECT_EQ(driver->call("connect"), connected("SE"));
    only_engine(++started);
}

TEST_P(ConnectTest, EngineLeftByAnEarlierProcessIsKilledByTheNextStop) {
    // A separate nivro-invoke in both variants of the test, so the engine it leaves is unknown to
    // the slot of the driver under test.
    auto earlier = make_driver(Through::nivro_invoke, folder.dir());

    ASSERT_EQ(earlier->call("connect"), connected("SE"));
    json orphan = only_engine(1, earlier.get());
    ASSERT_EQ(driver->call("connect", json{{"route", "DE"}}), connected("DE"));
    json replacement = only_engine(2);
    EXPECT_FALSE(test::process_running(orphan["pid"].get<long>()));

    ASSERT_EQ(earlier->call("connect"), connected("SE"));  // kills ours by name, as a stop does
    only_engine(3, earlier.get());
    EXPECT_FALSE(test::process_running(replacement["pid"].get<long>()));
    // The running engine was started by the other process, and the one this driver started is
    // already dead; disconnect must end the first and, in this process, leave the second reaped.
    EXPECT_EQ(driver->call("disconnect"), json({{"ok", true}}));
    expect_no_engine();
}

TEST_P(ConnectTest, RelativeProgramFolderStartsTheEngineOnAFullPath) {
    // For an engine folder /tmp/x/eng the program folder is just eng and the working directory
    // /tmp/x. The expected argv and cwd below are still the full paths.
    auto relative = make_driver(GetParam(), folder.dir().filename(), folder.dir().parent_path());
    ASSERT_EQ(relative->call("connect"), connected("SE"));
    json engine = only_engine(1, relative.get());
    EXPECT_EQ(engine["argv"],
              json::array({folder.engine().string(), "run", "-c", folder.config_file().string()}));
    EXPECT_EQ(engine["cwd"], folder.dir().string());
    EXPECT_EQ(relative->call("disconnect"), json({{"ok", true}}));
}

INSTANTIATE_TEST_SUITE_P(Through, ConnectTest,
                         ::testing::Values(Through::this_process, Through::nivro_invoke),
                         [](const auto& info) {
                             // GoogleTest allows letters, digits and underscores in these names,
                             // so the PrintTo texts, with a space and a hyphen, cannot serve here.
                             return info.param == Through::this_process ? "ThisProcess"
                                                                        : "NivroInvoke";
                         });

}  // namespace
}  // namespace nivro
