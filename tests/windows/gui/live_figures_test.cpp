// The connected tunnel's live figures in NIVRO.exe, read from the engine's web API (the
// stand-in engine's, whose switch file makes it stall or move bytes while it runs) and told
// to the page: a ping measured by a real HEAD request to the Service API's routes, the stall
// and its end, and the rates from the engine's byte totals.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <thread>

#include "gui/webview2_host_fixture.h"
#include "support/wintest.h"

namespace nivro::wintest {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Ends, with the test, every engine of the record that still runs: NIVRO.exe killed after a
// failure would leave its engine behind.
class EngineReaper {
  public:
    explicit EngineReaper(fs::path record) : record_(std::move(record)) {}
    ~EngineReaper() {
        std::istringstream in(read_file(record_));
        for (std::string line; std::getline(in, line);) {
            const json run = json::parse(line, nullptr, false);
            if (!run.is_object() || !run.contains("pid")) continue;
            auto process = platform::own_handle(
                OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, run["pid"].get<DWORD>()));
            if (process && WaitForSingleObject(process.get(), 0) == WAIT_TIMEOUT) {
                TerminateProcess(process.get(), 1);
                WaitForSingleObject(process.get(), 5000);
            }
        }
    }
    EngineReaper(const EngineReaper&) = delete;
    EngineReaper& operator=(const EngineReaper&) = delete;

  private:
    fs::path record_;
};

bool has_number(const json& figures, const char* name) {
    return figures.is_object() && figures.contains(name) && figures[name].is_number();
}

TEST_F(WebView2Host, TheEnginesApiGivesLiveFiguresAStallAndItsEndAndTrafficRates) {
    NIVRO_REQUIRE_HOST(host);
    const std::string tag = test_tag();
    env.set(L"NIVRO_TEST_SERVICE_URL", platform::widen(host.base(tag) + "/tun"));
    fs::copy_file(helper(L"nivro-wintest-engine.exe"), data.path() / engine_image);
    const fs::path engines = data.path() / L"engines.jsonl";
    env.set(L"NIVRO_STANDIN_RECORD", engines.wstring());
    EngineReaper reaper(engines);
    const fs::path api_switch = data.path() / L"api-switch";
    env.set(L"NIVRO_STANDIN_API_SWITCH", api_switch.wstring());
    const auto set_switch = [&](const std::string& words) {
        std::ofstream(api_switch, std::ios::binary | std::ios::trunc) << words;
    };

    const std::string to_disconnect = pause_point("disconnect");
    start({{"steps",
            {{{"message", R"({"id":1,"cmd":"connect","args":{"route":"DE"}})"}},
             {{"wait", to_disconnect}},
             {{"message", R"({"id":2,"cmd":"disconnect","args":{}})"}}}}});
    auto answer = wait_answer(1);
    ASSERT_TRUE(answer);
    ASSERT_EQ((*answer)["ok"], true) << answer->dump();
    HWND window = main_window();
    ASSERT_TRUE(window);
    ASSERT_TRUE(IsWindowVisible(window)) << "hidden, the window reads no traffic";

    // The figures of the engine from line `from` of the record on that satisfy `match`.
    const auto figures_after = [&](size_t from, auto match) {
        std::optional<json> found;
        eventually(
            [&] {
                for (auto& [line, message] : page_events("figures")) {
                    if (line >= from && match(message["data"])) {
                        found = message["data"];
                        return true;
                    }
                }
                return false;
            },
            30s);
        return found;
    };
    const auto stalled_told = [&] {
        std::vector<bool> out;
        for (const json& data : told("tunnel_stalled")) out.push_back(data.value("stalled", false));
        return out;
    };

    // A ping measured, and rates from two readings of the totals, which do not move.
    auto first = figures_after(0, [](const json& f) {
        return has_number(f, "ping") && has_number(f, "up") && has_number(f, "down");
    });
    ASSERT_TRUE(first) << "the page heard " << json(told("figures")).dump() << " and "
                       << json(told("tunnel_stalled")).dump();
    EXPECT_GT((*first)["ping"].get<double>(), 0);
    EXPECT_EQ((*first)["loss"], 0) << first->dump();
    EXPECT_EQ((*first)["up"], 0) << first->dump();
    EXPECT_EQ((*first)["down"], 0) << first->dump();
    EXPECT_TRUE(stalled_told().empty()) << "an answering engine was told stalled";
    // Each ping is the time of a real HEAD request to the Service API's routes.
    size_t heads = 0;
    for (const auto& request : host.requests(tag)) {
        heads += request.value("method", "") == "HEAD" &&
                 request.value("target", "") == "/api/nivro/" + tag + "/tun/routes";
    }
    EXPECT_GE(heads, (*first)["samples"].size()) << "fewer delay tests reached the service";

    // Silent, the engine is told stalled; answering again, no longer, and the figures go on.
    set_switch("silent");
    ASSERT_TRUE(eventually([&] { return stalled_told() == std::vector<bool>{true}; }, 30s))
        << json(told("tunnel_stalled")).dump();
    set_switch("");
    ASSERT_TRUE(eventually(
        [&] {
            return stalled_told() == std::vector<bool>{true, false};
        },
        30s))
        << json(told("tunnel_stalled")).dump();
    const size_t answering_again = page_events("tunnel_stalled").back().first;
    EXPECT_TRUE(figures_after(answering_again, [](const json& f) { return has_number(f, "ping"); }))
        << "no ping after the stall";

    // Bytes moved: the rates come from the totals' growth between two readings, each taken
    // when its answer came, so they sit within a few per cent of what the engine moves.
    set_switch("traffic 1200 34000");
    const size_t moving = record().size();
    const auto close_to = [](const json& f, const char* name, double rate) {
        return has_number(f, name) && f[name].get<double>() >= rate * 0.9 &&
               f[name].get<double>() <= rate * 1.1;
    };
    auto rates = figures_after(moving, [&](const json& f) {
        return close_to(f, "up", 1200) && close_to(f, "down", 34000);
    });
    EXPECT_TRUE(rates) << "the page heard " << json(told("figures")).dump();

    // The engine runs on, its API having answered throughout.
    const auto runs = read_file(engines);
    EXPECT_EQ(std::count(runs.begin(), runs.end(), '\n'), 1) << runs;
    EXPECT_TRUE(told("tunnel_ended").empty()) << json(told("tunnel_ended")).dump();
    go_on(0);
    answer = wait_answer(2);
    ASSERT_TRUE(answer);
    EXPECT_EQ((*answer)["ok"], true) << answer->dump();
    quit_from_the_tray();
    expect_clean_record();
}

// With the kill-switch on, an engine that answers runs on past the stall limit; one that
// stays silent longer than that is ended as a lost tunnel and the block follows.
TEST_F(WebView2Host, WithTheKillSwitchOnlyAnEngineSilentBeyondTheLimitIsEndedAndBlocked) {
    NIVRO_REQUIRE_HOST(host);
    env.set(L"NIVRO_TEST_SERVICE_URL", platform::widen(host.base(test_tag()) + "/tun"));
    fs::copy_file(helper(L"nivro-wintest-engine.exe"), data.path() / engine_image);
    const fs::path engines = data.path() / L"engines.jsonl";
    env.set(L"NIVRO_STANDIN_RECORD", engines.wstring());
    EngineReaper reaper(engines);
    const fs::path api_switch = data.path() / L"api-switch";
    env.set(L"NIVRO_STANDIN_API_SWITCH", api_switch.wstring());

    const std::string to_disconnect = pause_point("disconnect");
    start({{"steps",
            {{{"message", R"({"id":1,"cmd":"connect","args":{"route":"DE","killswitch":true}})"}},
             {{"wait", to_disconnect}},
             {{"message", R"({"id":2,"cmd":"disconnect","args":{}})"}}}}});
    auto answer = wait_answer(1);
    ASSERT_TRUE(answer);
    ASSERT_EQ((*answer)["ok"], true) << answer->dump();
    const auto connected = std::chrono::steady_clock::now();

    // Answering, it runs on past the limit: never stalled, never ended, always measured.
    std::this_thread::sleep_until(connected + 17s);
    EXPECT_TRUE(told("tunnel_stalled").empty()) << json(told("tunnel_stalled")).dump();
    EXPECT_TRUE(told("tunnel_ended").empty()) << json(told("tunnel_ended")).dump();
    size_t pings = 0;
    for (const json& figures : told("figures")) pings += has_number(figures, "ping");
    EXPECT_GE(pings, 2u) << json(told("figures")).dump();

    std::ofstream(api_switch, std::ios::binary) << "silent";
    const auto silent = std::chrono::steady_clock::now();
    ASSERT_TRUE(eventually([&] { return !told("tunnel_ended").empty(); }, 40s))
        << "a silent engine ran on: " << json(told("tunnel_stalled")).dump();
    const auto silent_for = std::chrono::steady_clock::now() - silent;
    EXPECT_GE(silent_for, 14500ms) << "ended before the stall limit";
    EXPECT_EQ(told("tunnel_ended"),
              std::vector<json>({{{"reason", "the engine stopped answering"}, {"blocked", true}}}));
    const auto stalled = told("tunnel_stalled");
    ASSERT_FALSE(stalled.empty());
    EXPECT_EQ(stalled.front(), json({{"stalled", true}}));

    // The block runs in its place until the disconnect.
    std::vector<json> runs;
    ASSERT_TRUE(eventually([&] {
        runs.clear();
        std::istringstream in(read_file(engines));
        for (std::string line; std::getline(in, line);) runs.push_back(json::parse(line));
        return runs.size() == 2;
    }));
    EXPECT_TRUE(wait_gone(runs[0]["pid"].get<DWORD>(), 10s)) << "the silent engine runs on";
    go_on(0);
    answer = wait_answer(2);
    ASSERT_TRUE(answer);
    EXPECT_EQ((*answer)["ok"], true) << answer->dump();
    EXPECT_TRUE(wait_gone(runs[1]["pid"].get<DWORD>(), 20s)) << "the block outlived the disconnect";
    quit_from_the_tray();
    expect_clean_record();
}

}  // namespace
}  // namespace nivro::wintest
