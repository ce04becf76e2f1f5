/*
 * Pins the text of a request log line built from fixed times, and the escaping of whatever the
 * peer sent.
 */
#include "request_log.h"

#include <gtest/gtest.h>

namespace nivro::devservice {
namespace {

TEST(DevRequestLog, OneLineWithTheRequestAndItsAnswer) {
    auto when = std::chrono::system_clock::from_time_t(1700000000);
    std::string line = log_line(
        {"127.0.0.1", "GET", "/api/nivro/config?route=SE&system=1", 200, 1234, "NIVRO/0.1"}, when);
    EXPECT_EQ(line,
              "2023-11-14T22:13:20Z 127.0.0.1 \"GET /api/nivro/config?route=SE&system=1\" 200 1234 "
              "\"NIVRO/0.1\"");
}

TEST(DevRequestLog, PeerTextCannotBreakOrFakeALine) {
    auto when = std::chrono::system_clock::from_time_t(0);
    std::string line = log_line(
        {"127.0.0.1", "GET", "/x", 404, 0, "evil\n1970-01-01T00:00:00Z fake \"quoted\"\\\xFF"},
        when);
    // A raw newline would start a second, forged entry. The backslash is escaped as well, so a
    // peer that sends the characters \x0a literally cannot pass them off as an escaped newline.
    EXPECT_EQ(line.find('\n'), std::string::npos);
    EXPECT_NE(line.find("evil\\x0a1970"), std::string::npos) << line;
    EXPECT_NE(line.find("\\x22quoted\\x22\\x5c\\xff\""), std::string::npos) << line;
}

}  // namespace
}  // namespace nivro::devservice
