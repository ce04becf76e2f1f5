// The packaged origin serves the table and nothing else: no path that climbs, hides a
// slash or a dot behind an escape, carries a query or differs in any byte from a table
// path reaches a file, and a refusal never echoes what was asked.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "shell/asset_table.h"
#include "shell/page_response.h"

namespace nivro::shell {
namespace {

const std::string csp = content_security_policy("https://svc.example:8443");

void expect_refused(const std::string& path) {
    SCOPED_TRACE(::testing::PrintToString(path));
    EXPECT_FALSE(load_asset(path).has_value());
    PageResponse r = page_response(path, csp);
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.body, "not found");
    std::map<std::string, std::string> headers(r.headers.begin(), r.headers.end());
    EXPECT_EQ(headers["Content-Security-Policy"], csp);
    EXPECT_EQ(headers["X-Content-Type-Options"], "nosniff");
    EXPECT_EQ(headers["Content-Type"], "text/plain; charset=utf-8");
}

std::string percent_encode_byte(unsigned char c, bool lower) {
    const char* digits = lower ? "0123456789abcdef" : "0123456789ABCDEF";
    return std::string{'%', digits[c >> 4], digits[c & 15]};
}

TEST(FaultScheme, PathsAroundTheTableReachNothing) {
    const std::vector<std::string> cases = {
        "/..", "/.", "/../", "/../../../../etc/passwd", "/etc/passwd", "/ui/index.html",
        "/vendor/../index.html", "/./index.html", "/vendor/./fonts.css", "/vendor//fonts.css",
        "/%2e%2e/index.html", "/vendor/%2E%2E/index.html", "/vendor/..%2Findex.html",
        "%2Findex.html", "/vendor%2Ffonts.css", "/vendor%2ffonts.css", "/vendor%5Cfonts.css",
        "\\index.html", "/vendor\\fonts.css", "/%69ndex.html", "/index%2Ehtml",
        "/index.html?", "/index.html?x=1", "/?x=1", "/index.html#top", "/index.html;x",
        "/index.html ", " /index.html", "/index.html\n", std::string("/index.html\0.js", 15),
        "/index.htm", "/index.html.br", "/index.html~", std::string(5000, '/'),
        "/" + std::string(100000, 'a'), "nivro://app/index.html", "/\xff\xfe",
    };
    for (const auto& path : cases) expect_refused(path);
}

TEST(FaultScheme, EveryVariantOfEveryTablePathIsRefused) {
    std::set<std::string> table;
    for (const auto& a : packed_assets()) table.insert(std::string(a.path));
    ASSERT_FALSE(table.empty());

    int tried = 0;
    for (const std::string& path : table) {
        std::vector<std::string> variants = {
            path + "?v=1", path + "#x", path + "/", path + "%00", "/." + path, "/.." + path, "/x/.." + path,
        };
        for (std::size_t i = 0; i < path.size(); ++i) {
            const auto c = static_cast<unsigned char>(path[i]);
            // The byte escaped, in both letter cases of the escape.
            for (bool lower : {false, true}) {
                variants.push_back(path.substr(0, i) + percent_encode_byte(c, lower) + path.substr(i + 1));
            }
            if (c == '/') variants.push_back(path.substr(0, i) + "\\" + path.substr(i + 1));
            if (c >= 'a' && c <= 'z') {
                variants.push_back(path.substr(0, i) + static_cast<char>(c - 32) + path.substr(i + 1));
            }
        }
        for (const auto& v : variants) {
            if (table.count(v)) continue;  // another file's own path
            expect_refused(v);
            ++tried;
        }
    }
    RecordProperty("variants", tried);
}

}  // namespace
}  // namespace nivro::shell
