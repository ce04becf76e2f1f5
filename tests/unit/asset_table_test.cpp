// The packaged page: every file of ui/ in the table, bytes intact, headers, 404s.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "shell/asset_table.h"
#include "shell/page_response.h"

namespace nivro::shell {
namespace {

namespace fs = std::filesystem;

std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Returns the value of the header, or an empty string when it is absent; a name sent twice fails
// the test here, so callers compare one value. Names are matched with their exact case.
std::string header(const PageResponse& r, std::string_view name) {
    std::string found;
    int count = 0;
    for (const auto& [n, v] : r.headers) {
        if (n == name) {
            found = v;
            ++count;
        }
    }
    EXPECT_LE(count, 1) << name;
    return found;
}

const std::string csp = content_security_policy("https://svc.example:8443");

// Checks both directions: each file on disk must load with equal bytes, then the set of packed
// paths must equal the set found on disk, which also catches an entry whose file is gone.
TEST(AssetTable, HoldsEveryPageFileWithItsBytes) {
    const fs::path ui = NIVRO_UI_DIR;
    std::set<std::string> on_disk;
    for (const auto& entry : fs::recursive_directory_iterator(ui)) {
        if (!entry.is_regular_file()) continue;
        // ui/vendor/a.js becomes /vendor/a.js; generic_string gives forward slashes on any
        // platform, as the lookup needs.
        const std::string path = "/" + entry.path().lexically_relative(ui).generic_string();
        on_disk.insert(path);
        auto bytes = load_asset(path);
        ASSERT_TRUE(bytes.has_value()) << path;
        // A plain comparison inside EXPECT_TRUE keeps a mismatch from printing whole binary files,
        // which EXPECT_EQ would do.
        EXPECT_TRUE(*bytes == slurp(entry.path())) << path << " differs from the file";
    }
    std::set<std::string> packed;
    for (const auto& a : packed_assets()) packed.insert(std::string(a.path));
    EXPECT_EQ(packed, on_disk);
    // Two empty sets would be equal too, so this proves that the folder was really walked.
    ASSERT_TRUE(on_disk.count("/index.html"));

    // Text compresses: proof that the table holds Brotli and not raw copies.
    for (const auto& a : packed_assets()) {
        if (a.path.ends_with(".js") || a.path.ends_with(".css") || a.path.ends_with(".html")) {
            EXPECT_LT(a.packed.size(), a.size) << a.path;
        }
    }
}

TEST(AssetTable, ServesFilesWithTypeAndPolicy) {
    struct Case {
        std::string path;
        std::string type;
    };
    std::vector<Case> cases = {{"/", "text/html; charset=utf-8"}, {"/index.html", "text/html; charset=utf-8"}};
    // The rows come from the table itself, so a new file is covered without an edit here, provided
    // its extension is one of the six below.
    for (const auto& a : packed_assets()) {
        if (a.path.ends_with(".css")) cases.push_back({std::string(a.path), "text/css; charset=utf-8"});
        if (a.path.ends_with(".js")) cases.push_back({std::string(a.path), "text/javascript; charset=utf-8"});
        if (a.path.ends_with(".woff2")) cases.push_back({std::string(a.path), "font/woff2"});
        if (a.path.ends_with(".png")) cases.push_back({std::string(a.path), "image/png"});
        if (a.path.ends_with(".jpg")) cases.push_back({std::string(a.path), "image/jpeg"});
        if (a.path.ends_with(".svg")) cases.push_back({std::string(a.path), "image/svg+xml"});
    }
    for (const auto& c : cases) {
        PageResponse r = page_response(c.path, csp);
        EXPECT_EQ(r.status, 200) << c.path;
        EXPECT_EQ(header(r, "Content-Type"), c.type) << c.path;
        EXPECT_EQ(header(r, "Content-Length"), std::to_string(r.body.size())) << c.path;
        EXPECT_EQ(header(r, "Content-Security-Policy"), csp) << c.path;
        EXPECT_EQ(header(r, "X-Content-Type-Options"), "nosniff") << c.path;
    }
    EXPECT_EQ(page_response("/", csp).body, *load_asset("/index.html"));
}

// Lookup is by exact path: a change of case, a missing or doubled leading slash, a trailing slash,
// a folder name and an undecoded %00 each miss. load_asset must refuse the same strings, and the
// 404 carries the same policy headers as a page.
TEST(AssetTable, UnknownPathsAre404WithTheSameProtection) {
    for (std::string path : {"/nope.html", "/INDEX.HTML", "index.html", "/../index.html", "/vendor/", "/vendor",
                             "/index.html/", "/index.html%00", "//index.html"}) {
        PageResponse r = page_response(path, csp);
        EXPECT_EQ(r.status, 404) << path;
        EXPECT_EQ(header(r, "Content-Type"), "text/plain; charset=utf-8") << path;
        EXPECT_EQ(header(r, "Content-Security-Policy"), csp) << path;
        EXPECT_EQ(header(r, "X-Content-Type-Options"), "nosniff") << path;
        EXPECT_FALSE(load_asset(path).has_value()) << path;
    }
}

TEST(AssetTable, PolicyNamesOnlyOwnOriginAndTheService) {
    EXPECT_EQ(csp,
              "default-src 'self'; style-src 'self' 'unsafe-inline'; font-src 'self'; img-src 'self' data:; "
              "connect-src 'self' https://svc.example:8443");
}

}  // namespace
}  // namespace nivro::shell
