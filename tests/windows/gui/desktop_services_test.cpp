// What the page's settings make NIVRO.exe do on the desktop, against the stand-in runtime:
// the kill-switch's block when the engine ends by itself, the watch for games that start
// while the window is hidden, and notifications as the tray icon's balloon.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <sstream>

#include "build_config.h"
#include "core/kill_switch.h"
#include "gui/webview2_host_fixture.h"
#include "host/tun_config.h"
#include "shell/win32/tray_icon_win32.h"
#include "support/wintest.h"

namespace nivro::wintest {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

std::vector<json> json_lines(const fs::path& file) {
    std::vector<json> lines;
    std::istringstream in(read_file(file));
    for (std::string line; std::getline(in, line);) {
        json value = json::parse(line, nullptr, false);
        if (!value.is_discarded()) lines.push_back(std::move(value));
    }
    return lines;
}

bool running(DWORD pid) {
    auto process = platform::own_handle(OpenProcess(SYNCHRONIZE, FALSE, pid));
    return process && WaitForSingleObject(process.get(), 0) == WAIT_TIMEOUT;
}

// A harmless program (the stand-in engine) run under an image name of the test's choosing,
// from a folder of its own; ended with the test.
class Game {
  public:
    Game(const fs::path& folder, const std::wstring& image) {
        const fs::path exe = folder / image;
        if (!fs::exists(exe)) fs::copy_file(helper(L"nivro-wintest-engine.exe"), exe);
        std::wstring line = L"\"" + exe.wstring() + L"\"";
        STARTUPINFOW si{};
        si.cb = sizeof(si);
        PROCESS_INFORMATION pi{};
        if (CreateProcessW(exe.c_str(), line.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW,
                           nullptr, folder.c_str(), &si, &pi)) {
            process_ = platform::own_handle(pi.hProcess);
            platform::own_handle(pi.hThread);
        }
    }
    ~Game() { end(); }
    Game(const Game&) = delete;
    Game& operator=(const Game&) = delete;
    bool started() const { return static_cast<bool>(process_); }
    void end() {
        if (!process_) return;
        TerminateProcess(process_.get(), 1);
        WaitForSingleObject(process_.get(), INFINITE);
        process_.reset();
    }

  private:
    platform::UniqueHandle process_;
};

// An engine that ends by itself: with the kill-switch on, a blocking engine follows at once
// on the last configuration's inbounds with nothing that reaches the network, and a
// disconnect ends it; without it, the tunnel is only lost; a block that ends too is told.
TEST_F(WebView2Host, AnEngineThatEndsByItselfIsFollowedByABlockOnlyWithTheKillSwitch) {
    NIVRO_REQUIRE_HOST(host);
    env.set(L"NIVRO_TEST_SERVICE_URL", platform::widen(host.base(test_tag()) + "/tun"));
    fs::copy_file(helper(L"nivro-wintest-engine.exe"), data.path() / engine_image);
    const std::string reason = "FATAL[0002] start inbound/tun[tun-in]: Access is denied.";
    env.set(L"NIVRO_STANDIN_EXIT", L"1");
    env.set(L"NIVRO_STANDIN_EXIT_AFTER_MS", L"2000");
    env.set(L"NIVRO_STANDIN_SAY_ERR", platform::widen(reason));
    const json lost = {{"reason", reason}};
    const json blocked = {{"reason", reason}, {"blocked", true}};
    const json failed = {{"reason", reason}, {"killswitch_failed", reason}};
    struct Case {
        const char* name;
        bool killswitch;
        bool block_stays_up;  // the stand-in ends only on the service's configuration
        std::vector<json> told;
        size_t engines;
    };
    const Case cases[] = {
        {"kill-switch off", false, true, {lost}, 1},
        {"the block holds", true, true, {blocked}, 2},
        {"the block ends too", true, false, {blocked, failed}, 2},
    };
    const json last = json::parse(wintest_tun_config);
    for (size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.name);
        const fs::path engines = data.path() / ("engines-" + std::to_string(i) + ".jsonl");
        env.set(L"NIVRO_STANDIN_RECORD", engines.wstring());
        env.set(L"NIVRO_STANDIN_EXIT_IF_CONFIG",
                c.block_stays_up ? std::optional<std::wstring>(L"\"server\"") : std::nullopt);
        const size_t to_disconnect = pauses.size();
        const std::string pause = pause_point("disconnect-" + std::to_string(i));
        const json connect = {{"id", 1},
                              {"cmd", "connect"},
                              {"args", {{"route", "DE"}, {"killswitch", c.killswitch}}}};
        start({{"steps",
                {{{"message", connect.dump()}},
                 {{"wait", pause}},
                 {{"message", R"({"id":2,"cmd":"disconnect","args":{}})"}}}}});
        auto answer = wait_answer(1);
        ASSERT_TRUE(answer);
        ASSERT_EQ((*answer)["ok"], true) << answer->dump();
        ASSERT_TRUE(eventually([&] { return told("tunnel_ended").size() >= c.told.size(); }))
            << "the page heard " << json(told("tunnel_ended")).dump();
        ASSERT_TRUE(eventually([&] { return json_lines(engines).size() >= c.engines; }));
        const auto runs = json_lines(engines);

        if (c.engines == 2) {
            // The second engine runs on the block written over the service's configuration.
            ASSERT_EQ(runs[1]["crt_argv"].size(), 4u) << runs[1].dump();
            EXPECT_EQ(runs[1]["crt_argv"][1], "run");
            EXPECT_EQ(runs[1]["crt_argv"][2], "-c");
            const fs::path config = data.path() / "nivro-tunnel.json";
            EXPECT_TRUE(
                fs::equivalent(platform::widen(runs[1]["crt_argv"][3].get<std::string>()), config));
            const json block = json::parse(read_file(config), nullptr, false);
            EXPECT_EQ(block, blocking_tunnel_config(last));
            EXPECT_EQ(block["inbounds"], last["inbounds"]);
            for (const char* gone : {"outbounds", "endpoints", "dns"}) {
                EXPECT_FALSE(block.contains(gone)) << gone;
            }
            EXPECT_EQ(block["route"],
                      json::parse(R"({"rules":[{"action":"reject","method":"drop"}]})"));
        }
        if (c.killswitch && c.block_stays_up) {
            EXPECT_TRUE(running(runs[1]["pid"].get<DWORD>())) << "the block is not up";
        }

        go_on(to_disconnect);
        answer = wait_answer(2);
        ASSERT_TRUE(answer);
        EXPECT_EQ((*answer)["ok"], true) << answer->dump();
        for (const auto& run : runs) {
            EXPECT_TRUE(wait_gone(run["pid"].get<DWORD>(), 20s))
                << "an engine outlived the disconnect";
        }
        quit_from_the_tray();
        EXPECT_EQ(json_lines(engines).size(), c.engines);
        EXPECT_EQ(told("tunnel_ended"), c.told);
        const auto heard = page_events("tunnel_ended");
        ASSERT_FALSE(heard.empty());
        EXPECT_GT(heard.front().first, answer_line(1)) << "told before the connect's answer";
        expect_clean_record();
    }
}

// A game of the watched names that starts wakes the page once, with the window hidden;
// one that runs on is not told again, nor one that started while the watch was off.
TEST_F(WebView2Host, AGameThatStartsIsToldOnceWhileTheWindowIsHidden) {
    const fs::path scans = data.path() / "scans.jsonl";
    env.set(L"NIVRO_TEST_GAME_SCANS", scans.wstring());
    TempFolder games(L"games");
    env.set(L"NIVRO_STANDIN_RECORD", (games.path() / L"runs.jsonl").wstring());
    const std::wstring suffix = std::to_wstring(GetCurrentProcessId());
    const std::string first = platform::narrow(L"Boost Game " + suffix + L".exe");
    const std::string second = platform::narrow(L"игра-" + suffix + L".exe");
    const std::string third = platform::narrow(L"third-" + suffix + L".exe");
    const auto watch = [](int id, std::vector<std::string> procs, bool on) {
        return json{{"id", id}, {"op", "watch_games"}, {"args", {{"procs", procs}, {"on", on}}}}
            .dump();
    };
    const size_t to_stop = pauses.size();
    const std::string stop = pause_point("stop");
    const std::string again = pause_point("again");
    start({{"steps",
            {{{"message", watch(1, {first, second}, true)}},
             {{"message", R"({"id":2,"op":"hide"})"}},
             {{"wait", stop}},
             {{"message", watch(3, {first, second}, false)}},
             {{"wait", again}},
             {{"message", watch(4, {first, third}, true)}}}}});
    for (int id : {1, 2}) {
        auto answer = wait_answer(id);
        ASSERT_TRUE(answer);
        EXPECT_EQ(*answer, json({{"id", id}, {"ok", true}, {"value", nullptr}}));
    }
    HWND window = main_window();
    ASSERT_TRUE(window);
    ASSERT_TRUE(eventually([&] { return !IsWindowVisible(window); }));
    // Scans of `images` from line `from` of the record on, and those that saw `image` run.
    const auto scans_of = [&](const std::vector<std::string>& images, size_t from = 0,
                              const std::string& image = {}) {
        size_t n = 0;
        const auto lines = json_lines(scans);
        for (size_t i = from; i < lines.size(); ++i) {
            if (lines[i]["images"] != json(images)) continue;
            if (!image.empty() &&
                !(lines[i]["running"].is_array() &&
                  std::find(lines[i]["running"].begin(), lines[i]["running"].end(), json(image)) !=
                      lines[i]["running"].end()))
                continue;
            ++n;
        }
        return n;
    };
    const auto starts = [&](const std::string& image) {
        size_t n = 0;
        for (const auto& data : told("game_started")) n += data == json({{"proc", image}});
        return n;
    };
    // The watch has looked once: what starts from now on is a start.
    ASSERT_TRUE(eventually([&] { return scans_of({first, second}) >= 1; }));

    Game game(games.path(), platform::widen(first));
    ASSERT_TRUE(game.started());
    EXPECT_TRUE(eventually([&] { return starts(first) >= 1; }, 4s)) << "not told within 4 s";
    // Two more scans that saw it run, and another game told: the first is not told again.
    ASSERT_TRUE(eventually([&] { return scans_of({first, second}, 0, first) >= 3; }));
    Game other(games.path(), platform::widen(second));
    ASSERT_TRUE(eventually([&] { return starts(second) == 1; }));
    EXPECT_EQ(starts(first), 1u);
    EXPECT_FALSE(IsWindowVisible(window));

    // Off: a game that starts meanwhile is not told, nor when the watch comes back on while
    // it runs.
    go_on(to_stop);
    ASSERT_TRUE(wait_answer(3));
    const size_t stopped_at = json_lines(scans).size();
    game.end();
    other.end();
    Game restarted(games.path(), platform::widen(first));
    ASSERT_TRUE(restarted.started());
    go_on(to_stop + 1);
    ASSERT_TRUE(wait_answer(4));
    ASSERT_TRUE(eventually([&] { return scans_of({first, third}, stopped_at, first) >= 1; }));
    Game late(games.path(), platform::widen(third));
    ASSERT_TRUE(eventually([&] { return starts(third) == 1; }));
    EXPECT_EQ(starts(first), 1u);
    EXPECT_EQ(starts(second), 1u);
    // At most the scan that was under way as the watch went off.
    EXPECT_LE(scans_of({first, second}, stopped_at), 1u);
    EXPECT_EQ(told("game_started").size(), 3u) << json(told("game_started")).dump();
    EXPECT_FALSE(IsWindowVisible(window));
    expect_clean_record();
}

// The page turns a game start into a connect. With the window hidden in the tray the page
// must hear the start at once: a suspended page holds what it is sent until it is shown.
TEST_F(WebView2Host, AGameThatStartsWithTheWindowHiddenConnectsAtOnce) {
    NIVRO_REQUIRE_HOST(host);
    const std::string tag = test_tag();
    env.set(L"NIVRO_TEST_SERVICE_URL", platform::widen(host.base(tag)));
    fs::copy_file(helper(L"nivro-wintest-engine.exe"), data.path() / engine_image);
    const fs::path scans = data.path() / "scans.jsonl";
    env.set(L"NIVRO_TEST_GAME_SCANS", scans.wstring());
    TempFolder games(L"games");
    const std::wstring image = L"hidden-game-" + std::to_wstring(GetCurrentProcessId()) + L".exe";
    const json watch = {{"id", 1},
                        {"op", "watch_games"},
                        {"args", {{"procs", {platform::narrow(image)}}, {"on", true}}}};
    start({{"steps",
            {{{"message", watch.dump()}},
             {{"message", R"({"id":2,"op":"hide"})"}},
             {{"await_event", "game_started"}},
             {{"message", R"({"id":3,"cmd":"connect","args":{"route":"DE"}})"}}}}});
    ASSERT_TRUE(wait_answer(1));
    HWND window = main_window();
    ASSERT_TRUE(window);
    ASSERT_TRUE(eventually([&] { return !IsWindowVisible(window); }));
    ASSERT_TRUE(eventually([&] { return !json_lines(scans).empty(); })) << "the watch never looked";

    Game game(games.path(), image);
    ASSERT_TRUE(game.started());
    auto answer = wait_answer(3);
    ASSERT_TRUE(answer) << "the page never heard of the game: " << json(events("post_held")).dump();
    EXPECT_EQ((*answer)["ok"], true) << answer->dump();
    bool connected = false;
    for (const auto& request : host.requests(tag)) {
        connected |= request.value("method", "") == "POST" &&
                     request.value("target", "") == "/api/nivro/" + tag + "/connect";
    }
    EXPECT_TRUE(connected) << "the service never heard the connect";
    EXPECT_FALSE(IsWindowVisible(window));
    EXPECT_TRUE(events("post_held").empty());
    quit_from_the_tray();
    expect_clean_record();
}

// Without an icon in the notification area (the taskbar refuses it, the retries have not won
// yet) the page is told there is no tray and no notifications, and closing the window ends
// NIVRO, as on Linux, instead of hiding it where nobody can reach it. Once the icon is there
// the page is told so, and closing hides again.
TEST_F(WebView2Host, WithoutATrayIconClosingQuitsAndThePageIsToldNotificationsCannotShow) {
    const json no_tray = {{"shown", false}};
    const json tray = {{"shown", true}};
    const json none = {{"available", false}};
    const json some = {{"available", true}};
    struct Case {
        const char* name;
        const wchar_t* refusals;  // how many times the taskbar refuses the icon; -1: always
        std::vector<json> tray_told;
        std::vector<json> notifications_told;
        bool close_quits;
        bool start_minimized = false;  // the window shows all the same without an icon
    };
    const Case cases[] = {
        {"the icon is refused", L"-1", {no_tray}, {none}, true},
        {"the icon comes on its second try", L"1", {no_tray, tray}, {none, some}, false},
        {"the icon is there", L"0", {tray}, {some}, false},
        {"started in the tray, the icon refused", L"-1", {no_tray}, {none}, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        env.set(L"NIVRO_TEST_TRAY_REFUSALS", c.refusals);
        if (c.start_minimized) {
            fs::create_directories(roaming() / build::app_id);
            std::ofstream(roaming() / build::app_id / "start_minimized") << "1";
        }
        start({{"steps", json::array()}});
        ASSERT_TRUE(wait_event("steps_done"));
        HWND window = main_window();
        ASSERT_TRUE(window);
        EXPECT_TRUE(eventually([&] {
            return told("tray") == c.tray_told && told("notifications") == c.notifications_told;
        })) << json(told("tray")).dump() << json(told("notifications")).dump();
        ASSERT_TRUE(eventually([&] { return IsWindowVisible(window) != FALSE; }));
        PostMessageW(window, WM_CLOSE, 0, 0);
        if (c.close_quits) {
            ASSERT_EQ(WaitForSingleObject(process.get(), 20000), WAIT_OBJECT_0)
                << "closed to nowhere: the window is gone and NIVRO runs on";
            DWORD code = 99;
            GetExitCodeProcess(process.get(), &code);
            EXPECT_EQ(code, 0u);
            process.reset();
        } else {
            EXPECT_TRUE(eventually([&] { return !IsWindowVisible(window); }));
            EXPECT_EQ(WaitForSingleObject(process.get(), 0), static_cast<DWORD>(WAIT_TIMEOUT));
            ASSERT_NO_FATAL_FAILURE(quit_from_the_tray());
        }
        expect_clean_record();
    }
}

// A notification is the tray icon's balloon with the page's texts, cut to what its fields
// hold; a text over 200 characters is refused and nothing is shown, nor when there is no
// text at all.
TEST_F(WebView2Host, ANotificationIsTheTraysBalloonWithItsTextsCutToFit) {
    const fs::path balloons = data.path() / "balloons.jsonl";
    env.set(L"NIVRO_TEST_BALLOON_RECORD", balloons.wstring());
    const auto letters = [](const char* letter, int n) {
        std::string out;
        for (int i = 0; i < n; ++i) out += letter;
        return out;
    };
    struct Case {
        const char* name;
        std::string title;
        std::string body;
        bool accepted;
        std::optional<std::pair<std::string, std::string>> shown;  // title and body
    };
    using Shown = std::pair<std::string, std::string>;
    const std::string joystick = "\xF0\x9F\x8E\xAE";
    const std::string ellipsis = "\xE2\x80\xA6";
    const std::string pairs = letters(joystick.c_str(), 199);
    const Case cases[] = {
        {"connected", "NIVRO: подключено", "Германия, 24 мс", true,
         Shown{"NIVRO: подключено", "Германия, 24 мс"}},
        {"a 200-character title", letters("ж", 200), "тело", true,
         Shown{letters("ж", 62) + ellipsis, "тело"}},
        {"a pair of units at the cut", letters("ж", 61) + joystick + "abc", "тело", true,
         Shown{letters("ж", 61) + ellipsis, "тело"}},
        {"a body beyond its field", "NIVRO", std::string("a").append(pairs), true,
         Shown{"NIVRO", std::string("a").append(pairs, 0, 126 * joystick.size()).append(ellipsis)}},
        {"no body: the title is the body", "NIVRO: отключено", "", true,
         Shown{"", "NIVRO: отключено"}},
        {"nothing to show", "", "", true, std::nullopt},
        {"a 201-character title", letters("ж", 201), "тело", false, std::nullopt},
    };
    json steps = json::array();
    for (size_t i = 0; i < std::size(cases); ++i) {
        steps.push_back(
            {{"message", json{{"id", i + 1},
                              {"op", "notify"},
                              {"args", {{"title", cases[i].title}, {"body", cases[i].body}}}}
                             .dump()}});
    }
    start({{"steps", steps}});
    std::vector<json> expected;
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].name);
        auto answer = wait_answer(static_cast<int>(i + 1));
        ASSERT_TRUE(answer);
        EXPECT_EQ((*answer)["ok"], cases[i].accepted) << answer->dump();
        if (cases[i].shown) {
            expected.push_back({{"title", cases[i].shown->first},
                                {"body", cases[i].shown->second},
                                {"flags", NIIF_INFO}});
        }
    }
    // Balloons are shown at once, before the answer: all of them are recorded by now.
    EXPECT_EQ(json_lines(balloons), expected);
    expect_clean_record();
}

}  // namespace
}  // namespace nivro::wintest
