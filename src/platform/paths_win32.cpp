/*
 * Asks Windows for the executable's path, derives the program folder from it, and takes the
 * settings base from APPDATA.
 */
#include <windows.h>

#include "platform/paths.h"
#include "platform/text_win32.h"

namespace nivro::platform {

std::optional<std::filesystem::path> executable_path() {
    // Long paths do not fit MAX_PATH: grow until the whole name fits.
    std::wstring buffer(MAX_PATH, L'\0');
    for (;;) {
        DWORD n = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
        if (n == 0) return std::nullopt;
        // A cut-off name returns the full buffer size, so only a smaller count is complete: 300
        // characters fail at 260 and fit at 520.
        if (n < buffer.size()) {
            buffer.resize(n);
            return std::filesystem::path(buffer);
        }
        // Doubling from 260 makes 66560 the last size tried.
        if (buffer.size() >= 65536) return std::nullopt;
        buffer.resize(buffer.size() * 2);
    }
}

std::filesystem::path program_folder() {
    auto exe = executable_path();
    if (!exe || !exe->has_parent_path()) return ".";
    return exe->parent_path();
}

std::optional<std::filesystem::path> app_data_base() {
    auto value = environment_value(L"APPDATA");
    if (!value) return std::nullopt;
    return std::filesystem::path(*value);
}

}  // namespace nivro::platform
