// The portable archive: unpacked anywhere, its program starts and serves its page.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <set>

#include "desktop_session.h"
#include "tray_menu.h"
#include "webdriver.h"

namespace nivro::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

// Extracts the archive named by an environment variable into a desktop session's folder, checks
// the tree on disk, then launches the program there and questions its page over WebDriver. Whether
// a second variable names an engine decides which files, licences, readme text and engine row are
// expected. Order matters: the app must be up before the driver attaches to its inspector port,
// and a driver session must be open before a script runs. ASSERT guards what later steps depend
// on, while EXPECT lets the remaining checks still report. The run ends by quitting the app from
// its tray menu.
TEST(PortableArchive, UnpacksIntoOneFolderWhoseProgramServesItsPage) {
    const char* archive = std::getenv("NIVRO_E2E_ARCHIVE");
    ASSERT_TRUE(archive && fs::exists(archive))
        << "the archive is made by the packaging test first";

    DesktopSession desktop;
    ASSERT_EQ(desktop.problem(), "");
    // The space in this name puts a path with a blank through the unpacking and the launch.
    const fs::path place = desktop.root() / "Portable Apps";
    fs::create_directories(place);
    Child tar({"tar", "-xzf", archive, "-C", place.string()}, desktop.environment(),
              desktop.log("tar"));
    ASSERT_EQ(tar.wait_exit(60s), std::optional<int>(0)) << read_text(desktop.log("tar"));

    std::vector<fs::path> tops;
    for (const auto& entry : fs::directory_iterator(place)) tops.push_back(entry.path());
    // Fatal on a mismatch, because tops[0] is read next and an empty folder would leave nothing to
    // index.
    ASSERT_EQ(tops.size(), 1u) << "one folder";
    const fs::path folder = tops[0];
    // Searching backwards from position 0 can match only at the start, so this is a prefix test:
    // "nivro-1" gives 0, "my-nivro-1" gives npos.
    EXPECT_EQ(folder.filename().string().rfind("nivro-", 0), 0u) << folder;

    EXPECT_TRUE(fs::is_symlink(folder / "nivro"));
    // read_symlink returns the stored target unresolved, so an absolute link to the very same
    // program would fail here.
    EXPECT_EQ(fs::read_symlink(folder / "nivro"), fs::path("bin/nivro"))
        << "relative, so the folder can move";
    struct stat st {};
    ASSERT_EQ(::stat((folder / "bin" / "nivro").c_str(), &st), 0);
    EXPECT_TRUE(st.st_mode & S_IXUSR);
    EXPECT_TRUE(fs::exists(folder / "bin" / "sing-box.README.txt"))
        << "the engine's place and rights";
    // The engine the build was given (the stand-in plays it in test builds), its owner's
    // alone, with its licence and notice; a build given none has only the place for it.
    const char* given = std::getenv("NIVRO_E2E_ARCHIVE_ENGINE");
    // An unset variable and an empty one both mean no engine; the null test must come before the
    // dereference.
    const bool ships_engine = given && *given;
    const std::string readme = read_text(folder / "README.txt");
    if (ships_engine) {
        ASSERT_TRUE(fs::exists(folder / "bin" / "sing-box"));
        // Compared inside EXPECT_TRUE so that a mismatch prints the short message and not the
        // contents of two binaries.
        EXPECT_TRUE(read_text(folder / "bin" / "sing-box") == read_text(given))
            << "not the engine given";
        struct stat engine_stat {};
        ASSERT_EQ(::stat((folder / "bin" / "sing-box").c_str(), &engine_stat), 0);
        // The mask drops the file type but keeps the set-id and sticky bits: a regular file's
        // 0100700 becomes 0700, while 0755 would fail.
        EXPECT_EQ(engine_stat.st_mode & 07777, 0700u);
        EXPECT_NE(readme.find("bin/sing-box               the tunnel engine, sing-box 1.13.2"),
                  std::string::npos)
            << readme;
        EXPECT_NE(read_text(folder / "share" / "licenses" / "nivro" / "sing-box-NOTICE.txt")
                      .find("sing-box, version 1.13.2"),
                  std::string::npos);
    } else {
        EXPECT_FALSE(fs::exists(folder / "bin" / "sing-box"));
        EXPECT_NE(readme.find("this download has none, put it there"), std::string::npos) << readme;
    }
    EXPECT_TRUE(fs::exists(folder / "share" / "applications" / "net.nivro.app.desktop"));
    EXPECT_TRUE(fs::exists(folder / "share" / "icons" / "hicolor" / "128x128" / "apps" /
                           "net.nivro.app.png"));
    // Directory iteration has no fixed order; comparing sets ignores it, yet still fails on a
    // missing or an extra file.
    std::set<std::string> licences;
    for (const auto& entry : fs::directory_iterator(folder / "share" / "licenses" / "nivro")) {
        licences.insert(entry.path().filename().string());
    }
    std::set<std::string> expected_licences{"MIT-TablerIcons.txt", "MIT-flag-icons.txt",
                                            "OFL-JetBrainsMono.txt", "OFL-Manrope.txt",
                                            "OFL-Oswald.txt"};
    if (ships_engine) expected_licences.insert({"GPL-3.0-sing-box.txt", "sing-box-NOTICE.txt"});
    EXPECT_EQ(licences, expected_licences);

    // Started through the launcher at the top, as a user would, with no service around.
    int inspector = free_port(), driver_port = free_port();
    Environment env = desktop.environment();
    // The app's web view listens for inspection on this port, and the driver's --target below must
    // name the same one.
    env["WEBKIT_INSPECTOR_SERVER"] = "127.0.0.1:" + std::to_string(inspector);
    Child app({(folder / "nivro").string(), "--automation"}, env, desktop.log("nivro"), place);
    // The wait also ends when the app dies, which spares the full 30 s; running() is then asked
    // again, since an early exit satisfies the wait too.
    ASSERT_TRUE(
        wait_until(30s, [&] { return tray_item_registered(app.pid()) || !app.running(); }) &&
        app.running())
        << read_text(desktop.log("nivro"));
    Child driver({"WebKitWebDriver", "--port=" + std::to_string(driver_port),
                  "--target=127.0.0.1:" + std::to_string(inspector)},
                 env, desktop.log("webdriver"));
    WebDriver page(driver_port);
    std::string error;
    ASSERT_TRUE(page.open_session(error)) << error << read_text(desktop.log("webdriver"));

    ASSERT_TRUE(page.wait_for("return document.readyState === 'complete'", 30s));
    auto facts = page.run_script(
        "return {href: location.href, title: document.title, button: "
        "!!document.getElementById('connbtn'),"
        " styled: getComputedStyle(document.body).backgroundColor,"
        " bridge: typeof window.__NIVRO__};");
    ASSERT_TRUE(facts) << page.last_error();
    EXPECT_EQ((*facts)["href"].get<std::string>().rfind("nivro://app/", 0), 0u) << facts->dump();
    EXPECT_EQ((*facts)["title"], "NIVRO");
    EXPECT_EQ((*facts)["button"], true);
    // Computed colours come back in rgb() form however the stylesheet spells them; a body with no
    // background set would give a transparent value.
    EXPECT_EQ((*facts)["styled"], "rgb(6, 18, 46)") << "app.css applied";
    EXPECT_EQ((*facts)["bridge"], "object");
    // The route list went through the program to a service that is not there.
    EXPECT_TRUE(page.wait_for(
        "return document.getElementById('routes').textContent.indexOf('Нет связи') === 0", 40s));
    EXPECT_TRUE(page.wait_for(
        "return document.fonts.check('bold 16px Oswald') && document.fonts.status === 'loaded'",
        10s));
    // The program asked the engine beside it for its version.
    const std::string engine_row = ships_engine ? "Движок: sing-box 1.13.2" : "Движок: не найден";
    EXPECT_TRUE(page.wait_for(
        "var b = document.querySelector('#enginerow b'); return !!b && b.textContent === '" +
            engine_row + "'",
        10s))
        << page.run_script(
                   "var b = document.querySelector('#enginerow b'); return b ? b.textContent : "
                   "null;")
               .value_or(nlohmann::json())
               .dump();

    ASSERT_EQ(click_tray_menu_item(app.pid(), "Выход"), "");
    // Compared with an optional holding 0, so a missing exit code fails just as a non-zero one
    // does.
    EXPECT_EQ(app.wait_exit(20s), std::optional<int>(0)) << read_text(desktop.log("nivro"));
    driver.stop(2s);
}

}  // namespace
}  // namespace nivro::e2e
