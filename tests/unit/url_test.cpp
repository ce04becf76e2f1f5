// Addresses are parsed as a browser would before they are sent.
#include <gtest/gtest.h>

#include "core/url.h"

namespace nivro {
namespace {

TEST(WhatwgNormalize, EncodesOnlyWhatMayNotStandInEachPart) {
    struct Case {
        const char* in;
        const char* out;
    };
    const Case cases[] = {
        {"https://h/api/nivro/routes", "https://h/api/nivro/routes"},
        {"https://h:8443/api/nivro/config?route=SE&procs=League of Legends.exe,cs2.exe",
         "https://h:8443/api/nivro/config?route=SE&procs=League%20of%20Legends.exe,cs2.exe"},
        // Query set: space " # < > ' and non-ASCII; everything else stays, %, & and = included.
        {"https://h/c?a=\"<x>'`{}|%41&b=c", "https://h/c?a=%22%3Cx%3E%27`{}|%41&b=c"},
        {"https://h/c?r=Стокгольм", "https://h/c?r=%D0%A1%D1%82%D0%BE%D0%BA%D0%B3%D0%BE%D0%BB%D1%8C%D0%BC"},
        // Path set additionally encodes ` { } but not '.
        {"https://h/a b/`{}'", "https://h/a%20b/%60%7B%7D'"},
        // The fragment is never sent; tabs and newlines vanish; outer spaces are trimmed.
        {"  https://h/c?x=1#frag ment", "https://h/c?x=1"},
        {"https://h/c?x=\t1\n2", "https://h/c?x=12"},
        {"HTTPS://h", "https://h/"},
        {"https://h\\a\\b?q", "https://h/a/b?q"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        auto out = whatwg_normalize(c.in);
        ASSERT_TRUE(out);
        EXPECT_EQ(*out, c.out);
    }
    for (const char* bad : {"", "not a url", "ftp://h/x", "https://", "https:///x", "https://a b/"}) {
        EXPECT_FALSE(whatwg_normalize(bad)) << bad;
    }
}

TEST(PercentEncodeComponent, KeepsOnlyUnreservedCharacters) {
    EXPECT_EQ(percent_encode_component("League of Legends.exe"), "League%20of%20Legends.exe");
    EXPECT_EQ(percent_encode_component("a&b=c#d%e,f/g?h+i"), "a%26b%3Dc%23d%25e%2Cf%2Fg%3Fh%2Bi");
    EXPECT_EQ(percent_encode_component("AZaz09-._~"), "AZaz09-._~");
    EXPECT_EQ(percent_encode_component("Мир"), "%D0%9C%D0%B8%D1%80");
}

}  // namespace
}  // namespace nivro
