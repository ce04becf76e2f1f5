// The rules of the page's origin that both web views follow, the bridge's wire form where
// the web view carries bare messages, and the texts of a web view that cannot start.
#include "shell/page_origin.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "shell/bridge_message.h"
#include "shell/webview_failure.h"

namespace nivro::shell {
namespace {

using nlohmann::json;

// The four rules are checked separately for each address, since they do not follow from one
// another: a blank page may fill a frame but not the top level, and an address may be refused by
// all four.
TEST(PageOrigin, WhatMayBeShownWhere) {
    struct Case {
        const char* uri;
        bool inside, top, frame, outside;
    };
    const Case cases[] = {
        {"nivro://app/index.html", true, true, true, false},
        {"nivro://app/", true, true, true, false},
        {"nivro://app", false, false, false, false},
        {"nivro://application/index.html", false, false, false, false},
        {"nivro://app.evil/index.html", false, false, false, false},
        {"NIVRO://APP/index.html", false, false, false, false},
        {"about:blank", false, false, true, false},
        {"about:srcdoc", false, false, true, false},
        {"https://example.invalid/", false, false, false, true},
        {"HTTP://example.invalid/", false, false, false, true},
        {"mailto:help@example.invalid", false, false, false, true},
        {"tel:+100", false, false, false, true},
        {"file:///C:/Windows/win.ini", false, false, false, false},
        {"javascript:alert(1)", false, false, false, false},
        {"https:", false, false, false, false},
        {"", false, false, false, false},
    };
    for (const auto& c : cases) {
        // The address is printed on failure because all rows share these four lines.
        EXPECT_EQ(inside_page_origin(c.uri), c.inside) << c.uri;
        EXPECT_EQ(top_navigation_allowed(c.uri), c.top) << c.uri;
        EXPECT_EQ(frame_navigation_allowed(c.uri), c.frame) << c.uri;
        EXPECT_EQ(opens_outside(c.uri), c.outside) << c.uri;
    }
}

// A query or a fragment does not change which file is served, while any other difference in the
// spelling of the address ends in 404.
TEST(PageOrigin, RequestsAreAnsweredFromTheTableByPathAlone) {
    const std::string csp = content_security_policy("https://svc.example");
    const auto index = response_for_uri("nivro://app/index.html", csp);
    // Fatal on failure, because the loop below takes this body as its reference.
    ASSERT_EQ(index.status, 200);
    for (const char* same :
         {"nivro://app/", "nivro://app/index.html?x=1", "nivro://app/index.html#top"}) {
        const auto r = response_for_uri(same, csp);
        EXPECT_EQ(r.status, 200) << same;
        EXPECT_EQ(r.body, index.body) << same;
    }
    // The path is looked up as written, with no decoding and no tidying: "%69" stands for "i", yet
    // "%69ndex.html" is not found, and a doubled slash is not folded into one. Another host or
    // scheme gets the same 404, even with a path that exists.
    for (const char* missing :
         {"nivro://app/none.js", "nivro://app/vendor/..%2findex.html", "nivro://app/%69ndex.html",
          "nivro://app//index.html", "nivro://other/index.html", "https://app/index.html"}) {
        EXPECT_EQ(response_for_uri(missing, csp).status, 404) << missing;
    }
}

// Checked first on a response built by hand, where the whole text can be compared, then on a
// served one, where only the headers that matter are looked for.
TEST(PageOrigin, HeaderBlockIsOneLinePerHeader) {
    PageResponse r;
    r.headers = {{"Content-Type", "text/html; charset=utf-8"},
                 {"X-Content-Type-Options", "nosniff"}};
    // CR LF stands between two headers and not behind the last one.
    EXPECT_EQ(header_block(r),
              "Content-Type: text/html; charset=utf-8\r\nX-Content-Type-Options: nosniff");
    const auto served = response_for_uri("nivro://app/app.js", "default-src 'self'");
    const std::string block = header_block(served);
    EXPECT_NE(block.find("Content-Type: text/javascript; charset=utf-8"), std::string::npos)
        << block;
    EXPECT_NE(block.find("Content-Security-Policy: default-src 'self'"), std::string::npos)
        << block;
    EXPECT_NE(block.find("X-Content-Type-Options: nosniff"), std::string::npos) << block;
    // The search starts at the last character, so it finds a line feed only at the very end and
    // ignores those between headers.
    EXPECT_EQ(block.find('\n', block.size() - 1), std::string::npos)
        << "no line end after the last header";
}

// An empty result means "not a call". Text that does not parse must give that too, and not an
// exception.
TEST(BridgeMessage, OnlyAnObjectWithAWholeNumberIdIsACall) {
    struct Case {
        const char* text;
        std::optional<std::int64_t> id;
    };
    // The range runs from 0 to 9007199254740992, which is 2^53: beyond it a double, the number
    // type of JavaScript, no longer holds every whole number. One more is refused, as are -1, 1.5
    // and the string "1". Zero is a valid id, so callers must test for presence and not for truth.
    const Case cases[] = {
        {R"({"id":1,"cmd":"get_routes","args":{}})", 1},
        {R"({"id":0,"op":"minimize"})", 0},
        {R"({"id":9007199254740992,"op":"hide"})", 9007199254740992},
        {R"({"id":9007199254740993,"op":"hide"})", std::nullopt},
        {R"({"id":-1,"op":"hide"})", std::nullopt},
        {R"({"id":1.5,"op":"hide"})", std::nullopt},
        {R"({"id":"1","op":"hide"})", std::nullopt},
        {R"({"cmd":"get_routes"})", std::nullopt},
        {R"([1,2])", std::nullopt},
        {R"("text")", std::nullopt},
        {"{not json", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(bridge_message_id(c.text), c.id) << c.text;
}

TEST(BridgeMessage, AnswersCarryTheIdAndTheValueAsJson) {
    // Both sides are parsed before they are compared, so key order and spacing do not matter. The
    // value is embedded as JSON and not as a quoted string; its own "ok" is separate from the
    // outer one, which tells a resolution from a rejection.
    EXPECT_EQ(json::parse(bridge_resolution(7, R"({"ok":true,"routes":[]})")),
              json::parse(R"({"id":7,"ok":true,"value":{"ok":true,"routes":[]}})"));
    EXPECT_EQ(json::parse(bridge_resolution(8, "null")),
              json::parse(R"({"id":8,"ok":true,"value":null})"));
    // The error is plain text, unlike the value above, so its quotes and line end must be escaped
    // on the way in.
    EXPECT_EQ(json::parse(bridge_rejection(9, "unknown command \"x\"\n")),
              json::parse(R"({"id":9,"ok":false,"error":"unknown command \"x\"\n"})"));
    // A text that is not UTF-8 still makes valid JSON.
    EXPECT_FALSE(json::parse(bridge_rejection(1, "bad \xff byte"), nullptr, false).is_discarded());
}

TEST(WebViewFailure, RuntimeVersions) {
    // The major version is the number before the first dot; what follows, even a channel name, is
    // ignored.
    EXPECT_EQ(runtime_major_version("120.0.2210.91"), 120);
    EXPECT_EQ(runtime_major_version("109.0.1518.78"), 109);
    EXPECT_EQ(runtime_major_version("131.0.2903.40 beta"), 131);
    EXPECT_EQ(runtime_major_version("86"), 86);
    EXPECT_EQ(runtime_major_version(""), std::nullopt);
    EXPECT_EQ(runtime_major_version("beta"), std::nullopt);
    // A letter inside the first part spoils the whole version: the answer is nothing, not 12.
    EXPECT_EQ(runtime_major_version("12a.0"), std::nullopt);
}

TEST(WebViewFailure, EveryFailureSaysWhatIsMissingAndTheCode) {
    struct Case {
        WebViewFailure failure;
        const char* error;
        const char* message;
        // Whether the message for the user offers the runtime's download address.
        bool link;
    };
    // A missing or unusable loader DLL gets no download link; the other four failures do. The last
    // two share their wording for the user and differ only in the error text.
    const Case cases[] = {
        {WebViewFailure::loader_missing, "WebView2Loader.dll cannot be loaded",
         "WebView2Loader.dll", false},
        {WebViewFailure::loader_unusable, "WebView2Loader.dll lacks", "WebView2Loader.dll", false},
        {WebViewFailure::runtime_missing, "runtime is not installed", "не установлен", true},
        {WebViewFailure::runtime_too_old, "older than version 110", "устарел", true},
        {WebViewFailure::environment_failed, "could not be started", "Не удалось запустить", true},
        {WebViewFailure::controller_failed, "gave no web view", "Не удалось запустить", true},
    };
    for (const auto& c : cases) {
        // Each failure has two texts, an English error and a Russian message, and both must show
        // the code as 0x with eight hex digits.
        const std::string error = webview_failure_error(c.failure, 0x80070002u);
        const std::string message = webview_failure_message(c.failure, 0x80070002u);
        EXPECT_NE(error.find(c.error), std::string::npos) << error;
        EXPECT_NE(error.find("(code 0x80070002)"), std::string::npos) << error;
        EXPECT_NE(message.find(c.message), std::string::npos) << message;
        EXPECT_NE(message.find("Код ошибки: 0x80070002"), std::string::npos) << message;
        // Compared as two truth values, so a link that appears where none belongs fails as well.
        EXPECT_EQ(message.find(webview_runtime_download) != std::string::npos, c.link) << message;
    }
}

}  // namespace
}  // namespace nivro::shell
