#include <windows.h>
// After windows.h, which it needs.
#include <tlhelp32.h>

#include <cwchar>

#include "platform/handle_win32.h"
#include "platform/running_processes.h"
#include "platform/text_win32.h"

namespace nivro::platform {
namespace {

// Image names compare as the file system compares them: ordinal, ignoring case.
bool same_name(const std::wstring& a, const wchar_t* b, std::size_t b_size) {
    return a.size() == b_size && CompareStringOrdinal(a.c_str(), static_cast<int>(a.size()), b,
                                                      static_cast<int>(b_size), TRUE) == CSTR_EQUAL;
}

}  // namespace

std::optional<std::vector<std::string>> running_images(const std::vector<std::string>& images) {
    // The names still looked for: the first of each set that compares equal.
    std::vector<std::wstring> wide;
    std::vector<std::size_t> open;
    for (std::size_t i = 0; i < images.size(); ++i) {
        wide.push_back(widen(images[i]));
        if (wide[i].empty()) continue;
        bool repeated = false;
        for (std::size_t j : open)
            repeated = repeated || same_name(wide[j], wide[i].c_str(), wide[i].size());
        if (!repeated) open.push_back(i);
    }
    std::vector<bool> found(images.size(), false);

    DWORD session = 0;
    if (!ProcessIdToSessionId(GetCurrentProcessId(), &session)) return std::nullopt;
    UniqueHandle snapshot = own_handle(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
    if (!snapshot) return std::nullopt;
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof(entry);
    if (!Process32FirstW(snapshot.get(), &entry)) {
        if (GetLastError() != ERROR_NO_MORE_FILES) return std::nullopt;
    } else {
        do {
            const std::size_t size = std::wcslen(entry.szExeFile);
            for (auto it = open.begin(); it != open.end(); ++it) {
                if (!same_name(wide[*it], entry.szExeFile, size)) continue;
                // Asked only for a name that matches: one open of the process each. A process
                // that cannot even be queried belongs to someone else.
                DWORD its_session = 0;
                if (ProcessIdToSessionId(entry.th32ProcessID, &its_session) &&
                    its_session == session) {
                    found[*it] = true;
                    open.erase(it);
                }
                break;
            }
        } while (!open.empty() && Process32NextW(snapshot.get(), &entry));
    }

    std::vector<std::string> running;
    for (std::size_t i = 0; i < images.size(); ++i) {
        if (found[i]) running.push_back(images[i]);
    }
    return running;
}

}  // namespace nivro::platform
