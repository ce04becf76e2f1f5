#pragma once

#include <windows.h>

#include <optional>
#include <string>
#include <string_view>

namespace nivro::platform {

// UTF-8 to UTF-16 and back; invalid sequences become U+FFFD.
std::wstring widen(std::string_view utf8);
std::string narrow(std::wstring_view wide);

// One argument for a command line, quoted so that the C runtime and CommandLineToArgvW
// give it back unchanged.
std::wstring quote_argument(std::wstring_view arg);

// The system's text for an error code, without the trailing line break.
std::string system_message(DWORD code);

// An environment variable as the process block holds it; nothing when unset or empty.
std::optional<std::wstring> environment_value(const wchar_t* name);

}  // namespace nivro::platform
