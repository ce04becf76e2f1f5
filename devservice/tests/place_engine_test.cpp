#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <fstream>

#include "temp_folder.h"

extern char** environ;

namespace nivro::devservice {
namespace {

namespace fs = std::filesystem;
using test::TempFolder;

std::string read_file(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

void write_file(const fs::path& file, const std::string& text) {
    std::ofstream(file, std::ios::binary) << text;
}

// Runs the build step that puts the stand-in engine beside the program.
int place(const fs::path& source, const fs::path& folder) {
    // The -D definitions come before -P because CMake only passes a script the ones given ahead of
    // it.
    std::vector<std::string> args = {CMAKE_EXE,
                                     "-DSOURCE=" + source.string(),
                                     "-DFOLDER=" + folder.string(),
                                     "-DNAME=sing-box",
                                     "-P",
                                     PLACE_ENGINE_SCRIPT};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Only standard output is discarded, so error messages from CMake still reach the test's
    // output.
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    int rc = posix_spawn(&pid, CMAKE_EXE, &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return -1;
    int status = 0;
    waitpid(pid, &status, 0);
    // A failed spawn and death by signal both give -1, so neither can be taken for success.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(PlaceStandinEngine, PlacesAndRefreshesItsOwnCopyButNeverARealEngine) {
    TempFolder tmp;
    const fs::path standin = tmp.path() / "nivro-standin-engine";
    const fs::path engine = tmp.path() / "sing-box";
    write_file(standin, "stand-in v1");
    // Sets the execute bit on the source, so the check on the copy shows whether the script
    // carries it over.
    fs::permissions(standin, fs::perms::owner_all);

    ASSERT_EQ(place(standin, tmp.path()), 0);
    EXPECT_EQ(read_file(engine), "stand-in v1");
    EXPECT_TRUE((fs::status(engine).permissions() & fs::perms::owner_exec) != fs::perms::none);

    write_file(standin, "stand-in v2");  // rebuilt
    ASSERT_EQ(place(standin, tmp.path()), 0);
    EXPECT_EQ(read_file(engine), "stand-in v2");

    write_file(engine, "the real engine");  // dropped in by hand
    write_file(standin, "stand-in v3");
    ASSERT_EQ(place(standin, tmp.path()), 0);
    EXPECT_EQ(read_file(engine), "the real engine");

    // In this folder nothing was placed earlier, so the script has no copy of its own to compare
    // with and must still leave the file as it is.
    TempFolder fresh;  // a real engine there before any build
    write_file(fresh.path() / "sing-box", "another real engine");
    ASSERT_EQ(place(standin, fresh.path()), 0);
    EXPECT_EQ(read_file(fresh.path() / "sing-box"), "another real engine");
}

}  // namespace
}  // namespace nivro::devservice
