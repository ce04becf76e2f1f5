/*
 * Table-driven checks of the query helpers, which split a query string into raw pairs,
 * percent-decode one text and judge whether a text is plain. Splitting leaves escapes untouched,
 * so decoding is a separate step. That way an escaped comma inside a value can still be told from
 * a literal one.
 */
#include "query.h"

#include <gtest/gtest.h>

namespace nivro::devservice {
namespace {

TEST(DevQuery, PercentDecodingIsStrict) {
    struct Case {
        const char* in;
        std::optional<std::string> out;
    };
    // A plus sign stays a plus. A cut-short or non-hex escape fails the whole text: in "%%41" the
    // first escape would be "%4", and a percent sign is no hex digit.
    const Case cases[] = {
        {"", ""},
        {"cs2.exe", "cs2.exe"},
        {"League%20of%20Legends.exe", "League of Legends.exe"},
        {"a+b", "a+b"},
        {"%2c%2C", ",,"},
        {"%41%62", "Ab"},
        {"%", std::nullopt},
        {"a%", std::nullopt},
        {"a%4", std::nullopt},
        {"%4g", std::nullopt},
        {"%%41", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(percent_decode(c.in), c.out);
    }
}

TEST(DevQuery, PlainTextIsWellFormedUtf8WithoutControls) {
    struct Case {
        std::string text;
        bool plain;
    };
    // The explicit length of 3 keeps the zero byte, at which a bare literal would end.
    const Case cases[] = {
        {"cs2.exe", true},
        {"\xD0\xB8\xD0\xB3\xD1\x80\xD0\xB0", true},  // Cyrillic
        {"\xE2\x82\xAC", true},                      // euro sign
        {"\xF0\x9F\x8E\xAE", true},                  // four-byte form
        {std::string("a\0b", 3), false},
        {"tab\there", false},
        {"del\x7F", false},
        {"\xC2\x85", false},  // C1 control
        {"\xFF", false},
        {"\xC0\xAE", false},          // overlong "."
        {"\xE0\x80\xAE", false},      // overlong "."
        {"\xED\xA0\x80", false},      // surrogate
        {"\xF4\x90\x80\x80", false},  // beyond U+10FFFF
        {"\xD0", false},              // cut short
        {"\xE2\x82", false},
        {"\x80", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.text));
        EXPECT_EQ(is_plain_text(c.text), c.plain);
    }
}

TEST(DevQuery, SplitKeepsValuesRaw) {
    using Pairs = std::vector<std::pair<std::string, std::string>>;
    EXPECT_EQ(split_query("route=SE&procs=a%2Cb,c"),
              (Pairs{{"route", "SE"}, {"procs", "a%2Cb,c"}}));
    // The empty piece in "&&" gives no pair, while "=c" gives one with an empty name. Only the
    // first equals sign splits, so "d=e=f" keeps "e=f" as its value.
    EXPECT_EQ(split_query("a&&b=&=c&d=e=f"),
              (Pairs{{"a", ""}, {"b", ""}, {"", "c"}, {"d", "e=f"}}));
    EXPECT_TRUE(split_query("").empty());
}

}  // namespace
}  // namespace nivro::devservice
