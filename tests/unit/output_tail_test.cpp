// The bounded memory of a child's last lines.
#include "platform/output_tail.h"

#include <gtest/gtest.h>

#include <string>

namespace nivro::platform {
namespace {

TEST(OutputTail, TheLastLineWithTextWhateverTheChunksAndBlankLinesAfterIt) {
    struct Case {
        const char* name;
        std::vector<std::string> chunks;
        std::string last;
    };
    const std::vector<Case> cases = {
        {"nothing", {}, ""},
        {"one line", {"started\n"}, "started"},
        {"split across writes", {"FAT", "AL: bad con", "fig\nnext"}, "next"},
        {"an unfinished line counts", {"one\ntwo"}, "two"},
        {"blank lines after it", {"FATAL: x\n\n  \r\n\t\n"}, "FATAL: x"},
        {"carriage returns kept as written", {"a\r\n"}, "a\r"},
        {"only blank lines", {"\n \n"}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        OutputTail tail;
        for (const auto& chunk : c.chunks) tail.add(chunk);
        EXPECT_EQ(tail.last_nonempty_line(), c.last);
    }
}

TEST(OutputTail, HoldsAtMostSixtyFourLinesOrSixteenKiB) {
    OutputTail lines;
    for (int i = 0; i < 10000; ++i) lines.add("line " + std::to_string(i) + "\n");
    EXPECT_LE(lines.held_bytes(), OutputTail::max_bytes);
    EXPECT_EQ(lines.last_nonempty_line(), "line 9999");
    // 64 lines of about 9 bytes: the line count is the limit here.
    EXPECT_LE(lines.held_bytes(), 64u * 10u);

    OutputTail wide;
    for (int i = 0; i < 100; ++i) wide.add(std::string(1000, 'w') + "\n");
    EXPECT_LE(wide.held_bytes(), OutputTail::max_bytes);
    EXPECT_GE(wide.held_bytes(), OutputTail::max_bytes - 1000);

    // One endless line keeps its start and stays bounded.
    OutputTail endless;
    endless.add("start ");
    for (int i = 0; i < 1000; ++i) endless.add(std::string(1000, 'e'));
    EXPECT_LE(endless.held_bytes(), OutputTail::max_bytes);
    EXPECT_EQ(endless.last_nonempty_line().rfind("start ", 0), 0u);
    endless.add("\nafter\n");
    EXPECT_EQ(endless.last_nonempty_line(), "after");
}

}  // namespace
}  // namespace nivro::platform
