// set_start_minimized through nivro-invoke.exe: the flag file below the data folder, and
// an answer that says whether it could be written or deleted.
#include <gtest/gtest.h>

#include <fstream>

#include "build_config.h"
#include "support/wintest.h"

namespace nivro::wintest {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

struct StartMinimized : ::testing::Test {
    TempFolder data{L" данные"};
    fs::path flag = data.path() / build::app_id / L"start_minimized";

    std::string call(bool on) {
        Finished run = run_captured(helper(L"nivro-invoke.exe"),
                                    {L"--data-dir", data.path().wstring(), L"set_start_minimized",
                                     on ? L"{\"on\":true}" : L"{\"on\":false}"},
                                    30s, DETACHED_PROCESS);
        EXPECT_EQ(run.exit_code, 0u) << run.out;
        return run.last_line();
    }
};

TEST_F(StartMinimized, WritesAndDeletesTheFlagReadOnlyToo) {
    EXPECT_EQ(call(true), R"({"ok":true})");
    EXPECT_EQ(read_file(flag), "1");
    ASSERT_TRUE(SetFileAttributesW(flag.c_str(), FILE_ATTRIBUTE_READONLY));
    EXPECT_EQ(call(false), R"({"ok":true})");
    EXPECT_FALSE(fs::exists(flag));
    EXPECT_EQ(call(false), R"({"ok":true})");
}

TEST_F(StartMinimized, AFlagThatCannotBeWrittenOrDeletedAnswersNotOk) {
    // A folder with something inside in the flag's place.
    fs::create_directories(flag / L"inside");
    EXPECT_EQ(call(true), R"({"ok":false})");
    EXPECT_EQ(call(false), R"({"ok":false})");
    EXPECT_TRUE(fs::is_directory(flag / L"inside"));

    // A file where the application data folder should be.
    fs::remove_all(data.path() / build::app_id);
    std::ofstream(data.path() / build::app_id) << "a file where the folder should be";
    EXPECT_EQ(call(true), R"({"ok":false})");
    EXPECT_EQ(call(false), R"({"ok":true})");
}

}  // namespace
}  // namespace nivro::wintest
