// NIVRO.exe's WebView2 host against a stand-in runtime of our own (webview2-standin/): the
// real program under Wine, the browser's side played from a script, and the record of
// every call the host made. Wine has no WebView2 runtime; this is where the host's COM
// wiring runs before it reaches a user's machine.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "build_config.h"
#include "gui/webview2_host_fixture.h"
#include "platform/handle_win32.h"
#include "shell/page_response.h"
#include "shell/win32/main_window_win32.h"
#include "shell/win32/tray_icon_win32.h"
#include "support/wintest.h"
#include "webview2-standin/sha256.h"

namespace nivro::wintest {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;


// Where the view belongs in the window now: all of it but the strip at the edges the
// window keeps for resizing (6 px at 96 dpi).
json view_bounds(HWND window) {
    RECT client{};
    GetClientRect(window, &client);
    const int strip = MulDiv(6, static_cast<int>(GetDpiForWindow(window)), 96);
    return {{"left", strip},
            {"top", strip},
            {"right", client.right - strip},
            {"bottom", client.bottom - strip}};
}

std::string file_bytes(const fs::path& path) {
    return read_file(path);
}

// "Name: value" lines joined by CR LF, as the runtime reads them; names in lower case.
// Nothing when a line is not of that form.
std::optional<std::map<std::string, std::string>> header_lines(const std::string& block) {
    std::map<std::string, std::string> out;
    size_t start = 0;
    while (start <= block.size()) {
        size_t end = block.find("\r\n", start);
        if (end == std::string::npos) end = block.size();
        const std::string line = block.substr(start, end - start);
        const size_t colon = line.find(": ");
        if (colon == std::string::npos || colon == 0 ||
            line.find_first_of("\r\n") != std::string::npos) {
            return std::nullopt;
        }
        std::string name = line.substr(0, colon);
        for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        out[name] = line.substr(colon + 2);
        start = end + 2;
    }
    return out;
}

TEST_F(WebView2Host, StartsWithItsDataFolderSchemeAndReleaseSettingsThenOpensThePage) {
    start({{"steps", json::array()}});
    ASSERT_TRUE(wait_event("steps_done")) << "the first navigation never ended";
    const auto lines = record();

    auto environment = events("environment");
    ASSERT_EQ(environment.size(), 1u);
    EXPECT_TRUE(environment[0]["browser_folder"].is_null());
    EXPECT_EQ(fs::path(platform::widen(environment[0]["user_data_folder"].get<std::string>())),
              local() / build::app_id / L"WebView2");
    const json options = environment[0]["options"];
    EXPECT_EQ(options["schemes"],
              json::parse(R"([{"name":"nivro","treat_as_secure":true,"has_authority":true,
                                                     "allowed_origins":["nivro://app"]}])"));
    // Strings never set are null, as the SDK's own options object gives them.
    EXPECT_TRUE(options["additional_browser_arguments"].is_null()) << options.dump();
    EXPECT_TRUE(options["language"].is_null()) << options.dump();
    EXPECT_TRUE(options["target_compatible_browser_version"].is_string() &&
                !options["target_compatible_browser_version"].get<std::string>().empty())
        << options.dump();
    EXPECT_EQ(options["allow_single_sign_on"], false);

    auto controller = events("create_controller");
    ASSERT_EQ(controller.size(), 1u);
    EXPECT_EQ(controller[0]["parent_class"], platform::narrow(shell::main_window_class));
    EXPECT_EQ(events("background"),
              std::vector<json>{json::parse(R"({"ev":"background","a":255,"r":6,"g":18,"b":46})")});

    // A product's window, not a browser; every change made before the page is asked for.
    const std::map<std::string, bool> release = {{"AreDevToolsEnabled", false},
                                                 {"AreDefaultContextMenusEnabled", false},
                                                 {"IsStatusBarEnabled", false},
                                                 {"IsZoomControlEnabled", false},
                                                 {"AreHostObjectsAllowed", false},
                                                 {"IsWebMessageEnabled", true},
                                                 {"AreBrowserAcceleratorKeysEnabled", false},
                                                 {"IsPasswordAutosaveEnabled", false},
                                                 {"IsGeneralAutofillEnabled", false},
                                                 {"IsPinchZoomEnabled", false},
                                                 {"IsSwipeNavigationEnabled", false}};
    const auto set = settings();
    for (const auto& [name, value] : release) {
        auto it = set.find(name);
        EXPECT_TRUE(it != set.end() && it->second == value) << name << " is not " << value;
    }
    const auto navigate = std::find_if(lines.begin(), lines.end(),
                                       [](const json& l) { return l["ev"] == "navigate"; });
    ASSERT_NE(navigate, lines.end());
    EXPECT_EQ((*navigate)["uri"], "nivro://app/index.html");
    for (auto it = navigate; it != lines.end(); ++it) {
        EXPECT_NE((*it)["ev"], "setting")
            << "a setting changed after the page was asked for: " << it->dump();
    }

    // Requests of the page's origin from every source, one handler for each event.
    EXPECT_EQ(
        events("filter"),
        std::vector<json>{json::parse(
            R"({"ev":"filter","uri":"nivro://app/*","context":0,"source_kinds":4294967295})")});
    std::multiset<std::string> handlers;
    for (auto& line : events("add_handler")) handlers.insert(line["event"].get<std::string>());
    EXPECT_EQ(handlers, (std::multiset<std::string>{
                            "WebResourceRequested", "NavigationStarting", "FrameNavigationStarting",
                            "NewWindowRequested", "PermissionRequested", "WebMessageReceived",
                            "DownloadStarting", "LaunchingExternalUriScheme", "ProcessFailed",
                            "BrowserProcessExited", "NewBrowserVersionAvailable",
                            "NavigationCompleted"}));
    EXPECT_TRUE(events("remove_handler").empty());

    // The bridge script is in place before the first document, which is served.
    auto scripts = events("document_script");
    ASSERT_EQ(scripts.size(), 1u);
    EXPECT_FALSE(scripts[0]["text"].get<std::string>().empty());
    auto navigation = events("navigation");
    ASSERT_EQ(navigation.size(), 1u);
    EXPECT_EQ(navigation[0]["cancelled"], false);
    EXPECT_EQ(navigation[0]["document_scripts"], 1);
    auto first = events("resource");
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(first[0]["uri"], "nivro://app/index.html");
    EXPECT_EQ(first[0]["status"], 200);
    EXPECT_EQ(first[0]["body_sha256"],
              standin::sha256_hex(file_bytes(from_host_path(NIVRO_UI_DIR) / "index.html")));

    // The view fills the shown window.
    HWND window = main_window();
    ASSERT_TRUE(window);
    EXPECT_TRUE(eventually([&] { return IsWindowVisible(window) != FALSE; }));
    EXPECT_TRUE(wait_line([&](const json& l) {
        return l["ev"] == "bounds" && l["bounds"] == view_bounds(window);
    })) << "the view never filled the window: "
        << json(events("bounds")).dump();
    expect_clean_record();
}

// The view's first frame is the page's navy, not white: only the environment variable set
// before the environment is made reaches it (the API's colour comes a frame too late).
TEST_F(WebView2Host, TheViewsFirstFrameIsThePagesNavy) {
    start({{"steps", json::array()}});
    ASSERT_TRUE(wait_event("steps_done"));
    EXPECT_EQ(events("first_frame"),
              std::vector<json>{json::parse(R"({"ev":"first_frame","a":255,"r":6,"g":18,"b":46})")});
    EXPECT_EQ(events("background"),
              std::vector<json>{json::parse(R"({"ev":"background","a":255,"r":6,"g":18,"b":46})")});
    expect_clean_record();
}

// Windows puts a program's windows and its shortcuts under one taskbar button when they carry
// one AppUserModelID: NIVRO.exe sets its own before it makes any window.
TEST_F(WebView2Host, TheProcessCarriesTheProgramsOwnTaskbarIdentity) {
    const fs::path handed = data.path() / "app-id.jsonl";
    env.set(L"NIVRO_TEST_APP_ID_RECORD", handed.wstring());
    start({{"steps", json::array()}});
    ASSERT_TRUE(wait_event("steps_done"));
    EXPECT_EQ(read_file(handed),
              json({{"app_id", build::app_id}, {"result", 0}, {"windows_before", 0}}).dump() + "\n");
    // Where the system keeps it (Wine answers E_NOTIMPL), the runtime sees it too.
    auto environment = events("environment");
    ASSERT_FALSE(environment.empty());
    const json seen = environment[0]["app_user_model_id"];
    if (seen != "0x80004001") {
        EXPECT_EQ(seen, build::app_id);
    }
    expect_clean_record();
}

// What the origin answers: each file of ui/ with its type, policy and nosniff; 404 for any
// other path, including those that climb out or hide a slash.
TEST_F(WebView2Host, ServesEveryPageFileAndNothingElse) {
    const fs::path ui = from_host_path(NIVRO_UI_DIR);
    const std::map<std::string, std::string> types = {{".html", "text/html; charset=utf-8"},
                                                      {".css", "text/css; charset=utf-8"},
                                                      {".js", "text/javascript; charset=utf-8"},
                                                      {".svg", "image/svg+xml"},
                                                      {".jpg", "image/jpeg"},
                                                      {".png", "image/png"},
                                                      {".woff2", "font/woff2"}};
    struct Expected {
        std::string uri;
        fs::path file;  // empty: 404
    };
    std::vector<Expected> cases;
    for (const auto& entry : fs::recursive_directory_iterator(ui)) {
        if (entry.is_regular_file()) {
            cases.push_back(
                {"nivro://app/" + fs::relative(entry.path(), ui).generic_string(), entry.path()});
        }
    }
    ASSERT_FALSE(cases.empty());
    for (const char* uri :
         {"nivro://app/missing.html", "nivro://app/vendor", "nivro://app/../index.html",
          "nivro://app/vendor/../index.html", "nivro://app/%2e%2e/index.html",
          "nivro://app/vendor%2fflags.css", "nivro://app/vendor%5cflags.css",
          "nivro://app/vendor\\flags.css", "nivro://app//index.html"}) {
        cases.push_back({uri, {}});
    }
    json steps = json::array();
    for (const auto& c : cases) steps.push_back({{"resource", c.uri}});
    start({{"steps", steps}});
    ASSERT_TRUE(wait_event("steps_done"));

    auto answered = events("resource");
    ASSERT_EQ(answered.size(), cases.size() + 1) << "one for the first document, one for each step";
    answered.erase(answered.begin());
    const std::string csp = shell::content_security_policy(build::service_origin);
    for (size_t i = 0; i < cases.size(); ++i) {
        const json& got = answered[i];
        SCOPED_TRACE(cases[i].uri);
        ASSERT_EQ(got["uri"], cases[i].uri);
        ASSERT_EQ(got["raised"], true);
        ASSERT_TRUE(got.contains("status")) << "no response: " << got.dump();
        auto headers = header_lines(got["headers"].get<std::string>());
        ASSERT_TRUE(headers) << "not a header block: " << got["headers"];
        EXPECT_EQ((*headers)["content-security-policy"], csp);
        EXPECT_EQ((*headers)["x-content-type-options"], "nosniff");
        EXPECT_EQ((*headers)["content-length"], std::to_string(got["body_length"].get<size_t>()));
        if (cases[i].file.empty()) {
            EXPECT_EQ(got["status"], 404);
            EXPECT_TRUE(headers->count("content-type"));
            continue;
        }
        EXPECT_EQ(got["status"], 200);
        EXPECT_EQ((*headers)["content-type"], types.at(cases[i].file.extension().string()));
        const std::string bytes = file_bytes(cases[i].file);
        EXPECT_EQ(got["body_length"], bytes.size());
        EXPECT_EQ(got["body_sha256"], standin::sha256_hex(bytes));
    }
    expect_clean_record();
}

// The bridge answers only the top document of the page's origin, only a string that
// carries a call id; window operations change the real window.
TEST_F(WebView2Host, TheBridgeAnswersOnlyThePagesTopDocument) {
    NIVRO_REQUIRE_HOST(host);
    const std::string tag = test_tag();
    env.set(L"NIVRO_TEST_SERVICE_URL", platform::widen(host.base(tag)));
    const std::string to_minimize = pause_point("minimize");
    const std::string to_hide = pause_point("hide");
    const auto call = [](int id) {
        return R"({"id":)" + std::to_string(id) + R"(,"cmd":"get_routes","args":{}})";
    };
    start({{"steps",
            {{{"message", call(1)}, {"source", "https://example.invalid/"}},
             {{"message", call(2)}, {"source", "nivro://app.example/index.html"}},
             {{"message", call(3)}, {"frame", true}},
             {{"message_json", json::parse(call(4))}},
             {{"message", R"({"cmd":"get_routes"})"}},
             {{"message", R"({"id":"5","cmd":"get_routes"})"}},
             {{"message", "get_routes"}},
             {{"message", call(6)}},
             {{"wait", to_minimize}},
             {{"message", R"({"id":7,"op":"minimize"})"}},
             {{"wait", to_hide}},
             {{"message", R"({"id":8,"op":"hide"})"}}}}});

    auto answer = wait_answer(6);
    ASSERT_TRUE(answer) << "the page's own call was not answered";
    EXPECT_EQ((*answer)["ok"], true) << answer->dump();
    ASSERT_TRUE((*answer)["value"].is_array());
    ASSERT_EQ((*answer)["value"].size(), 5u);
    EXPECT_EQ((*answer)["value"][0]["id"], "SE");
    EXPECT_EQ((*answer)["value"][0]["city"], "Стокгольм");
    // Calls run in order on one worker: by the time 6 is answered, any other call would
    // have reached the service and been answered too.
    EXPECT_EQ(host.requests(tag).size(), 1u);
    for (auto& line : events("post_message")) {
        const json message = json::parse(line["json"].get<std::string>());
        if (!message.contains("event")) {
            EXPECT_EQ(message["id"], 6) << line.dump();
        }
    }
    EXPECT_TRUE(events("post_message_string").empty());
    // Each of them did reach the host: a frame's only as the runtime delivers it, to the
    // frame's own event, which the host never subscribes to.
    for (auto& line : events("message")) {
        EXPECT_EQ(line["delivered"], line["frame"] == true ? 0 : 1) << line.dump();
    }

    HWND window = main_window();
    ASSERT_TRUE(window);
    ASSERT_TRUE(eventually([&] { return IsWindowVisible(window) != FALSE && !IsIconic(window); }));
    go_on(0);
    answer = wait_answer(7);
    ASSERT_TRUE(answer);
    EXPECT_EQ(*answer, json::parse(R"({"id":7,"ok":true,"value":null})"));
    EXPECT_TRUE(eventually([&] { return IsIconic(window) != FALSE; }));
    go_on(1);
    answer = wait_answer(8);
    ASSERT_TRUE(answer);
    EXPECT_EQ(*answer, json::parse(R"({"id":8,"ok":true,"value":null})"));
    EXPECT_TRUE(eventually([&] { return !IsWindowVisible(window); }));
    EXPECT_TRUE(IsWindow(window)) << "hiding keeps the program in the tray";
    expect_clean_record();
}

// Nothing leaves the page's origin: foreign navigations are cancelled, popups handled
// with only outside links given to the system, permissions denied, downloads and
// external launches cancelled.
TEST_F(WebView2Host, ThePagePolicyHoldsForNavigationsPopupsPermissionsAndDownloads) {
    const std::vector<std::pair<std::string, bool>> top = {{"https://example.invalid/", true},
                                                           {"http://127.0.0.1/", true},
                                                           {"file:///C:/windows/win.ini", true},
                                                           {"nivro://app.example/index.html", true},
                                                           {"about:blank", true},
                                                           {"nivro://app/index.html", false}};
    const std::vector<std::pair<std::string, bool>> frames = {
        {"https://example.invalid/frame", true},
        {"data:text/html,hi", true},
        {"about:blank", false},
        {"nivro://app/index.html", false}};
    // Outside links last: by the time the last one is handed over, any before it would be.
    const std::vector<std::string> popups = {
        "nivro://app/index.html",    "file:///C:/windows/win.ini",
        "javascript:alert(1)",       "ftp://example.invalid/",
        "https://example.com/a?b=c", "http://example.com/",
        "mailto:help@example.com",   "tel:+15550100"};
    json steps = json::array();
    for (const auto& [uri, cancelled] : top) steps.push_back({{"navigate", uri}});
    for (const auto& [uri, cancelled] : frames)
        steps.push_back({{"navigate", uri}, {"frame", true}});
    for (const auto& uri : popups) steps.push_back({{"new_window", uri}});
    for (int kind : {1, 2, 3, 4, 6})
        steps.push_back({{"permission", "nivro://app/index.html"}, {"kind", kind}});
    steps.push_back({{"download", "https://example.invalid/setup.exe"}});
    steps.push_back({{"external", "ms-settings:network"}});
    start({{"steps", steps}});
    ASSERT_TRUE(wait_event("steps_done"));

    auto navigations = events("navigation");
    ASSERT_EQ(navigations.size(), 1 + top.size() + frames.size());
    for (size_t i = 0; i < top.size(); ++i) {
        EXPECT_EQ(navigations[1 + i]["cancelled"], top[i].second) << navigations[1 + i].dump();
    }
    for (size_t i = 0; i < frames.size(); ++i) {
        const json& n = navigations[1 + top.size() + i];
        EXPECT_EQ(n["frame"], true);
        EXPECT_EQ(n["cancelled"], frames[i].second) << n.dump();
    }
    for (auto& popup : events("new_window")) {
        EXPECT_EQ(popup["handled"], true) << popup.dump();
        EXPECT_EQ(popup["popup_opened"], false) << popup.dump();
    }
    for (auto& permission : events("permission"))
        EXPECT_EQ(permission["state"], "deny") << permission.dump();
    auto downloads = events("download");
    ASSERT_EQ(downloads.size(), 1u);
    EXPECT_EQ(downloads[0]["cancelled"], true);
    auto launches = events("external_launch");
    ASSERT_EQ(launches.size(), 1u);
    EXPECT_EQ(launches[0]["cancelled"], true);

    ASSERT_TRUE(eventually([&] { return read_file(opened()).find("tel:") != std::string::npos; }))
        << "outside links never reached the system's handler";
    EXPECT_EQ(
        read_file(opened()),
        "https://example.com/a?b=c\nhttp://example.com/\nmailto:help@example.com\ntel:+15550100\n");
    expect_clean_record();
}

// Only a user's click opens an outside link: a window the page's script opens on its own
// never reaches the system's link handler, as on Linux.
TEST_F(WebView2Host, OnlyAUsersClickOpensAnOutsideLink) {
    start({{"steps",
            {{{"new_window", "https://example.com/by-script"}, {"user", false}},
             {{"new_window", "mailto:script@example.com"}, {"user", false}},
             {{"new_window", "https://example.com/clicked"}}}}});
    ASSERT_TRUE(wait_event("steps_done"));
    for (auto& popup : events("new_window")) {
        EXPECT_EQ(popup["handled"], true) << popup.dump();
        EXPECT_EQ(popup["popup_opened"], false) << popup.dump();
    }
    ASSERT_TRUE(eventually([&] { return !read_file(opened()).empty(); }));
    EXPECT_EQ(read_file(opened()), "https://example.com/clicked\n");
    expect_clean_record();
}

// The view follows the window: its size, its moves, the tray and back.
TEST_F(WebView2Host, TheViewFollowsTheWindowIntoTheTrayAndBack) {
    start({{"steps", json::array()}});
    ASSERT_TRUE(wait_event("steps_done"));
    HWND window = main_window();
    ASSERT_TRUE(window);
    HWND tray = window_of(pid, shell::tray_window_class);
    ASSERT_TRUE(tray);
    ASSERT_TRUE(eventually([&] { return IsWindowVisible(window) != FALSE; }));

    SetWindowPos(window, nullptr, 40, 30, 1300, 850, SWP_NOZORDER);
    const json resized = view_bounds(window);
    EXPECT_EQ(resized["right"].get<int>() + resized["left"].get<int>(), 1300);
    EXPECT_TRUE(wait_line([&](const json& l) {
        return l["ev"] == "bounds" && l["bounds"] == resized;
    })) << json(events("bounds")).dump();
    const size_t moves = events("parent_moved").size();
    SetWindowPos(window, nullptr, 90, 70, 0, 0, SWP_NOZORDER | SWP_NOSIZE);
    EXPECT_TRUE(eventually([&] { return events("parent_moved").size() > moves; }));

    // To the tray: out of sight, but never suspended (the page reacts to events there).
    size_t mark = record().size();
    PostMessageW(window, WM_CLOSE, 0, 0);
    ASSERT_TRUE(
        wait_line([](const json& l) { return l["ev"] == "visible" && l["value"] == false; }, mark));
    ASSERT_TRUE(eventually([&] { return !IsWindowVisible(window); }));
    auto after = [&](size_t from) {
        std::vector<std::string> seen;
        auto lines = record();
        for (size_t i = from; i < lines.size(); ++i) {
            std::string ev = lines[i]["ev"];
            if (ev == "visible") ev += lines[i]["value"] == true ? ":true" : ":false";
            if (ev == "visible:true" || ev == "visible:false" || ev == "suspend" ||
                ev == "resume" || ev == "move_focus") {
                seen.push_back(ev);
            }
        }
        return seen;
    };
    EXPECT_EQ(after(mark), (std::vector<std::string>{"visible:false"}));

    // Back from the tray: shown, focused.
    mark = record().size();
    PostMessageW(tray, shell::tray_callback_message, 1, WM_LBUTTONUP);
    ASSERT_TRUE(wait_line([](const json& l) { return l["ev"] == "move_focus"; }, mark));
    auto seen = after(mark);
    ASSERT_GE(seen.size(), 2u);
    EXPECT_EQ(std::vector<std::string>(seen.begin(), seen.begin() + 2),
              (std::vector<std::string>{"visible:true", "move_focus"}));
    EXPECT_TRUE(events("suspend").empty());
    // The view is told before the window is marked visible (WM_SHOWWINDOW); focus ends in it.
    EXPECT_TRUE(eventually([&] {
        auto focus = events("move_focus");
        return IsWindowVisible(window) && focus.back()["focused"] == true;
    }));
    expect_clean_record();
}

// Started in the tray (the start-minimized flag): the view stays out of sight until the
// window is first shown.
TEST_F(WebView2Host, StartedInTheTrayTheViewStaysHiddenUntilTheWindowIsShown) {
    fs::create_directories(roaming() / build::app_id);
    std::ofstream(roaming() / build::app_id / "start_minimized") << "1";
    start({{"steps", json::array()}});
    ASSERT_TRUE(wait_event("steps_done"));
    HWND window = main_window();
    ASSERT_TRUE(window);
    HWND tray = nullptr;
    ASSERT_TRUE(
        eventually([&] { return (tray = window_of(pid, shell::tray_window_class)) != nullptr; }));
    EXPECT_FALSE(IsWindowVisible(window));
    auto visible = events("visible");
    EXPECT_TRUE(visible.empty() || visible.back()["value"] == false) << json(visible).dump();
    EXPECT_TRUE(events("move_focus").empty());

    const size_t mark = record().size();
    PostMessageW(tray, shell::tray_callback_message, 1, WM_LBUTTONUP);
    EXPECT_TRUE(
        wait_line([](const json& l) { return l["ev"] == "visible" && l["value"] == true; }, mark));
    EXPECT_TRUE(wait_line([](const json& l) { return l["ev"] == "move_focus"; }, mark));
    EXPECT_TRUE(eventually([&] { return IsWindowVisible(window) != FALSE; }));
    expect_clean_record();
}

// Quit from the tray: every handler the host added is removed by its own token, the view
// is closed and every object released before the program ends with 0.
TEST_F(WebView2Host, QuitRemovesEveryHandlerClosesTheViewAndReleasesIt) {
    start({{"steps", json::array()}});
    ASSERT_TRUE(wait_event("steps_done"));
    ASSERT_NO_FATAL_FAILURE(quit_from_the_tray());

    std::set<std::pair<std::string, long long>> added;
    for (auto& line : events("add_handler")) {
        added.emplace(line["event"].get<std::string>(), line["token"].get<long long>());
    }
    std::set<std::pair<std::string, long long>> removed;
    for (auto& line : events("remove_handler")) {
        EXPECT_EQ(line["found"], true) << line.dump();
        removed.emplace(line["event"].get<std::string>(), line["token"].get<long long>());
    }
    EXPECT_FALSE(added.empty());
    EXPECT_EQ(removed, added);
    EXPECT_EQ(events("close").size(), 1u);
    // Every reference the host held is given back.
    std::multiset<std::string> released;
    for (auto& line : events("released")) released.insert(line["object"].get<std::string>());
    EXPECT_EQ(released, (std::multiset<std::string>{"Environment", "Controller", "WebView"}));
    expect_clean_record();
}

// An engine that ends by itself is told to the page once, after the answer of the connect
// that started it; the ends of engines that a move, a disconnect or the quit stopped are not.
TEST_F(WebView2Host, TheEndOfTheEngineReachesThePageOnlyWhenItEndedByItself) {
    NIVRO_REQUIRE_HOST(host);
    env.set(L"NIVRO_TEST_SERVICE_URL", platform::widen(host.base(test_tag())));
    fs::copy_file(helper(L"nivro-wintest-engine.exe"), data.path() / engine_image);
    const auto connect = [](int id, const char* route) {
        return R"({"id":)" + std::to_string(id) + R"(,"cmd":"connect","args":{"route":")" + route + R"("}})";
    };

    env.set(L"NIVRO_STANDIN_EXIT", L"1");
    env.set(L"NIVRO_STANDIN_EXIT_AFTER_MS", L"2000");
    env.set(L"NIVRO_STANDIN_SAY_ERR", L"FATAL[0002] start inbound/tun[tun-in]: Access is denied.");
    start({{"steps", {{{"message", connect(1, "DE")}}}}});
    auto answer = wait_answer(1);
    ASSERT_TRUE(answer);
    EXPECT_EQ((*answer)["ok"], true) << answer->dump();
    ASSERT_TRUE(eventually([&] { return !page_events("tunnel_ended").empty(); }, 10s))
        << "no event reached the page";
    auto told = page_events("tunnel_ended");
    ASSERT_EQ(told.size(), 1u);
    EXPECT_EQ(told[0].second, json::parse(R"({"event":"tunnel_ended","data":{"reason":"FATAL[0002] start inbound/tun[tun-in]: Access is denied."}})"));
    EXPECT_GT(told[0].first, answer_line(1));
    TerminateProcess(process.get(), 1);
    WaitForSingleObject(process.get(), INFINITE);
    process.reset();

    env.set(L"NIVRO_STANDIN_EXIT", std::nullopt);
    const std::string to_quit = pause_point("quit");
    start({{"steps",
            {{{"message", connect(1, "DE")}},
             {{"message", connect(2, "NL")}},
             {{"message", R"({"id":3,"cmd":"disconnect","args":{}})"}},
             {{"message", connect(4, "SE")}},
             {{"wait", to_quit}}}}});
    ASSERT_TRUE(wait_answer(4));
    HWND tray = nullptr;
    ASSERT_TRUE(eventually([&] { return (tray = window_of(pid, shell::tray_window_class)) != nullptr; }));
    PostMessageW(tray, WM_COMMAND, shell::tray_quit_command, 0);
    go_on(0);
    ASSERT_EQ(WaitForSingleObject(process.get(), 20000), WAIT_OBJECT_0);
    process.reset();
    for (int id = 1; id <= 4; ++id) EXPECT_LT(answer_line(id), record().size()) << id;
    for (auto& [line, message] : page_events("tunnel_ended")) ADD_FAILURE() << "told the page " << message.dump();
    expect_clean_record();
}

// The page's title bar is a real one where the runtime offers it (runtime 123 on: app-region
// drag moves the window, a double click maximizes, a right click shows the system menu),
// set before the page is asked for; an older runtime keeps the bridge's drag.
TEST_F(WebView2Host, ThePagesTitleBarIsARealOneWhereTheRuntimeOffersIt) {
    struct Case {
        const char* version;
        bool app_regions;
    };
    for (const Case& c : {Case{"128.0.2739.42", true}, Case{"122.0.2365.92", false}}) {
        SCOPED_TRACE(c.version);
        start({{"version", c.version}, {"steps", json::array()}});
        ASSERT_TRUE(wait_event("steps_done"));
        auto navigation = events("navigation");
        ASSERT_EQ(navigation.size(), 1u);
        EXPECT_EQ(navigation[0]["app_regions"], c.app_regions);
        ASSERT_NO_FATAL_FAILURE(quit_from_the_tray());
        expect_clean_record();
    }
}

// The bridge's drag runs the system's modal move loop, inside which the window's queue runs
// on: no message to the page may overtake one posted before it.
TEST_F(WebView2Host, NoPageMessageOvertakesOnePostedBeforeIt) {
    start({{"steps",
            {{{"messages", {R"({"id":1,"op":"start_drag"})", R"({"id":2,"op":"focus"})"}}},
             {{"message", R"({"id":3,"op":"focus"})"}}}}});
    HWND window = main_window();
    ASSERT_TRUE(window);
    ASSERT_TRUE(wait_answer(3)) << "nothing answered during the move";
    EXPECT_EQ(answer_line(1), record().size()) << "the move ended by itself";
    // The button's release ends the move.
    PostMessageW(window, WM_LBUTTONUP, 0, 0);
    ASSERT_TRUE(wait_answer(1));
    ASSERT_TRUE(wait_answer(2));
    EXPECT_LT(answer_line(2), answer_line(3)) << "a later answer overtook an earlier one";
    expect_clean_record();
}

// A failed process of the runtime never leaves a blank window: a browser process that ends
// closes the view, which is made anew from a new environment; a page process that ends (an
// error page) or hangs is reloaded; a GPU process comes back by itself. The page is served
// again with its bridge in place, and the bridge answers.
TEST_F(WebView2Host, AFailedBrowserOrPageProcessBringsThePageBack) {
    struct Case {
        const char* name;
        const char* kind;
        bool rebuilt;
        bool reloaded;
    };
    const Case cases[] = {
        {"browser process ended", "browser", true, false},
        {"page process ended", "render", false, true},
        {"page unresponsive", "unresponsive", false, true},
        {"GPU process ended", "gpu", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const size_t back = pauses.size();
        start({{"steps",
                {{{"process_failed", c.kind}},
                 {{"wait", pause_point(std::string("back-") + c.kind)}},
                 {{"message", R"({"id":1,"op":"focus"})"}}}}});
        ASSERT_TRUE(wait_event("process_failed"));
        const auto served = [&] {
            size_t n = 0;
            for (auto& r : events("resource")) {
                n += r["uri"] == "nivro://app/index.html" && r["status"] == 200;
            }
            return n;
        };
        const size_t expected_pages = c.rebuilt || c.reloaded ? 2 : 1;
        EXPECT_TRUE(eventually([&] { return served() == expected_pages; }, 10s))
            << "the page never came back: " << json(events("navigation")).dump();
        go_on(back);
        auto answer = wait_answer(1);
        ASSERT_TRUE(answer) << "the bridge never answered after the failure: "
                            << json(events("message")).dump();
        EXPECT_EQ(*answer, json::parse(R"({"id":1,"ok":true,"value":null})"));
        EXPECT_EQ(served(), expected_pages);
        EXPECT_EQ(events("environment").size(), c.rebuilt ? 2u : 1u);
        EXPECT_EQ(events("create_controller").size(), c.rebuilt ? 2u : 1u);
        EXPECT_EQ(events("reload").size(), c.reloaded ? 1u : 0u);
        for (auto& n : events("navigation")) {
            EXPECT_EQ(n["document_scripts"], 1) << "a page without its bridge: " << n.dump();
        }
        if (c.rebuilt) {
            // The new view fills the shown window.
            HWND window = main_window();
            ASSERT_TRUE(window);
            const auto lines = record();
            size_t second = 0;
            for (size_t i = 0, seen = 0; i < lines.size(); ++i) {
                if (lines[i]["ev"] == "create_controller" && ++seen == 2) second = i;
            }
            EXPECT_TRUE(wait_line(
                [&](const json& l) { return l["ev"] == "bounds" && l["bounds"] == view_bounds(window); },
                second));
            EXPECT_TRUE(wait_line(
                [](const json& l) { return l["ev"] == "visible" && l["value"] == true; }, second));
        }
        ASSERT_NO_FATAL_FAILURE(quit_from_the_tray());
        std::multiset<std::string> released;
        for (auto& line : events("released")) released.insert(line["object"].get<std::string>());
        const size_t views = c.rebuilt ? 2 : 1;
        for (const char* object : {"Environment", "Controller", "WebView"}) {
            EXPECT_EQ(released.count(object), views) << object;
        }
        expect_clean_record();
    }
}

// A runtime update while NIVRO runs for weeks is taken up the next time the window is hidden,
// never under the user's eyes: the view is made anew from a new environment once the old
// browser process has let go of the data folder, so the new one runs the new version.
TEST_F(WebView2Host, ANewRuntimeIsTakenUpTheNextTimeTheWindowIsHidden) {
    const size_t to_hide = pauses.size();
    start({{"steps",
            {{{"new_browser_version", "130.0.2849.39"}},
             {{"message", R"({"id":1,"op":"restore"})"}},
             {{"wait", pause_point("hide")}},
             {{"message", R"({"id":2,"op":"hide"})"}},
             {{"wait", pause_point("hidden")}},
             {{"message", R"({"id":3,"op":"restore"})"}}}}});
    HWND window = main_window();
    ASSERT_TRUE(window);
    auto update = wait_event("new_version");
    ASSERT_TRUE(update);
    EXPECT_GE((*update)["handlers"], 1) << "nobody heard of the update";
    // Shown: answered after whatever the update made the host post, and nothing changed.
    ASSERT_TRUE(wait_answer(1));
    EXPECT_TRUE(IsWindowVisible(window));
    EXPECT_EQ(events("environment").size(), 1u);
    EXPECT_TRUE(events("close").empty()) << "the view was made anew under the user's eyes";

    go_on(to_hide);
    ASSERT_TRUE(wait_answer(2));
    const auto served = [&] {
        size_t n = 0;
        for (auto& r : events("resource")) n += r["uri"] == "nivro://app/index.html" && r["status"] == 200;
        return n;
    };
    EXPECT_TRUE(eventually([&] { return served() == 2; }, 15s)) << "the page never came back";
    EXPECT_EQ(events("environment").size(), 2u);
    auto browsers = events("browser_started");
    ASSERT_EQ(browsers.size(), 2u) << "the new environment joined the old browser process";
    EXPECT_EQ(browsers[1]["version"], "130.0.2849.39");
    EXPECT_FALSE(IsWindowVisible(window));
    auto visible = events("visible");
    ASSERT_FALSE(visible.empty());
    EXPECT_EQ(visible.back()["value"], false) << "the new view shows in a hidden window";
    go_on(to_hide + 1);
    ASSERT_TRUE(wait_answer(3)) << "the new view's bridge does not answer";
    ASSERT_NO_FATAL_FAILURE(quit_from_the_tray());
    expect_clean_record();
}

// A runtime with only the first version of each interface: the host still starts and
// serves the page, with the plain filter and without the newer settings or events.
TEST_F(WebView2Host, AnOldRuntimeGetsThePlainFilterAndNoNewerSettings) {
    start({{"interfaces", "base"}, {"steps", {{{"resource", "nivro://app/app.css"}}}}});
    ASSERT_TRUE(wait_event("steps_done"));
    EXPECT_EQ(
        events("filter"),
        std::vector<json>{json::parse(R"({"ev":"filter","uri":"nivro://app/*","context":0})")});
    auto served = events("resource");
    ASSERT_EQ(served.size(), 2u);
    for (auto& r : served) EXPECT_EQ(r["status"], 200) << r.dump();

    const auto set = settings();
    for (const char* name :
         {"AreDevToolsEnabled", "AreDefaultContextMenusEnabled", "IsStatusBarEnabled",
          "IsZoomControlEnabled", "AreHostObjectsAllowed"}) {
        EXPECT_EQ(set.count(name), 1u) << name;
    }
    for (const char* name :
         {"AreBrowserAcceleratorKeysEnabled", "IsPasswordAutosaveEnabled",
          "IsGeneralAutofillEnabled", "IsPinchZoomEnabled", "IsSwipeNavigationEnabled"}) {
        EXPECT_EQ(set.count(name), 0u) << name;
    }
    std::set<std::string> handlers;
    for (auto& line : events("add_handler")) handlers.insert(line["event"].get<std::string>());
    EXPECT_EQ(handlers.count("DownloadStarting") + handlers.count("LaunchingExternalUriScheme"),
              0u);
    EXPECT_EQ(handlers.count("WebResourceRequested"), 1u);

    // To the tray and back without suspending.
    HWND window = main_window();
    ASSERT_TRUE(window);
    ASSERT_TRUE(eventually([&] { return IsWindowVisible(window) != FALSE; }));
    const size_t mark = record().size();
    PostMessageW(window, WM_CLOSE, 0, 0);
    EXPECT_TRUE(
        wait_line([](const json& l) { return l["ev"] == "visible" && l["value"] == false; }, mark));
    PostMessageW(window_of(pid, shell::tray_window_class), shell::tray_callback_message, 1,
                 WM_LBUTTONUP);
    EXPECT_TRUE(wait_line([](const json& l) { return l["ev"] == "move_focus"; }, mark));
    EXPECT_TRUE(
        wait_line([](const json& l) { return l["ev"] == "visible" && l["value"] == true; }, mark));
    EXPECT_TRUE(events("suspend").empty());
    EXPECT_TRUE(events("resume").empty());
    EXPECT_TRUE(eventually([&] { return IsWindowVisible(window) != FALSE; }));
    expect_clean_record();
}

// What a failed start-up does: status 101, a readable line, nothing left on screen, and the
// page never asked for.
class FailedStart : public WebView2Host {
  protected:
    struct Case {
        const char* name;
        json script;
        std::string says;
        const char* reached;  // the last step of the start-up the record must show
        size_t views_asked;
    };
    std::string data_folder() const {
        return platform::narrow((local() / build::app_id / L"WebView2").wstring());
    }
    void expect_failed_start(const Case& c) {
        SCOPED_TRACE(c.name);
        write_script(c.script);
        const auto run = run_captured(program(), {}, 30s);
        ASSERT_FALSE(run.timed_out) << run.out;
        EXPECT_EQ(run.exit_code, 101u);
        EXPECT_NE(run.out.find("error while running NIVRO: " + c.says), std::string::npos)
            << run.out;
        EXPECT_FALSE(events(c.reached).empty());
        EXPECT_EQ(events("create_controller").size(), c.views_asked);
        const size_t environments =
            std::string(c.reached) == "version_query" ? 0 : std::max<size_t>(c.views_asked, 1);
        EXPECT_EQ(events("environment").size(), environments)
            << "a view asked for again comes from a new environment";
        EXPECT_TRUE(events("navigate").empty());
        expect_clean_record();
    }
};

// No runtime, an old one, or one that refuses the environment at once or through the
// completion handler; the data folder's own refusals say what is wrong with the folder.
TEST_F(FailedStart, NoRuntimeOrNoEnvironmentEndsWith101AndSaysWhy) {
    const std::string folder = data_folder();
    const Case cases[] = {
        {"no runtime",
         {{"version", nullptr}},
         "the Microsoft Edge WebView2 runtime is not installed (code 0x80070002)",
         "version_query", 0},
        {"old runtime",
         {{"version", "109.0.1518.78"}},
         "the Microsoft Edge WebView2 runtime is older than version 110",
         "version_query", 0},
        {"environment refused",
         {{"refuse_environment", {{"code", "0x80004005"}}}},
         "the Microsoft Edge WebView2 runtime could not be started (code 0x80004005)",
         "environment", 0},
        {"environment refused later",
         {{"refuse_environment", {{"code", "0x80070070"}, {"via", "handler"}}}},
         "the Microsoft Edge WebView2 runtime could not be started (code 0x80070070)",
         "environment", 0},
        {"data folder not allowed",
         {{"refuse_environment", {{"code", "0x80070005"}}}},
         "the window's data folder " + folder + " cannot be created: access denied (code 0x80070005)",
         "environment", 0},
        {"a file in the data folder's place",
         {{"refuse_environment", {{"code", "0x80070050"}, {"via", "handler"}}}},
         "the window's data folder " + folder +
             " cannot be created: a file of that name is in its place (code 0x80070050)",
         "environment", 0},
        {"data folder in use with other options",
         {{"refuse_environment", {{"code", "0x8007139F"}, {"via", "handler"}}}},
         "the window's data folder " + folder +
             " is in use by WebView2 processes started with other options (code 0x8007139F)",
         "environment", 0},
    };
    for (const auto& c : cases) expect_failed_start(c);
}

// A refused view is asked for once more from a new environment, as the reference advises,
// unless the data folder is in use with other options; a refused bridge script ends the
// start too.
TEST_F(FailedStart, NoViewOrNoBridgeEndsWith101AndSaysWhy) {
    const std::string folder = data_folder();
    const Case cases[] = {
        {"view refused",
         {{"refuse_controller", {{"code", "0x80004005"}}}},
         "the Microsoft Edge WebView2 runtime gave no web view (code 0x80004005)",
         "create_controller", 2},
        {"view refused later",
         {{"refuse_controller", {{"code", "0x80070057"}, {"via", "handler"}}}},
         "the Microsoft Edge WebView2 runtime gave no web view (code 0x80070057)",
         "create_controller", 2},
        {"view refused, data folder in use with other options",
         {{"refuse_controller", {{"code", "0x8007139F"}, {"via", "handler"}}}},
         "the window's data folder " + folder +
             " is in use by WebView2 processes started with other options (code 0x8007139F)",
         "create_controller", 1},
        {"bridge script refused",
         {{"refuse_document_script", {{"code", "0x80004005"}}}},
         "the Microsoft Edge WebView2 runtime gave no web view (code 0x80004005)",
         "document_script_ready", 1},
    };
    for (const auto& c : cases) expect_failed_start(c);
}

// A view refused once is asked for again from a new environment, and the page comes up.
TEST_F(WebView2Host, AViewRefusedOnceIsAskedForAgainFromANewEnvironment) {
    start({{"refuse_controller", {{"code", "0x80004005"}, {"via", "handler"}, {"times", 1}}},
           {"steps", json::array()}});
    ASSERT_TRUE(wait_event("steps_done")) << "the page never came up";
    EXPECT_EQ(events("environment").size(), 2u);
    EXPECT_EQ(events("create_controller").size(), 2u);
    auto served = events("resource");
    ASSERT_EQ(served.size(), 1u);
    EXPECT_EQ(served[0]["status"], 200);
    HWND window = main_window();
    ASSERT_TRUE(window);
    EXPECT_TRUE(eventually([&] { return IsWindowVisible(window) != FALSE; }));
    ASSERT_NO_FATAL_FAILURE(quit_from_the_tray());
    expect_clean_record();
}

}  // namespace
}  // namespace nivro::wintest
