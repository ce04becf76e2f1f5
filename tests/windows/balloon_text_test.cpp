// What a tray balloon's text fields get: whole texts when they fit, else cut where a
// character ends, with an ellipsis.
#include <gtest/gtest.h>

#include <string>

#include "shell/win32/tray_icon_win32.h"

namespace nivro::shell {
namespace {

std::wstring repeated(const std::wstring& piece, int times) {
    std::wstring out;
    for (int i = 0; i < times; ++i) out += piece;
    return out;
}

TEST(BalloonText, FitsItsFieldWithoutSplittingACharacter) {
    const std::wstring pad = L"\u0436";       // one unit
    const std::wstring pair = L"\U0001F3AE";  // two units
    struct Case {
        const char* name;
        std::wstring text;
        std::wstring fitted;
    };
    const Case cases[] = {
        {"short", L"NIVRO: подключено", L"NIVRO: подключено"},
        {"empty", L"", L""},
        {"63 units fill the 64 with the NUL", repeated(pad, 63), repeated(pad, 63)},
        {"64 units are cut to 62 and the ellipsis", repeated(pad, 64),
         repeated(pad, 62) + L"\u2026"},
        {"a pair that fits at the end", repeated(pad, 61) + pair, repeated(pad, 61) + pair},
        {"a pair across the cut goes whole", repeated(pad, 61) + pair + L"abc",
         repeated(pad, 61) + L"\u2026"},
        {"a pair just before the cut stays", repeated(pad, 60) + pair + L"abc",
         repeated(pad, 60) + pair + L"\u2026"},
        {"white space before the cut goes", repeated(pad, 60) + L" \n" + pad + pad,
         repeated(pad, 60) + L"\u2026"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::wstring got = fit_balloon_text(c.text, 64);
        EXPECT_EQ(got, c.fitted);
        EXPECT_LT(got.size(), 64u);
    }
    // The body's field, 256 units, with a line of pairs one unit off the even.
    const std::wstring body = L"a" + repeated(pair, 199);
    EXPECT_EQ(fit_balloon_text(body, 256), L"a" + repeated(pair, 126) + L"\u2026");
}

}  // namespace
}  // namespace nivro::shell
