// The page inside NIVRO.exe: the cross-build packs every file of ui/, and the page's
// origin answers each with its bytes and headers, through the function the web view's
// request handler uses.
#include <gtest/gtest.h>

#include <set>

#include "shell/asset_table.h"
#include "shell/page_origin.h"
#include "support/wintest.h"

namespace nivro::wintest {
namespace {

// The name is compared exactly, letter case included, and the first match wins. A missing header
// comes back as an empty string, so it fails a comparison with a value such as "nosniff".
std::string header(const shell::PageResponse& r, std::string_view name) {
    for (const auto& [n, v] : r.headers) {
        if (n == name) return v;
    }
    return {};
}

TEST(PageAssets, EveryFileOfThePageIsServedWithItsBytesAndHeaders) {
    const fs::path ui = from_host_path(NIVRO_UI_DIR);
    const std::string csp = shell::content_security_policy("https://svc.example");
    std::set<std::string> on_disk;
    for (const auto& entry : fs::recursive_directory_iterator(ui)) {
        if (!entry.is_regular_file()) continue;
        std::string path = "/";
        // generic_string() turns Windows backslashes into the forward slashes a URI needs:
        // vendor\fonts.css under ui becomes "/vendor/fonts.css".
        path += entry.path().lexically_relative(ui).generic_string();
        on_disk.insert(path);
        const auto r = shell::response_for_uri("nivro://app" + path, csp);
        ASSERT_EQ(r.status, 200) << path;
        EXPECT_TRUE(r.body == read_file(entry.path())) << path;
        EXPECT_EQ(header(r, "Content-Type"), shell::content_type_for(path)) << path;
        EXPECT_EQ(header(r, "Content-Security-Policy"), csp) << path;
        EXPECT_EQ(header(r, "X-Content-Type-Options"), "nosniff") << path;
    }
    std::set<std::string> packed;
    for (const auto& a : shell::packed_assets()) packed.insert(std::string(a.path));
    // The loop finds files that were not packed; comparing the sets also finds packed entries with
    // no file behind them.
    EXPECT_EQ(packed, on_disk);
    // Two empty sets would compare equal, so the count is fixed too. It has to change whenever a
    // file is added or removed.
    EXPECT_EQ(packed.size(), 93u);
}

TEST(PageAssets, AnythingElseIsNotFound) {
    for (const char* uri :
         {"nivro://app/nothing.html", "nivro://app/vendor/../../index.html",
          "nivro://app/vendor%2ffonts.css", "nivro://other/index.html", "https://app/index.html"}) {
        EXPECT_EQ(shell::response_for_uri(uri, "x").status, 404) << uri;
    }
}

}  // namespace
}  // namespace nivro::wintest
