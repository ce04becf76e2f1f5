// The POSIX process layer on its own: what the supervisor builds on.
#include "platform/process.h"

#include <gtest/gtest.h>

#include "tunnel_test_support.h"

namespace nivro {
namespace {

using test::EngineFolder;

// A start that entered the child's folder first and only then resolved the relative program path
// would look for it under "elsewhere" and fail.
TEST(ProcessTest, RelativeProgramIsFoundFromOurFolderNotTheChildsOne) {
    EngineFolder folder;
    auto elsewhere = folder.root() / "elsewhere";
    std::filesystem::create_directories(elsewhere);
    auto cwd = std::filesystem::current_path();
    std::filesystem::current_path(folder.dir());
    auto started = platform::start_process(folder.image(), {"run"}, elsewhere);
    // The current folder belongs to the whole process, so it is put back before the first
    // assertion that could leave the test.
    std::filesystem::current_path(cwd);
    ASSERT_TRUE(std::holds_alternative<platform::ChildProcess>(started))
        << std::get<platform::SystemError>(started).text();
    auto lines = folder.wait_records(1);
    ASSERT_EQ(lines.size(), 1u);
    // The child's own record shows that it runs in the requested folder, although its program was
    // found from ours.
    EXPECT_EQ(lines[0]["cwd"], elsewhere.string());
    auto& child = std::get<platform::ChildProcess>(started);
    platform::kill_process(child);
    platform::wait_process(child);
}

// After the first wait the child's pid is free for reuse by the system, so the later kill and wait
// must cope with a child that is already gone.
TEST(ProcessTest, KillAndWaitAreHarmlessOnAnEndedAndReapedChild) {
    EngineFolder folder;
    // Set before the start, because a child gets its environment when it is started.
    test::ScopedEnv exit_at_once("NIVRO_STANDIN_EXIT", "0");
    auto started = platform::start_process(folder.engine(), {}, folder.dir());
    ASSERT_TRUE(std::holds_alternative<platform::ChildProcess>(started));
    auto& child = std::get<platform::ChildProcess>(started);
    platform::wait_process(child);
    platform::kill_process(child);
    platform::wait_process(child);
    EXPECT_TRUE(test::zombie_children().empty());
}

// A folder that cannot be entered must come back as the error of the start itself, not as a child
// that runs briefly and ends.
TEST(ProcessTest, MissingWorkingFolderIsAStartFailure) {
    EngineFolder folder;
    auto started = platform::start_process(folder.engine(), {}, folder.root() / "gone");
    ASSERT_TRUE(std::holds_alternative<platform::SystemError>(started));
    EXPECT_EQ(std::get<platform::SystemError>(started).text(),
              "No such file or directory (os error 2)");
}

}  // namespace
}  // namespace nivro
