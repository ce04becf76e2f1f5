// What a user reads when the page's view cannot be had: the data folder's own refusals name
// the folder and say what to do about it; everything else is told as before, with the code.
#include <gtest/gtest.h>

#include <windows.h>

#include <string>

#include "shell/win32/webview2_failure_win32.h"

namespace nivro::shell {
namespace {

// Each code is tried with both failures, since the folder's text must not depend on which of the
// two steps reported it.
TEST(PageFailureText, TheDataFoldersRefusalsSayWhatIsWrongWithTheFolder) {
    const std::filesystem::path folder = L"C:\\Users\\Анна\\AppData\\Local\\net.nivro.app\\WebView2";
    // The same path as narrow text; the Cyrillic part would expose a lossy conversion from the
    // wide path.
    const std::string shown = "C:\\Users\\Анна\\AppData\\Local\\net.nivro.app\\WebView2";
    struct Case {
        const char* name;
        HRESULT code;
        std::string error;    // after the folder
        std::string advice;   // a piece of the message box's text
    };
    // HRESULT_FROM_WIN32 puts the Win32 error in the low 16 bits under 0x8007: ERROR_FILE_EXISTS
    // is 80, or 0x50, which gives 0x80070050.
    const Case cases[] = {
        {"access denied", E_ACCESSDENIED, "cannot be created: access denied (code 0x80070005)",
         "право записи"},
        {"a file in its place", HRESULT_FROM_WIN32(ERROR_FILE_EXISTS),
         "cannot be created: a file of that name is in its place (code 0x80070050)",
         "Удалите или переименуйте этот файл"},
        {"in use with other options", HRESULT_FROM_WIN32(ERROR_INVALID_STATE),
         "is in use by WebView2 processes started with other options (code 0x8007139F)",
         "msedgewebview2.exe"},
    };
    for (const auto& c : cases) {
        for (auto failure : {WebViewFailure::environment_failed, WebViewFailure::controller_failed}) {
            SCOPED_TRACE(c.name);
            const auto text = page_failure_text(failure, static_cast<std::uint32_t>(c.code), folder);
            // The error is compared whole, while the message is only searched for the parts it
            // must contain.
            EXPECT_EQ(text.error, "the window's data folder " + shown + " " + c.error);
            EXPECT_NE(text.message.find(shown), std::string::npos) << text.message;
            EXPECT_NE(text.message.find(c.advice), std::string::npos) << text.message;
            EXPECT_EQ(text.message.find("переустановите"), std::string::npos)
                << "reinstalling the runtime does not help here: " << text.message;
            // Cuts the number out of the expected error: "(code " is 6 characters long and
            // "0x80070005" is 10. Every case's error therefore needs that marker.
            EXPECT_NE(text.message.find(c.error.substr(c.error.find("(code ") + 6, 10)), std::string::npos)
                << text.message;
        }
    }
}

TEST(PageFailureText, EveryOtherFailureIsToldAsTheRuntimesOwn) {
    const std::filesystem::path folder = L"C:\\data";
    struct Case {
        WebViewFailure failure;
        HRESULT code;
    };
    // The first two cases pair the failures of the test above with other codes; the last three
    // pair that test's codes with other failures. Neither half alone may select the folder's text.
    const Case cases[] = {
        {WebViewFailure::environment_failed, E_FAIL},
        {WebViewFailure::controller_failed, E_INVALIDARG},
        {WebViewFailure::runtime_missing, E_ACCESSDENIED},
        {WebViewFailure::loader_missing, HRESULT_FROM_WIN32(ERROR_FILE_EXISTS)},
        {WebViewFailure::runtime_too_old, HRESULT_FROM_WIN32(ERROR_INVALID_STATE)},
    };
    for (const auto& c : cases) {
        const auto code = static_cast<std::uint32_t>(c.code);
        const auto text = page_failure_text(c.failure, code, folder);
        // Expected values come from the general functions, so this checks which text is chosen and
        // not its wording.
        EXPECT_EQ(text.error, webview_failure_error(c.failure, code));
        EXPECT_EQ(text.message, webview_failure_message(c.failure, code));
    }
}

}  // namespace
}  // namespace nivro::shell
