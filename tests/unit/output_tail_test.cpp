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
    // Chunks are joined before lines are cut: the three writes of the split case make "FATAL: bad
    // config" and the unfinished "next". Spaces, tabs and carriage returns alone make a line
    // blank, yet a carriage return after text stays in the result.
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

TEST(OutputTail, TheLastFailureLineIsOnlyWhatTheEngineLoggedAsAFailure) {
    // One error and then 100 INFO lines of under 80 bytes each: more than 64 lines but well below
    // 16 KiB, so the line limit pushes the error out. It can only be found if the failure is
    // remembered apart from the held lines.
    std::string scrolled = "ERROR[0003] outbound/shadowsocks[proxy]: connection refused\n";
    for (int i = 0; i < 100; ++i) scrolled += "INFO[0004] [1 2ms] inbound/tun[tun-in]: connection to host-" + std::to_string(i) + ".example:443\n";
    struct Case {
        const char* name;
        std::string output;
        std::string failure;
    };
    // The level may follow a time stamp or sit inside colour codes, and the line comes back with
    // both intact. It has to be a whole word, so ERRORS and FATALITY don't count. For a crash the
    // message line is wanted, not the stack trace after it. Where an INFO line comes last, the
    // plain last line would give away the visited host.
    const std::vector<Case> cases = {
        {"FATAL after INFO", "INFO[0000] inbound/tun[tun-in]: started\nFATAL[0000] start service: x\n", "FATAL[0000] start service: x"},
        {"an INFO line after it names a visited host",
         "ERROR[0003] dial tcp: refused\nINFO[0004] [123 5ms] inbound/tun: connection to secret.example:443\n",
         "ERROR[0003] dial tcp: refused"},
        {"only INFO", "INFO[0004] inbound connection to secret.example:443\n", ""},
        {"WARN is no failure", "WARN[0001] dns: slow\n", ""},
        {"with time stamps", "+0000 2026-12-15 01:02:03 ERROR [1234 10ms] outbound/ss: refused\nINFO x\n",
         "+0000 2026-12-15 01:02:03 ERROR [1234 10ms] outbound/ss: refused"},
        {"coloured and unfinished", "INFO[0000] a\n\x1b[31mPANIC\x1b[0m[0009] gone", "\x1b[31mPANIC\x1b[0m[0009] gone"},
        {"a Go panic's first line",
         "INFO[0000] a\npanic: runtime error: invalid memory address\n\ngoroutine 1 [running]:\nmain.main()\n\t/x.go:3 +0x1d\n",
         "panic: runtime error: invalid memory address"},
        {"a fatal runtime error", "fatal error: concurrent map writes\n\ngoroutine 7 [running]:\n", "fatal error: concurrent map writes"},
        {"a word, not a level", "ERRORS: none\nFATALITY\n", ""},
        {"scrolled out of the tail", scrolled, "ERROR[0003] outbound/shadowsocks[proxy]: connection refused"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        OutputTail tail;
        tail.add(c.output);
        EXPECT_EQ(tail.last_failure_line(), c.failure);
    }
}

TEST(OutputTail, StartedOnlyWhenTheEngineSaysSoAtInfo) {
    const struct {
        const char* output;
        // Both the INFO level and the engine's own start message are needed: an inbound that
        // reports "started" is not enough, nor is the message at DEBUG or without a level. The
        // coloured case has no line end, so an unfinished line counts too.
        bool started;
    } cases[] = {
        {"INFO[0000] sing-box started (0.12s)\n", true},
        {"+0800 2026-01-01 00:00:00 INFO sing-box started (0.104s)\n", true},
        {"\x1b[36mINFO\x1b[0m[0000] sing-box started (0.00s)", true},
        {"DEBUG[0000] sing-box started (0.1s)\n", false},
        {"INFO[0000] router: updated rule-sets\n", false},
        {"INFO[0000] inbound/tun[tun-in]: started at nivro-tun\n", false},
        {"sing-box started\n", false},
    };
    for (const auto& c : cases) {
        OutputTail tail;
        tail.add(c.output);
        EXPECT_EQ(tail.started(), c.started) << c.output;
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
    // Here the bytes are the limit: 64 such lines would take about 64000 bytes, so only some 16
    // fit.
    for (int i = 0; i < 100; ++i) wide.add(std::string(1000, 'w') + "\n");
    EXPECT_LE(wide.held_bytes(), OutputTail::max_bytes);
    // Guards against dropping too much: whole lines go, so the tail may fall short of the limit by
    // less than about one line.
    EXPECT_GE(wide.held_bytes(), OutputTail::max_bytes - 1000);

    // One endless line keeps its start and stays bounded.
    OutputTail endless;
    endless.add("start ");
    // About a million bytes without a line end, so there is no older line to drop and the line
    // itself has to be cut.
    for (int i = 0; i < 1000; ++i) endless.add(std::string(1000, 'e'));
    EXPECT_LE(endless.held_bytes(), OutputTail::max_bytes);
    // rfind from position 0 is a starts-with test: the cut must take the end of the line, not its
    // beginning.
    EXPECT_EQ(endless.last_nonempty_line().rfind("start ", 0), 0u);
    // The line end closes the overlong line. What follows must be taken in as a new line, not
    // thrown away with the excess.
    endless.add("\nafter\n");
    EXPECT_EQ(endless.last_nonempty_line(), "after");
}

}  // namespace
}  // namespace nivro::platform
