// The two settings commands through the real dispatcher, against temporary folders.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "core/core_commands.h"
#include "core/settings_store.h"
#include "support/test_pki.h"

namespace nivro {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// Calls set_start_minimized and set_autostart by name through dispatch, then checks both the JSON
// answer and the files left on disk. The fixture points the configuration at a folder inside a
// temporary one, so nothing of the user's own settings is touched. Several tests change config
// after SetUp has built the command bodies and expect the next call to follow the change, so the
// bodies must not work from a copy taken at the start. The autostart tests are left out on
// Windows.
std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Replaces the content but creates no folders; with the parent missing, the stream fails without
// an exception and no file appears.
void spit(const fs::path& p, std::string_view text) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << text;
}

// bodies is declared after config and state, which it was built from, so it is destroyed before
// them.
struct Settings : ::testing::Test {
    test::TempDir dir;
    AppState state;
    CoreConfig config;
    CommandBodies bodies;
    fs::path flag;

    void SetUp() override {
        // This folder does not exist yet. Commands and the flag query have to create what they
        // need below it.
        config.data_base = dir.path() / "config";
        config.app_id = "net.nivro.test";
        config.product_name = "NIVRO";
        config.executable = "/opt/nivro/nivro";
        bodies = make_command_bodies(config, state);
        flag = dir.path() / "config" / "net.nivro.test" / "start_minimized";
    }

    // An outcome other than JSON is recorded as a failure and returned as null, so the caller's
    // comparison fails as well instead of std::get throwing.
    json call(std::string_view name, const json& args) {
        auto outcome = dispatch(bodies, name, args);
        EXPECT_TRUE(std::holds_alternative<json>(outcome)) << name << " " << args.dump();
        return std::holds_alternative<json>(outcome) ? std::get<json>(outcome) : json();
    }
};

TEST_F(Settings, StartMinimizedWritesOneByteAndDeletesWhateverIsThere) {
    const json ok = {{"ok", true}};
    EXPECT_EQ(call("set_start_minimized", {{"on", true}}), ok);
    EXPECT_EQ(call("set_start_minimized", {{"on", true}}), ok);
    // Two calls still leave "1" and not "11": the file is overwritten, not appended to.
    EXPECT_EQ(slurp(flag), "1");

    spit(flag, "written by hand, long text");
    EXPECT_EQ(call("set_start_minimized", {{"on", true}}), ok);
    EXPECT_EQ(slurp(flag), "1");

    // On POSIX, deleting a file needs write permission on its folder, not on the file, so a
    // read-only flag can still be switched off.
    fs::permissions(flag, fs::perms::owner_read);
    EXPECT_EQ(call("set_start_minimized", {{"on", false}}), ok);
    EXPECT_FALSE(fs::exists(flag));

    // Switching off what is already off is a success, and the folder stays.
    EXPECT_EQ(call("set_start_minimized", {{"on", false}}), ok);
    EXPECT_TRUE(fs::is_directory(flag.parent_path()));
}

TEST_F(Settings, StartMinimizedWithoutDataBaseCannotBeSetAndIsNotSet) {
    // Without a base folder there is nowhere to store the flag, so switching on fails. Switching
    // off succeeds, because the wanted state already holds.
    config.data_base.reset();
    EXPECT_EQ(call("set_start_minimized", {{"on", true}}), (json{{"ok", false}}));
    EXPECT_EQ(call("set_start_minimized", {{"on", false}}), (json{{"ok", true}}));
    EXPECT_FALSE(fs::exists(dir.path() / "config"));
    EXPECT_FALSE(start_minimized_flag(config.data_base, config.app_id));
}

TEST_F(Settings, FlagIsSetByAnythingAtThePath) {
    EXPECT_FALSE(start_minimized_flag(config.data_base, config.app_id));
    EXPECT_TRUE(fs::is_directory(flag.parent_path())) << "the folder is made on the way";

    // Existence alone counts: an empty file is as good as one holding "1".
    spit(flag, "");
    EXPECT_TRUE(start_minimized_flag(config.data_base, config.app_id));
    fs::remove(flag);
    fs::create_directory(flag);
    EXPECT_TRUE(start_minimized_flag(config.data_base, config.app_id));
#ifndef _WIN32
    fs::remove(flag);
    // The link points to nothing, so a check that follows links, as fs::exists does, would say no.
    // The query has to look at the entry itself.
    fs::create_symlink(dir.path() / "nowhere", flag);
    EXPECT_TRUE(start_minimized_flag(config.data_base, config.app_id));
#endif
}

// A flag that could not be written or deleted is reported; the page puts its switch back.
TEST_F(Settings, StartMinimizedFailuresAnswerNotOk) {
    const json ok = {{"ok", true}};
    const json not_ok = {{"ok", false}};

    // A folder in the flag's place: no file can be written there; an empty one is removed
    // like any flag, one with something inside is not.
    fs::create_directories(flag / "inside");
    // flag is now a folder with something in it, so it can be neither opened for writing nor
    // removed, and it goes on counting as set.
    EXPECT_EQ(call("set_start_minimized", {{"on", true}}), not_ok);
    EXPECT_EQ(call("set_start_minimized", {{"on", false}}), not_ok);
    EXPECT_TRUE(start_minimized_flag(config.data_base, config.app_id));
    fs::remove(flag / "inside");
    EXPECT_EQ(call("set_start_minimized", {{"on", false}}), ok);
    EXPECT_FALSE(start_minimized_flag(config.data_base, config.app_id));

    // A file where the application data folder should be: nothing can be written below it,
    // and no flag is there to delete.
    fs::remove_all(dir.path() / "config");
    spit(dir.path() / "config", "a file where the folder should be");
    EXPECT_EQ(call("set_start_minimized", {{"on", true}}), not_ok);
    EXPECT_FALSE(start_minimized_flag(config.data_base, config.app_id));
    // A path below a regular file cannot exist, so the deletion finds nothing to do and that
    // counts as done, unlike the write above.
    EXPECT_EQ(call("set_start_minimized", {{"on", false}}), ok);
}

#ifndef _WIN32
// The XDG autostart entry; the Windows Run value is tested with the Windows build.
TEST_F(Settings, AutostartEntryQuotesTheExecutable) {
    struct Case {
        std::string executable;
        std::string exec_line;
    };
    const Case cases[] = {
        {"/opt/nivro/nivro", R"(Exec="/opt/nivro/nivro")"},
        {"/home/a b/NIVRO app/nivro", R"(Exec="/home/a b/NIVRO app/nivro")"},
        {"/tmp/100%/nivro", R"(Exec="/tmp/100%%/nivro")"},
        {R"(/tmp/q"u`o$te/nivro)", R"(Exec="/tmp/q\\"u\\`o\\$te/nivro")"},
        {R"(/tmp/back\slash/nivro)", R"(Exec="/tmp/back\\\\slash/nivro")"},
    };
    const fs::path entry = dir.path() / "config" / "autostart" / "NIVRO.desktop";
    // All cases write the same entry, so from the second one on this also shows that an older
    // entry is replaced.
    for (const auto& c : cases) {
        config.executable = c.executable;
        EXPECT_EQ(call("set_autostart", {{"on", true}}), (json{{"ok", true}})) << c.executable;
        const std::string text = slurp(entry);
        EXPECT_TRUE(text.starts_with("[Desktop Entry]\n")) << text;
        EXPECT_NE(text.find("\nName=NIVRO\n"), std::string::npos) << text;
        EXPECT_NE(text.find("\nType=Application\n"), std::string::npos) << text;
        // The newlines on both sides make it a match of the whole line, so leftovers before or
        // after the command would be noticed.
        EXPECT_NE(text.find("\n" + c.exec_line + "\n"), std::string::npos) << text;
    }
    // Only the entry itself is left in the folder.
    EXPECT_EQ(std::distance(fs::directory_iterator(entry.parent_path()), fs::directory_iterator()), 1);

    EXPECT_EQ(call("set_autostart", {{"on", false}}), (json{{"ok", true}}));
    EXPECT_FALSE(fs::exists(entry));
    EXPECT_EQ(call("set_autostart", {{"on", false}}), (json{{"ok", true}}));
}

TEST_F(Settings, AutostartFailuresAnswerNotOk) {
    const json not_ok = {{"ok", false}};
    // A line break in the path would split the Exec line in two, so the command has to refuse it.
    config.executable = "/tmp/line\nbreak/nivro";
    EXPECT_EQ(call("set_autostart", {{"on", true}}), not_ok);

    // Back to a good path, so the next failure can come only from the file that blocks the
    // autostart folder.
    config.executable = "/opt/nivro/nivro";
    fs::create_directories(dir.path() / "config");
    spit(dir.path() / "config" / "autostart", "a file where the folder should be");
    EXPECT_EQ(call("set_autostart", {{"on", true}}), not_ok);

    config.data_base.reset();
    EXPECT_EQ(call("set_autostart", {{"on", true}}), not_ok);
}
#endif

}  // namespace
}  // namespace nivro
