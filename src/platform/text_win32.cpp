/*
 * Converts text between UTF-8 and the UTF-16 of the Windows API, and uses that to fetch error
 * texts, read environment variables and quote command-line arguments. The conversions and the
 * environment lookup call the system twice, first for the size and then for the content.
 */
#include "platform/text_win32.h"

#include <memory>

namespace nivro::platform {

std::wstring widen(std::string_view utf8) {
    // The conversion call treats a zero length as an error, so empty text returns early.
    if (utf8.empty()) return {};
    // With an explicit length the input needs no terminator and none is counted: the two bytes of
    // "é" give n = 1.
    int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
    std::wstring out(static_cast<size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
    return out;
}

std::string narrow(std::wstring_view wide) {
    if (wide.empty()) return {};
    int n = WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0,
                                nullptr, nullptr);
    std::string out(static_cast<size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), out.data(), n,
                        nullptr, nullptr);
    return out;
}

namespace {
// FormatMessageW allocates its buffer with LocalAlloc, so LocalFree must release it.
struct LocalFreer {
    void operator()(wchar_t* p) const { LocalFree(p); }
};
}  // namespace

std::string system_message(DWORD code) {
    wchar_t* raw = nullptr;
    // With ALLOCATE_BUFFER the call stores a pointer through this argument, hence the cast.
    // IGNORE_INSERTS leaves placeholders such as %1 alone, as no values are passed for them.
    DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                 FORMAT_MESSAGE_IGNORE_INSERTS,
                             nullptr, code, 0, reinterpret_cast<wchar_t*>(&raw), 0, nullptr);
    std::unique_ptr<wchar_t, LocalFreer> owned(raw);
    if (n == 0 || !raw) return "Unknown error";
    std::wstring_view text(raw, n);
    while (!text.empty() && (text.back() == L'\r' || text.back() == L'\n' || text.back() == L' ' ||
                             text.back() == L'\t')) {
        text.remove_suffix(1);
    }
    return narrow(text);
}

std::optional<std::wstring> environment_value(const wchar_t* name) {
    DWORD n = GetEnvironmentVariableW(name, nullptr, 0);
    // The size includes the terminator: 0 means unset, 1 means empty, and "abc" gives 4.
    if (n <= 1) return std::nullopt;
    std::wstring value(n, L'\0');
    n = GetEnvironmentVariableW(name, value.data(), n);
    // Success returns the length without the terminator, 3 for "abc". A value that grew between
    // the calls returns the size it needs instead, and is treated as absent.
    if (n == 0 || n >= value.size()) return std::nullopt;
    value.resize(n);
    return value;
}

// One argument as the C runtime and CommandLineToArgvW split it back: quoted when it
// has blanks or quotes or is empty, with backslashes doubled only before a quote.
std::wstring quote_argument(std::wstring_view arg) {
    if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring_view::npos) {
        return std::wstring(arg);
    }
    std::wstring out = L"\"";
    size_t backslashes = 0;
    for (wchar_t c : arg) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        // One backslash before a quote becomes three: two for itself and one to escape the quote.
        // Before other characters the count stays as it was.
        out.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
        out += c;
        backslashes = 0;
    }
    // Trailing backslashes stand before the closing quote, so they are doubled to keep it from
    // being escaped.
    out.append(backslashes * 2, L'\\');
    out += L'"';
    return out;
}

}  // namespace nivro::platform
