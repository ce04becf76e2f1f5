// The real program against the development service: routes, connect, a route change
// while connected, disconnect and the tray's quit, with the stand-in engine in the
// program's folder.
#include <gtest/gtest.h>
#include <net/if.h>
#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <regex>
#include <sstream>

#include "core/service_request.h"
#include "desktop_session.h"
#include "dev_service.h"
#include "notification_service.h"
#include "tray_menu.h"
#include "webdriver.h"

namespace nivro::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

// The program, copied into a folder of its own with the engine beside it, so that the
// folder it finds for itself is that one; driven through WebKitWebDriver.
class RunningApp {
  public:
    RunningApp(const DesktopSession& desktop, const fs::path& program, const Environment& extra)
        : folder_(desktop.root() / "Program Folder") {
        fs::create_directories(folder_);
        fs::copy_file(program, folder_ / "nivro");
        fs::permissions(folder_ / "nivro", fs::perms::owner_all);
        int inspector = free_port();
        driver_port_ = free_port();
        Environment env = desktop.environment();
        for (const auto& [k, v] : extra) env[k] = v;
        env["WEBKIT_INSPECTOR_SERVER"] = "127.0.0.1:" + std::to_string(inspector);
        app_ = Child({(folder_ / "nivro").string(), "--automation"}, env, desktop.log("nivro"));
        driver_process_ = Child({"WebKitWebDriver", "--port=" + std::to_string(driver_port_),
                                 "--target=127.0.0.1:" + std::to_string(inspector)},
                                env, desktop.log("webdriver"));
        driver_ = std::make_unique<WebDriver>(driver_port_);
    }

    const fs::path& folder() const { return folder_; }
    Child& process() { return app_; }
    WebDriver& page() { return *driver_; }

    // The first painted page, with its fonts, and the tray item in place.
    std::string start() {
        if (!wait_until(30s, [&] { return tray_item_registered(app_.pid()) || !app_.running(); }) ||
            !app_.running()) {
            return "the program did not come up";
        }
        std::string error;
        if (!driver_->open_session(error)) return "no WebDriver session: " + error;
        if (!driver_->wait_for(
                "return document.readyState === 'complete' && document.fonts.status === 'loaded'",
                30s)) {
            return "the page did not load";
        }
        return {};
    }

    ~RunningApp() { driver_process_.stop(2s); }

  private:
    fs::path folder_;
    int driver_port_ = 0;
    Child app_;
    Child driver_process_;
    std::unique_ptr<WebDriver> driver_;
};

std::string text_of(WebDriver& page, const std::string& css) {
    auto value = page.run_script(
        "var e = document.querySelector(arguments[0]); return e ? e.textContent : null;",
        json::array({css}));
    return value && value->is_string() ? value->get<std::string>() : std::string();
}

void click(WebDriver& page, const std::string& css) {
    auto element = page.find(css);
    ASSERT_TRUE(element) << css << ": " << page.last_error();
    ASSERT_TRUE(page.click(*element)) << css << ": " << page.last_error();
}

void show_view(WebDriver& page, const std::string& view) {
    click(page, ".ri[data-view=\"" + view + "\"]");
    ASSERT_TRUE(page.wait_for(
        "return document.getElementById('v-" + view + "').classList.contains('on')", 5s));
}

// The window as the display shows it. WebKit's own snapshot for WebDriver does not
// answer under Xvfb without compositing, so the picture is taken from the X server.
void save_screenshot(const DesktopSession& desktop, WebDriver& page, pid_t app,
                     const std::string& name) {
    // The view fades in over .25s: take the picture once every animation has ended and
    // the next frames have reached the display.
    ASSERT_TRUE(page.wait_for(
        "return document.getAnimations().every(function (a) {"
        " return a.playState === 'finished' || a.effect.getTiming().iterations === Infinity; })",
        10s));
    std::this_thread::sleep_for(1500ms);
    const fs::path ids = desktop.root() / "window-ids";
    fs::remove(ids);
    Child search({"xdotool", "search", "--onlyvisible", "--pid", std::to_string(app)},
                 desktop.environment(), ids);
    ASSERT_EQ(search.wait_exit(10s), std::optional<int>(0)) << read_text(ids);
    std::string window = read_text(ids);
    window = window.substr(0, window.find('\n'));
    const char* screens_env = std::getenv("NIVRO_E2E_SCREENS");
    const fs::path screens = screens_env && *screens_env ? fs::path(screens_env) : fs::path(NIVRO_E2E_SCREENS_DIR);
    fs::create_directories(screens);
    const fs::path png = screens / (name + ".png");
    Child shot({"import", "-window", window, png.string()}, desktop.environment(),
               desktop.log("import"));
    ASSERT_EQ(shot.wait_exit(20s), std::optional<int>(0)) << read_text(desktop.log("import"));
    ASSERT_EQ(read_text(png).substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
}

bool wait_for_state(WebDriver& page, const std::string& word) {
    return page.wait_for("return document.getElementById('tbstatetxt').textContent === '" + word +
                             "' && document.getElementById('connbig').textContent === '" + word +
                             "'",
                         30s);
}

// The one engine process of this test's image name, once exactly one runs.
pid_t the_engine(const std::string& image) {
    pid_t found = 0;
    wait_until(10s, [&] {
        auto pids = processes_named(image);
        found = pids.size() == 1 ? pids[0] : 0;
        return found != 0;
    });
    return found;
}

// The last configuration request the service logged, as its target.
std::string last_config_target(const fs::path& service_log) {
    static const std::regex line(R"re("GET (/api/nivro/config\?[^"]*)" 200 )re");
    std::string text = read_text(service_log), last;
    for (std::sregex_iterator it(text.begin(), text.end(), line), end; it != end; ++it)
        last = (*it)[1];
    return last;
}

// The engine runs the program folder's engine on the file the program wrote, from the
// program folder, and that file holds what the service answered for the page's request.
void expect_engine_on_written_configuration(pid_t engine, const fs::path& folder,
                                            const std::string& image, DevService& service,
                                            const fs::path& service_log, const std::string& route) {
    const fs::path file = folder / "nivro-tunnel.json";
    EXPECT_EQ(process_arguments(engine),
              (std::vector<std::string>{(folder / image).string(), "run", "-c", file.string()}));
    EXPECT_EQ(process_folder(engine), folder);

    json written = json::parse(read_text(file), nullptr, false);
    ASSERT_TRUE(written.is_object()) << read_text(file);
    EXPECT_EQ(written.dump(), read_text(file)) << "written compact, keys in order";

    std::string target = last_config_target(service_log);
    ASSERT_NE(target.find("route=" + route), std::string::npos) << target;
    ServiceEndpoint endpoint;
    endpoint.base_url = "https://127.0.0.1:" + std::to_string(service.port());
    endpoint.extra_ca = service.ca_file();
    // The service's answer, with the engine's API on loopback that NIVRO adds.
    EXPECT_EQ(written["experimental"]["clash_api"]["external_controller"].get<std::string>().rfind("127.0.0.1:", 0), 0u);
    written.erase("experimental");
    EXPECT_EQ(written, request_service(endpoint, "GET", target));
    std::string server = route == "UK" ? "uk" : route;
    std::transform(server.begin(), server.end(), server.begin(), ::tolower);
    EXPECT_EQ(written["outbounds"][0]["server"], server + ".pop.nivro.invalid");
}

// Whether a window that `what` picks ("--pid", "123" or "--class", "name") is shown.
bool window_shown(const DesktopSession& desktop, const std::string& how, const std::string& what) {
    const fs::path ids = desktop.root() / "shown-ids";
    fs::remove(ids);
    Child search({"xdotool", "search", "--onlyvisible", how, what}, desktop.environment(), ids);
    search.wait_exit(10s);
    return !read_text(ids).empty();
}

// The number of lines in a file (engine records, one per process).
int count_lines(const fs::path& file) {
    std::ifstream in(file);
    int n = 0;
    for (std::string line; std::getline(in, line);) ++n;
    return n;
}

// Flips a settings switch to `on`, through the settings view as a user would.
void set_switch(WebDriver& page, const std::string& id, bool on) {
    const std::string toggle = ".toggle[data-s=\"" + id + "\"]";
    const std::string is_on = "return document.querySelector('" + toggle + "').classList.contains('on')";
    show_view(page, "settings");
    if (page.run_script(is_on).value_or(json()) != json(on)) click(page, toggle);
    ASSERT_TRUE(page.wait_for(on ? is_on : "return !(function () { " + is_on.substr(7) + " })()", 5s)) << id;
    show_view(page, "connect");
}

TEST(FullApp, RoutesConnectMoveDisconnectAndQuit) {
    DesktopSession desktop;
    ASSERT_EQ(desktop.problem(), "");
    DevService service(desktop.root() / "devservice", desktop.environment(),
                       desktop.log("devservice"));
    ASSERT_TRUE(service.up()) << read_text(desktop.log("devservice"));

    const std::string image = "e2e-sbx-" + std::to_string(::getpid() % 1000000);
    RunningApp app(desktop, NIVRO_EXE,
                   {{"NIVRO_TEST_SERVICE_URL", service.base_url()},
                    {"NIVRO_TEST_SERVICE_CA", service.ca_file().string()},
                    {"NIVRO_TEST_ENGINE_IMAGE", image},
                    // The engine's delay tests reach the service as the real engine would:
                    // trusting what SSL_CERT_FILE names.
                    {"SSL_CERT_FILE", service.ca_file().string()},
                    {"NIVRO_STANDIN_RECORD", (desktop.root() / "engine.record").string()}});
    fs::copy_file(STANDIN_ENGINE_EXE, app.folder() / image);
    std::string problem = app.start();
    ASSERT_EQ(problem, "") << read_text(desktop.log("nivro"))
                           << read_text(desktop.log("webdriver"));
    WebDriver& page = app.page();

    // Routes: the service's list, in its order, not the preview's five.
    ServiceEndpoint endpoint{service.base_url(), service.ca_file()};
    json routes = request_service(endpoint, "GET", "/routes");
    ASSERT_TRUE(routes.is_array());
    json expected_ids = json::array();
    for (const auto& r : routes) expected_ids.push_back(r["id"]);
    ASSERT_TRUE(page.wait_for("return document.querySelectorAll('#routes .route').length === " +
                                  std::to_string(routes.size()),
                              30s))
        << text_of(page, "#routes");
    auto shown = page.run_script(
        "return Array.from(document.querySelectorAll('#routes .route')).map(function (r) { return "
        "r.dataset.r; });");
    ASSERT_TRUE(shown);
    EXPECT_EQ(*shown, expected_ids);
    auto uk_flag = page.run_script(
        "var f = document.querySelector('#routes .route[data-r=\"UK\"] .fi'); return f ? "
        "f.className : null;");
    EXPECT_EQ(uk_flag.value_or(json()), "fi fi-gb");
    EXPECT_EQ(text_of(page, "#tbstatetxt"), "ОТКЛЮЧЕНО");

    save_screenshot(desktop, page, app.process().pid(), "connect");
    for (const char* view : {"games", "routes", "settings"}) {
        show_view(page, view);
        save_screenshot(desktop, page, app.process().pid(), view);
    }

    // Connect on the best route.
    show_view(page, "connect");
    click(page, "#connbtn");
    ASSERT_TRUE(wait_for_state(page, "ЗАЩИЩЁН"))
        << text_of(page, "#connbig") << read_text(desktop.log("nivro"));
    pid_t first = the_engine(image);
    ASSERT_NE(first, 0);
    expect_engine_on_written_configuration(first, app.folder(), image, service,
                                           desktop.log("devservice"), "SE");
    // The ping shown is the engine's own measurement, and follows the service's delay.
    const std::string measured = "var t = document.getElementById('curping').textContent; return /^[0-9]+$/.test(t) ? +t : null;";
    ASSERT_TRUE(page.wait_for("return (function () { " + measured + " })() !== null", 15s))
        << text_of(page, "#curping") << read_text(desktop.log("nivro"));
    EXPECT_EQ(text_of(page, "#wasping"), "88 ms");
    std::ofstream(service.delay_file()) << 150;
    EXPECT_TRUE(page.wait_for("return (function () { " + measured + " })() > 150", 20s))
        << "the ping did not follow a slower service: " << text_of(page, "#curping");
    std::ofstream(service.delay_file()) << 0;
    EXPECT_TRUE(page.wait_for("return (function () { " + measured + " })() < 150", 20s)) << text_of(page, "#curping");
    save_screenshot(desktop, page, app.process().pid(), "connected");

    // A pick while connected moves the tunnel.
    show_view(page, "routes");
    click(page, "#routes .route[data-r=\"DE\"]");
    ASSERT_TRUE(page.wait_for(
        "return document.getElementById('s-route').textContent.indexOf('DE') === 0", 30s));
    ASSERT_TRUE(wait_for_state(page, "ЗАЩИЩЁН"));
    pid_t second = the_engine(image);
    ASSERT_NE(second, 0);
    EXPECT_NE(second, first);
    EXPECT_TRUE(processes_named(image) == std::vector<pid_t>{second})
        << "the old engine must be gone";
    expect_engine_on_written_configuration(second, app.folder(), image, service,
                                           desktop.log("devservice"), "DE");

    // Disconnect: no engine.
    show_view(page, "connect");
    click(page, "#connbtn");
    ASSERT_TRUE(wait_for_state(page, "ОТКЛЮЧЕНО"));
    EXPECT_TRUE(wait_until(10s, [&] { return processes_named(image).empty(); }));

    // Connected again, then "Выход": the program ends with 0 and takes the engine with it.
    click(page, "#connbtn");
    ASSERT_TRUE(wait_for_state(page, "ЗАЩИЩЁН"));
    ASSERT_NE(the_engine(image), 0);
    ASSERT_EQ(click_tray_menu_item(app.process().pid(), "Выход"), "");
    EXPECT_EQ(app.process().wait_exit(20s), std::optional<int>(0))
        << read_text(desktop.log("nivro"));
    EXPECT_TRUE(processes_named(image).empty());

    // Every engine the program started was started the same way.
    std::ifstream record(desktop.root() / "engine.record");
    int engines = 0;
    for (std::string line; std::getline(record, line); ++engines) {
        json entry = json::parse(line);
        EXPECT_EQ(entry["argv"][1], "run");
        EXPECT_EQ(entry["cwd"], app.folder().string());
    }
    EXPECT_EQ(engines, 3);
}

// The modes go to the service with the connect, the lanes race the service's routes, and a
// route whose every delay test fails (the engine answering each) reads "НЕТ СВЯЗИ": no block
// with the kill-switch on, the engine left running, "ЗАЩИЩЁН" again at the first test that passes.
TEST(FullApp, ModesReachTheServiceAndARouteThatPassesNoTestIsNoConnectionNotALostTunnel) {
    DesktopSession desktop;
    ASSERT_EQ(desktop.problem(), "");
    DevService service(desktop.root() / "devservice", desktop.environment(),
                       desktop.log("devservice"));
    ASSERT_TRUE(service.up()) << read_text(desktop.log("devservice"));

    const std::string image = "e2e-unr-" + std::to_string(::getpid() % 1000000);
    const fs::path api_switch = desktop.root() / "api-switch";
    RunningApp app(desktop, NIVRO_EXE,
                   {{"NIVRO_TEST_SERVICE_URL", service.base_url()},
                    {"NIVRO_TEST_SERVICE_CA", service.ca_file().string()},
                    {"NIVRO_TEST_ENGINE_IMAGE", image},
                    {"SSL_CERT_FILE", service.ca_file().string()},
                    {"NIVRO_STANDIN_API_SWITCH", api_switch.string()},
                    {"NIVRO_STANDIN_RECORD", (desktop.root() / "engine.record").string()}});
    fs::copy_file(STANDIN_ENGINE_EXE, app.folder() / image);
    ASSERT_EQ(app.start(), "") << read_text(desktop.log("nivro"))
                               << read_text(desktop.log("webdriver"));
    WebDriver& page = app.page();
    ASSERT_TRUE(
        page.wait_for("return document.querySelectorAll('#routes .route').length > 0", 30s));
    const std::string lanes =
        "return Array.from(document.querySelectorAll('#lanes .lane')).map(function (l) {"
        " return l.querySelector('.lb').textContent + ' ' + l.querySelector('.fg').textContent; "
        "});";
    // Before a connect: the service's first three routes with their figures.
    EXPECT_EQ(page.run_script(lanes).value_or(json()),
              json({"route SE 24", "route DE 28", "route NL 31"}));

    // The config requests the service saw, in order.
    const auto configs = [&] {
        static const std::regex line(R"re("GET (/api/nivro/config\?[^" ]*))re");
        std::vector<std::string> out;
        std::string text = read_text(desktop.log("devservice"));
        for (auto it = std::sregex_iterator(text.begin(), text.end(), line);
             it != std::sregex_iterator(); ++it) {
            out.push_back((*it)[1].str());
        }
        return out;
    };
    click(page, ".mode[data-mode=\"bonding\"]");
    click(page, "#connbtn");
    ASSERT_TRUE(wait_for_state(page, "ЗАЩИЩЁН"))
        << text_of(page, "#connsub") << read_text(desktop.log("nivro"));
    ASSERT_FALSE(configs().empty());
    EXPECT_NE(configs().back().find("&racing=1&bonding=1"), std::string::npos) << configs().back();
    const pid_t engine = the_engine(image);
    ASSERT_NE(engine, 0);

    // The connected route first with its own measurement, then the two best others.
    ASSERT_TRUE(page.wait_for(
        "return /^[0-9]+$/.test(document.getElementById('curping').textContent)", 15s))
        << text_of(page, "#curping");
    auto shown = page.run_script(lanes).value_or(json());
    ASSERT_EQ(shown.size(), 3u);
    EXPECT_EQ(shown[0].get<std::string>().rfind("route SE ", 0), 0u) << shown;
    EXPECT_NE(shown[0], "route SE —") << shown;
    EXPECT_EQ(shown[1], "route DE 28");
    EXPECT_EQ(shown[2], "route NL 31");

    // Every delay test fails: five in a row make it "НЕТ СВЯЗИ", in amber, not a block.
    std::ofstream(api_switch) << "fail";
    ASSERT_TRUE(wait_for_state(page, "НЕТ СВЯЗИ"))
        << text_of(page, "#connbig") << text_of(page, "#connsub");
    EXPECT_EQ(text_of(page, "#connsub"), "Маршрут не отвечает: ни один замер за 10 с не прошёл");
    EXPECT_EQ(text_of(page, "#connbtn"), "Отключить");
    EXPECT_EQ(processes_named(image), std::vector<pid_t>{engine})
        << "the engine runs on, no block started";
    EXPECT_EQ(count_lines(desktop.root() / "engine.record"), 1);

    std::ofstream(api_switch) << "";
    ASSERT_TRUE(wait_for_state(page, "ЗАЩИЩЁН")) << text_of(page, "#connbig");

    // Racing switched off while connected: a new tunnel, asked for without it.
    click(page, ".mode[data-mode=\"racing\"]");
    ASSERT_TRUE(
        page.wait_for("return document.getElementById('s-time').textContent === '00:00'", 30s));
    ASSERT_TRUE(wait_for_state(page, "ЗАЩИЩЁН"));
    const std::string last = configs().back();
    EXPECT_EQ(last.find("racing"), std::string::npos) << last;
    EXPECT_NE(last.find("&bonding=1"), std::string::npos) << last;

    // Disconnected: no figure without a tunnel.
    click(page, "#connbtn");
    ASSERT_TRUE(wait_for_state(page, "ОТКЛЮЧЕНО"));
    EXPECT_EQ(text_of(page, "#s-loss"), "—");
    EXPECT_EQ(text_of(page, "#s-traffic"), "—");
    ASSERT_EQ(click_tray_menu_item(app.process().pid(), "Выход"), "");
    EXPECT_EQ(app.process().wait_exit(20s), std::optional<int>(0))
        << read_text(desktop.log("nivro"));
}

// An engine that dies after a successful connect: the page says so, with the engine's last
// line, once the engine is gone; the next press connects again.
TEST(FullApp, AnEngineThatDiesIsShownAsLostWithItsReason) {
    DesktopSession desktop;
    ASSERT_EQ(desktop.problem(), "");
    DevService service(desktop.root() / "devservice", desktop.environment(),
                       desktop.log("devservice"));
    ASSERT_TRUE(service.up()) << read_text(desktop.log("devservice"));

    const std::string image = "e2e-die-" + std::to_string(::getpid() % 1000000);
    const std::string last_words = "FATAL[0003] start inbound/tun[tun-in]: <operation not permitted>";
    RunningApp app(desktop, NIVRO_EXE,
                   {{"NIVRO_TEST_SERVICE_URL", service.base_url()},
                    {"NIVRO_TEST_SERVICE_CA", service.ca_file().string()},
                    {"NIVRO_TEST_ENGINE_IMAGE", image},
                    {"NIVRO_STANDIN_RECORD", (desktop.root() / "engine.record").string()},
                    {"NIVRO_STANDIN_EXIT", "1"},
                    {"NIVRO_STANDIN_EXIT_AFTER_MS", "3000"},
                    {"NIVRO_STANDIN_SAY_ERR", last_words}});
    fs::copy_file(STANDIN_ENGINE_EXE, app.folder() / image);
    std::string problem = app.start();
    ASSERT_EQ(problem, "") << read_text(desktop.log("nivro"))
                           << read_text(desktop.log("webdriver"));
    WebDriver& page = app.page();
    ASSERT_TRUE(page.wait_for("return document.querySelectorAll('#routes .route').length > 0", 30s));
    // Without the kill-switch: with it, the lost tunnel would become a block.
    set_switch(page, "killswitch", false);

    for (int attempt = 0; attempt < 2; ++attempt) {
        SCOPED_TRACE(attempt);
        click(page, "#connbtn");
        ASSERT_TRUE(wait_for_state(page, "ЗАЩИЩЁН")) << text_of(page, "#connsub");
        ASSERT_NE(the_engine(image), 0);
        ASSERT_TRUE(wait_until(20s, [&] { return processes_named(image).empty(); }));
        ASSERT_TRUE(page.wait_for("return document.getElementById('connbig').textContent === 'ОБРЫВ'", 2s))
            << "two seconds after the engine's end the page reads " << text_of(page, "#connbig");
        EXPECT_EQ(text_of(page, "#connsub"), "Туннель остановился: " + last_words);
        EXPECT_EQ(text_of(page, "#tbstatetxt"), "ОТКЛЮЧЕНО");
        EXPECT_EQ(text_of(page, "#connstamp"), "Соединение потеряно");
        EXPECT_EQ(text_of(page, "#connbtn"), "Подключить");
        if (attempt == 0) save_screenshot(desktop, page, app.process().pid(), "lost");
    }
    EXPECT_EQ(count_lines(desktop.root() / "engine.record"), 2) << "no block was started";
    ASSERT_EQ(click_tray_menu_item(app.process().pid(), "Выход"), "");
    EXPECT_EQ(app.process().wait_exit(20s), std::optional<int>(0)) << read_text(desktop.log("nivro"));
}

// A program folder without the engine, as a download made without one unpacks: Connect
// says what is missing and where it belongs, not the system's error text, and nothing runs.
TEST(FullApp, AnEmptyProgramFolderShowsTheMissingEngineNotTheSystemsError) {
    DesktopSession desktop;
    ASSERT_EQ(desktop.problem(), "");
    DevService service(desktop.root() / "devservice", desktop.environment(),
                       desktop.log("devservice"));
    ASSERT_TRUE(service.up()) << read_text(desktop.log("devservice"));

    const std::string image = "e2e-none-" + std::to_string(::getpid() % 1000000);
    RunningApp app(desktop, NIVRO_EXE,
                   {{"NIVRO_TEST_SERVICE_URL", service.base_url()},
                    {"NIVRO_TEST_SERVICE_CA", service.ca_file().string()},
                    {"NIVRO_TEST_ENGINE_IMAGE", image}});
    std::string problem = app.start();
    ASSERT_EQ(problem, "") << read_text(desktop.log("nivro"))
                           << read_text(desktop.log("webdriver"));
    WebDriver& page = app.page();
    ASSERT_TRUE(
        page.wait_for("return document.querySelectorAll('#routes .route').length > 0", 30s));

    click(page, "#connbtn");
    ASSERT_TRUE(
        page.wait_for("return document.getElementById('connbig').textContent === 'ОШИБКА'", 30s))
        << text_of(page, "#connbig") << read_text(desktop.log("nivro"));
    EXPECT_EQ(text_of(page, "#connsub"),
              "Нет движка туннеля sing-box. Он должен лежать в папке программы: bin/sing-box рядом "
              "с nivro.");
    const std::string body = text_of(page, "body");
    EXPECT_EQ(body.find("No such file"), std::string::npos);
    EXPECT_EQ(body.find("tunnel_start_failed"), std::string::npos);
    EXPECT_EQ(text_of(page, "#tbstatetxt"), "ОТКЛЮЧЕНО");
    show_view(page, "settings");
    EXPECT_EQ(text_of(page, "#enginerow b"), "Движок: не найден");
    save_screenshot(desktop, page, app.process().pid(), "engine-missing");
    EXPECT_FALSE(fs::exists(app.folder() / "nivro-tunnel.json")) << "nothing written";

    ASSERT_EQ(click_tray_menu_item(app.process().pid(), "Выход"), "");
    EXPECT_EQ(app.process().wait_exit(20s), std::optional<int>(0))
        << read_text(desktop.log("nivro"));
}

// A game started after the program: the current-game card finds it, and lets it go once it
// has ended.
TEST(FullApp, TheCurrentGameCardFindsAGameThatRuns) {
    DesktopSession desktop;
    ASSERT_EQ(desktop.problem(), "");
    DevService service(desktop.root() / "devservice", desktop.environment(),
                       desktop.log("devservice"));
    ASSERT_TRUE(service.up()) << read_text(desktop.log("devservice"));
    RunningApp app(desktop, NIVRO_EXE,
                   {{"NIVRO_TEST_SERVICE_URL", service.base_url()},
                    {"NIVRO_TEST_SERVICE_CA", service.ca_file().string()}});
    std::string problem = app.start();
    ASSERT_EQ(problem, "") << read_text(desktop.log("nivro"))
                           << read_text(desktop.log("webdriver"));
    WebDriver& page = app.page();
    // The settings name what this system calls its start-up.
    EXPECT_EQ(text_of(page, "#settings .setrow .l b"), "Запуск при входе в систему");
    // This desktop has no notification service, and the switch says so.
    EXPECT_TRUE(page.wait_for("var n = document.querySelector('#settings .toggle[data-s=\"notify\"]')"
                              ".parentNode.querySelector('.noteless');"
                              "return !!n && n.textContent === 'Нет службы уведомлений: рабочий стол их не покажет'",
                              10s));
    const std::string card =
        "return document.getElementById('gname').innerText + ' | ' + "
        "document.getElementById('gamest').innerText;";
    ASSERT_TRUE(page.wait_for("return document.getElementById('gname').innerText === "
                              "'ИГРА НЕ ЗАПУЩЕНА'",
                              10s))
        << page.run_script(card).value_or(json()).dump();

    // A program under the game's image name, as Wine or Proton would show it.
    const fs::path games = desktop.root() / "games";
    fs::create_directories(games);
    fs::copy_file(STANDIN_ENGINE_EXE, games / "cs2.exe");
    Environment env = desktop.environment();
    env["NIVRO_STANDIN_RECORD"] = (games / "record").string();
    Child game({(games / "cs2.exe").string()}, env, desktop.log("game"));
    EXPECT_TRUE(page.wait_for(
        "return document.getElementById('gname').innerText === 'COUNTER-STRIKE 2'", 4s))
        << page.run_script(card).value_or(json()).dump();
    EXPECT_EQ(text_of(page, "#gamest").rfind("запущена · ", 0), 0u) << text_of(page, "#gamest");

    game.stop();
    EXPECT_TRUE(page.wait_for(
        "return document.getElementById('gname').innerText === 'ИГРА НЕ ЗАПУЩЕНА'", 4s))
        << page.run_script(card).value_or(json()).dump();
}

// The program on a desktop of its own against the development service, with the stand-in
// engine under a name of this test's own.
class AppRun {
  public:
    // `tray_bar`: a panel shows the tray's items, so the window can close into it.
    AppRun(const std::string& prefix, const Environment& extra, bool tray_bar = false)
        : service_(desktop_.root() / "devservice", desktop_.environment(), desktop_.log("devservice")),
          image_(prefix + "-" + std::to_string(::getpid() % 1000000)) {
        if (!desktop_.problem().empty()) {
            problem_ = desktop_.problem();
            return;
        }
        if (tray_bar) {
            bar_ = Child({"gtk-sni-tray-standalone", "--top", "--beginning", "-s", "32"}, desktop_.environment(),
                         desktop_.log("tray-bar"));
            if (!wait_until(30s, [&] { return window_shown(desktop_, "--class", "gtk-sni-tray-standalone"); })) {
                problem_ = "no tray bar";
                return;
            }
        }
        if (!service_.up()) {
            problem_ = "no service: " + read_text(desktop_.log("devservice"));
            return;
        }
        Environment env = {{"NIVRO_TEST_SERVICE_URL", service_.base_url()},
                           {"NIVRO_TEST_SERVICE_CA", service_.ca_file().string()},
                           {"NIVRO_TEST_ENGINE_IMAGE", image_},
                           {"NIVRO_STANDIN_RECORD", record().string()}};
        for (const auto& [k, v] : extra) env[k] = v;
        app_ = std::make_unique<RunningApp>(desktop_, built_program(NIVRO_EXE), env);
        fs::copy_file(built_program(STANDIN_ENGINE_EXE), app_->folder() / image_);
        problem_ = app_->start();
        if (problem_.empty() &&
            !page().wait_for("return document.querySelectorAll('#routes .route').length > 0", 30s)) {
            problem_ = "no routes on the page";
        }
        if (!problem_.empty()) problem_ += read_text(desktop_.log("nivro"));
    }

    const std::string& problem() const { return problem_; }
    DesktopSession& desktop() { return desktop_; }
    DevService& service() { return service_; }
    RunningApp& app() { return *app_; }
    WebDriver& page() { return app_->page(); }
    const std::string& image() const { return image_; }
    fs::path record() const { return desktop_.root() / "engine.record"; }
    // Connects that reached the service.
    int connects() const {
        static const std::regex line(R"re("POST /api/nivro/connect[^"]*" 200 )re");
        std::string text = read_text(desktop_.log("devservice"));
        return static_cast<int>(std::distance(std::sregex_iterator(text.begin(), text.end(), line),
                                              std::sregex_iterator()));
    }
    void quit() {
        ASSERT_EQ(click_tray_menu_item(app_->process().pid(), "Выход"), "");
        EXPECT_EQ(app_->process().wait_exit(20s), std::optional<int>(0)) << read_text(desktop_.log("nivro"));
        EXPECT_TRUE(processes_named(image_).empty());
    }

    ~AppRun() { bar_.stop(2s); }

  private:
    DesktopSession desktop_;
    Child bar_;
    DevService service_;
    std::string image_;
    std::unique_ptr<RunningApp> app_;
    std::string problem_;
};

// The kill-switch is on by default: a tunnel that dies becomes a block of the traffic it
// captured, until the user disconnects; a block that cannot hold says so.
TEST(FullApp, ALostTunnelWithTheKillSwitchOnIsABlockUntilDisconnected) {
    const std::string last_words = "FATAL[0004] outbound/vless[proxy]: connection reset by peer";
    struct Case {
        const char* name;
        const char* exit_if_config;  // empty: the block's engine dies as well
    };
    for (const Case& c : {Case{"the block holds", "\"server\""}, Case{"the block dies too", ""}}) {
        SCOPED_TRACE(c.name);
        AppRun run("e2e-ks", {{"NIVRO_STANDIN_EXIT", "1"},
                              {"NIVRO_STANDIN_EXIT_AFTER_MS", "3000"},
                              {"NIVRO_STANDIN_EXIT_IF_CONFIG", c.exit_if_config},
                              {"NIVRO_STANDIN_SAY_ERR", last_words}});
        ASSERT_EQ(run.problem(), "");
        WebDriver& page = run.page();
        const std::string connected_with = read_text(run.app().folder() / "nivro-tunnel.json");
        click(page, "#connbtn");
        ASSERT_TRUE(wait_for_state(page, "ЗАЩИЩЁН")) << text_of(page, "#connsub");
        const json service_config = json::parse(read_text(run.app().folder() / "nivro-tunnel.json"));
        ASSERT_TRUE(service_config.contains("outbounds")) << connected_with;

        if (std::string(c.exit_if_config).empty()) {
            ASSERT_TRUE(page.wait_for("return document.getElementById('connbig').textContent === 'ОБРЫВ'", 20s))
                << text_of(page, "#connbig") << " " << text_of(page, "#connsub");
            // Two lines: the tunnel's end, then the block's.
            EXPECT_EQ(text_of(page, "#connsub"), "Туннель остановился.kill-switch не сработал: " + last_words);
            EXPECT_TRUE(wait_until(5s, [&] { return processes_named(run.image()).empty(); }));
            EXPECT_EQ(count_lines(run.record()), 2) << "the block was tried once";
            run.quit();
            continue;
        }

        ASSERT_TRUE(page.wait_for("return document.getElementById('connbig').textContent === 'БЛОКИРОВКА'", 20s))
            << text_of(page, "#connbig") << " " << text_of(page, "#connsub");
        EXPECT_EQ(text_of(page, "#connsub"), "Туннель упал, интернет заблокирован kill-switch'ем: " + last_words);
        EXPECT_EQ(text_of(page, "#connbtn"), "Отключить");
        // One engine runs, on a configuration that captures what the tunnel did and lets
        // nothing out.
        const pid_t block = the_engine(run.image());
        ASSERT_NE(block, 0);
        const json blocking = json::parse(read_text(run.app().folder() / "nivro-tunnel.json"));
        EXPECT_EQ(blocking["inbounds"], service_config["inbounds"]);
        EXPECT_FALSE(blocking.contains("outbounds"));
        EXPECT_FALSE(blocking.contains("dns"));
        EXPECT_EQ(blocking["route"], json::parse(R"({"rules":[{"action":"reject","method":"drop"}]})"));
        EXPECT_EQ(process_arguments(block)[3], (run.app().folder() / "nivro-tunnel.json").string());
        EXPECT_EQ(fs::status(run.app().folder() / "nivro-tunnel.json").permissions() & fs::perms::all,
                  fs::perms::owner_read | fs::perms::owner_write);
        save_screenshot(run.desktop(), page, run.app().process().pid(), "blocked");

        // "Отключить" lifts the block.
        click(page, "#connbtn");
        ASSERT_TRUE(wait_for_state(page, "ОТКЛЮЧЕНО"));
        EXPECT_TRUE(wait_until(10s, [&] { return processes_named(run.image()).empty(); }));
        EXPECT_EQ(count_lines(run.record()), 2);
        run.quit();
    }
}

// With the window hidden in the tray, a selected game that starts connects once; the
// desktop's notification service hears of the boost, the connect and the disconnect.
TEST(FullApp, AGameThatStartsWhileHiddenConnectsOnceAndTheDesktopIsTold) {
    NotificationService notifications;
    ASSERT_EQ(notifications.problem(), "");
    AppRun run("e2e-boost", {}, true);
    ASSERT_EQ(run.problem(), "");
    WebDriver& page = run.page();
    EXPECT_EQ(run.connects(), 0);
    EXPECT_FALSE(page.run_script("return !!document.querySelector('#settings .noteless')").value_or(json(true)))
        << "this desktop has a notification service";
    // Closing goes to the tray.
    page.run_script("window.__NIVRO__.win('close'); return true;");
    ASSERT_TRUE(wait_until(10s, [&] { return !window_shown(run.desktop(), "--pid", std::to_string(run.app().process().pid())); }))
        << "the window did not hide";

    const fs::path games = run.desktop().root() / "games";
    fs::create_directories(games);
    fs::copy_file(STANDIN_ENGINE_EXE, games / "cs2.exe");
    Environment env = run.desktop().environment();
    env["NIVRO_STANDIN_RECORD"] = (games / "record").string();
    Child game({(games / "cs2.exe").string()}, env, run.desktop().log("game"));
    // The watch looks every 3 s; the connect itself takes its own moment.
    ASSERT_TRUE(wait_until(4s, [&] { return run.connects() == 1; })) << "connects: " << run.connects() << read_text(run.desktop().log("nivro"));
    ASSERT_TRUE(wait_for_state(page, "ЗАЩИЩЁН")) << text_of(page, "#connsub");
    const pid_t engine = the_engine(run.image());
    ASSERT_NE(engine, 0);

    // The same game started again while connected: nothing.
    Child again({(games / "cs2.exe").string()}, env, run.desktop().log("game-again"));
    std::this_thread::sleep_for(7s);  // two scans of the watch
    EXPECT_EQ(run.connects(), 1);
    EXPECT_EQ(processes_named(run.image()), std::vector<pid_t>{engine});

    page.run_script("document.getElementById('connbtn').click(); return true;");
    ASSERT_TRUE(wait_for_state(page, "ОТКЛЮЧЕНО"));
    using Notes = std::vector<NotificationService::Note>;
    ASSERT_TRUE(notifications.wait_for([](const Notes& n) { return n.size() >= 3; }, 10s))
        << notifications.notes().size();
    Notes notes = notifications.notes();
    ASSERT_EQ(notes.size(), 3u);
    EXPECT_EQ(notes[0].summary, "NIVRO: автобуст");
    EXPECT_NE(notes[0].body.find("Counter-Strike 2"), std::string::npos) << notes[0].body;
    EXPECT_EQ(notes[1].summary, "NIVRO: подключено");
    EXPECT_EQ(notes[1].body.rfind("Маршрут ", 0), 0u) << notes[1].body;
    EXPECT_NE(notes[1].body.find("пинг"), std::string::npos) << notes[1].body;
    EXPECT_EQ(notes[2].summary, "NIVRO: отключено");
    for (const auto& note : notes) {
        EXPECT_EQ(note.app_name, "NIVRO");
        EXPECT_LE(note.summary.size(), 800u);
    }
    game.stop();
    again.stop();
    run.quit();
}


// The page's web process dies (a crash, or over its memory limit): the window loads the page
// again, which asks what really runs and shows the tunnel that never stopped.
TEST(FullApp, ACrashedWebProcessComesBackWithTheTunnelThatRuns) {
    AppRun run("e2e-crash", {});
    ASSERT_EQ(run.problem(), "");
    WebDriver& page = run.page();
    click(page, "#connbtn");
    ASSERT_TRUE(wait_for_state(page, "ЗАЩИЩЁН")) << text_of(page, "#connsub");
    const pid_t engine = the_engine(run.image());
    ASSERT_NE(engine, 0);

    std::vector<pid_t> web;
    for (pid_t pid : processes_named("WebKitWebProcess")) {
        std::string stat = read_text("/proc/" + std::to_string(pid) + "/stat");
        std::istringstream rest(stat.substr(stat.rfind(')') + 2));
        char state = 0;
        pid_t parent = 0;
        rest >> state >> parent;
        if (parent == run.app().process().pid()) web.push_back(pid);
    }
    ASSERT_EQ(web.size(), 1u);
    ::kill(web[0], SIGKILL);
    // The driver's session ends with the page it drove: a new one finds the page loaded again.
    std::string error;
    EXPECT_TRUE(wait_until(3s, [&] {
        page.close_session();
        if (!page.open_session(error)) return false;
        return page.run_script("return document.readyState === 'complete' &&"
                               " document.getElementById('connbig').textContent === 'ЗАЩИЩЁН'")
                   .value_or(json()) == json(true);
    })) << text_of(page, "#connbig") << error << page.last_error() << read_text(run.desktop().log("nivro"));
    EXPECT_EQ(text_of(page, "#tbstatetxt"), "ЗАЩИЩЁН");
    EXPECT_EQ(processes_named(run.image()), std::vector<pid_t>{engine}) << "the tunnel never stopped";

    click(page, "#connbtn");
    ASSERT_TRUE(wait_for_state(page, "ОТКЛЮЧЕНО"));
    EXPECT_TRUE(wait_until(10s, [&] { return processes_named(run.image()).empty(); }));
    run.quit();
}

// "Отмена" while the start waits for its engine: the page says so once the attempt answers,
// and no engine is left, whether the engine came up late or never.
TEST(FullApp, ACancelledStartThatWaitsForItsEngineLeavesNone) {
    for (const auto& [name, slow] : std::vector<std::pair<const char*, Environment>>{
             {"up after 3 s", {{"NIVRO_STANDIN_STARTED_AFTER_MS", "3000"}}},
             {"never up", {{"NIVRO_STANDIN_HANG_START", "1"}}}}) {
        SCOPED_TRACE(name);
        AppRun run("e2e-cancel", slow);
        ASSERT_EQ(run.problem(), "");
        WebDriver& page = run.page();
        click(page, "#connbtn");
        ASSERT_NE(the_engine(run.image()), 0);
        EXPECT_EQ(text_of(page, "#connbig"), "ПОДКЛЮЧЕНИЕ");
        EXPECT_EQ(text_of(page, "#connbtn"), "Отмена");
        click(page, "#connbtn");
        ASSERT_TRUE(page.wait_for("return document.getElementById('connsub').textContent === 'Подключение отменено.'", 20s))
            << text_of(page, "#connbig") << " / " << text_of(page, "#connsub");
        EXPECT_TRUE(wait_until(10s, [&] { return processes_named(run.image()).empty(); })) << "the start left an engine";
        EXPECT_EQ(text_of(page, "#tbstatetxt"), "ОТКЛЮЧЕНО");
        run.quit();
    }
}

// A polite end from outside is a quit: the engine (a block too) stops, then NIVRO ends with
// status 0; a start still waiting for its engine is given up at once.
TEST(FullApp, APoliteEndFromOutsideIsAQuit) {
    struct Case {
        const char* name;
        int signal;
        bool kill_switch;
        bool hangs;  // the engine never comes up: the connect still waits when the signal comes
    };
    for (const Case& c : {Case{"SIGTERM while connected", SIGTERM, false, false},
                          Case{"SIGINT with the kill-switch on", SIGINT, true, false},
                          Case{"SIGHUP while the start waits", SIGHUP, false, true}}) {
        SCOPED_TRACE(c.name);
        Environment extra;
        if (c.hangs) extra["NIVRO_STANDIN_HANG_START"] = "1";
        AppRun run("e2e-sig", extra);
        ASSERT_EQ(run.problem(), "");
        WebDriver& page = run.page();
        set_switch(page, "killswitch", c.kill_switch);
        click(page, "#connbtn");
        if (c.hangs) {
            ASSERT_NE(the_engine(run.image()), 0);
            EXPECT_EQ(text_of(page, "#connbig"), "ПОДКЛЮЧЕНИЕ");
        } else {
            ASSERT_TRUE(wait_for_state(page, "ЗАЩИЩЁН")) << text_of(page, "#connsub");
            ASSERT_NE(the_engine(run.image()), 0);
        }
        const auto sent = std::chrono::steady_clock::now();
        ASSERT_EQ(::kill(run.app().process().pid(), c.signal), 0);
        EXPECT_EQ(run.app().process().wait_exit(20s), std::optional<int>(0))
            << read_text(run.desktop().log("nivro"));
        EXPECT_LT(std::chrono::steady_clock::now() - sent, 5s)
            << "the quit waited for the engine's start";
        EXPECT_TRUE(processes_named(run.image()).empty()) << "an engine was left running";
        EXPECT_EQ(count_lines(run.record()), 1) << "no block was started on the way out";
    }
}

// The real program as a user without rights, in network and mount namespaces of its own
// (tests/e2e/full/as_user.sh), against the development service's configuration with its
// TUN interface: the kernel decides what the engine may do.
TEST(RightsApp, ATunnelThatNeedsRightsAsksForThemOnceAndTheKernelAgrees) {
    ASSERT_NE(::geteuid(), 0u) << "run through as_user.sh";
    const char* pkexec_dir = std::getenv("NIVRO_E2E_BIN");
    ASSERT_TRUE(pkexec_dir && *pkexec_dir);
    const fs::path pkexec = fs::path(pkexec_dir) / "nivro-standin-pkexec";
    const std::string last_words = "FATAL[0002] outbound/shadowsocks[proxy]: connection refused";
    // The engine on the route "DE" ends two seconds after its start, for a reason of its own.
    AppRun run("e2e-rights", {{"NIVRO_TEST_PKEXEC", pkexec.string()},
                              {"NIVRO_STANDIN_EXIT", "1"},
                              {"NIVRO_STANDIN_EXIT_AFTER_MS", "2000"},
                              {"NIVRO_STANDIN_EXIT_IF_CONFIG", "de.pop.nivro.invalid"},
                              {"NIVRO_STANDIN_SAY_ERR", last_words}});
    ASSERT_EQ(run.problem(), "");
    WebDriver& page = run.page();
    const fs::path engine = run.app().folder() / run.image();
    const auto interface_up = [] { return ::if_nametoindex("nivro-tun") != 0; };
    set_switch(page, "killswitch", false);

    // 1. No rights: the press is answered at once and nothing runs.
    click(page, "#connbtn");
    ASSERT_TRUE(page.wait_for("return document.getElementById('connbig').textContent === 'НУЖНЫ ПРАВА'", 30s))
        << text_of(page, "#connbig") << " / " << text_of(page, "#connsub");
    EXPECT_EQ(text_of(page, "#tbstatetxt"), "ОТКЛЮЧЕНО");
    EXPECT_EQ(text_of(page, "#connbtn"), "Выдать права");
    EXPECT_FALSE(fs::exists(run.record())) << "no engine was started";
    EXPECT_EQ(run.connects(), 0);
    save_screenshot(run.desktop(), page, run.app().process().pid(), "needs-rights");

    // 2. "Выдать права": pkexec runs setcap on the engine, and the connect the user asked for follows.
    click(page, "#connbtn");
    ASSERT_TRUE(wait_for_state(page, "ЗАЩИЩЁН")) << text_of(page, "#connsub") << read_text(run.desktop().log("nivro"));
    EXPECT_EQ(read_text(pkexec.string() + ".record"),
              json::array({"/usr/sbin/setcap", "cap_net_admin,cap_net_bind_service,cap_net_raw+ep", engine.string()})
                      .dump() +
                  "\n");
    EXPECT_TRUE(wait_until(10s, interface_up)) << "the engine holds its interface";
    ASSERT_NE(the_engine(run.image()), 0);

    click(page, "#connbtn");
    ASSERT_TRUE(wait_for_state(page, "ОТКЛЮЧЕНО"));
    EXPECT_TRUE(wait_until(10s, [&] { return processes_named(run.image()).empty(); }));
    EXPECT_TRUE(wait_until(10s, [&] { return !interface_up(); }));

    // 3. A replaced engine has lost its rights: the next press asks again.
    fs::copy_file(built_program(STANDIN_ENGINE_EXE), engine, fs::copy_options::overwrite_existing);
    click(page, "#connbtn");
    ASSERT_TRUE(page.wait_for("return document.getElementById('connbig').textContent === 'НУЖНЫ ПРАВА'", 30s))
        << text_of(page, "#connbig");
    EXPECT_TRUE(processes_named(run.image()).empty());

    // 4. With its rights again, an engine that ends for a reason of its own is a lost tunnel.
    click(page, "#connbtn");
    ASSERT_TRUE(wait_for_state(page, "ЗАЩИЩЁН")) << text_of(page, "#connsub");
    show_view(page, "routes");
    click(page, "#routes .route[data-r=\"DE\"]");
    show_view(page, "connect");
    ASSERT_TRUE(page.wait_for("return document.getElementById('connbig').textContent === 'ОБРЫВ'", 30s))
        << text_of(page, "#connbig") << " / " << text_of(page, "#connsub");
    EXPECT_EQ(text_of(page, "#connsub"), "Туннель остановился: " + last_words);
    EXPECT_TRUE(wait_until(10s, [&] { return !interface_up(); }));
    run.quit();
}

}  // namespace
}  // namespace nivro::e2e
