#include <windows.h>
// After windows.h, which they need.
#include <tlhelp32.h>
#include <wtsapi32.h>

#include <cwchar>
#include <functional>

#include "platform/handle_win32.h"
#include "platform/running_processes.h"
#include "platform/text_win32.h"
#include "platform/user_sid_win32.h"

namespace nivro::platform {
namespace {

// Image names compare as the file system compares them: ordinal, ignoring case.
bool same_name(const std::wstring& a, const wchar_t* b, std::size_t b_size) {
    return a.size() == b_size && CompareStringOrdinal(a.c_str(), static_cast<int>(a.size()), b,
                                                      static_cast<int>(b_size), TRUE) == CSTR_EQUAL;
}

// WTSEnumerateProcessesExW at level 1, as documented (WTS_PROCESS_INFO_EXW, freed with
// WTSFreeMemoryExW and WTSTypeProcessInfoLevel1); the mingw headers do not declare them.
struct WtsProcessInfoEx {
    DWORD session_id;
    DWORD process_id;
    LPWSTR process_name;
    PSID user_sid;
    DWORD number_of_threads;
    DWORD handle_count;
    DWORD pagefile_usage;
    DWORD peak_pagefile_usage;
    DWORD working_set_size;
    DWORD peak_working_set_size;
    LARGE_INTEGER user_time;
    LARGE_INTEGER kernel_time;
};
using EnumerateProcessesEx = BOOL(WINAPI*)(HANDLE, DWORD*, DWORD, LPWSTR*, DWORD*);
using FreeMemoryEx = BOOL(WINAPI*)(int, PVOID, ULONG);
constexpr int wts_type_process_info_level1 = 1;

template <typename Function>
Function export_of(HMODULE module, const char* name) {
    return reinterpret_cast<Function>(reinterpret_cast<void (*)()>(GetProcAddress(module, name)));
}

using Visit = std::function<bool(const wchar_t* image, std::size_t size)>;

// Every process of `session` that runs as `user`, without opening any: the system gives
// each one's session and user, so an elevated game of the user counts too. False when the
// call is not there (Wine 8 answers ERROR_CALL_NOT_IMPLEMENTED); `visit` returns false to stop.
bool each_process_of_user(DWORD session, PSID user, const Visit& visit) {
    static HMODULE wtsapi = LoadLibraryExW(L"wtsapi32.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (!wtsapi) return false;
    static const auto enumerate = export_of<EnumerateProcessesEx>(wtsapi, "WTSEnumerateProcessesExW");
    static const auto release = export_of<FreeMemoryEx>(wtsapi, "WTSFreeMemoryExW");
    if (!enumerate || !release) return false;
    DWORD level = 1;
    WtsProcessInfoEx* info = nullptr;
    DWORD count = 0;
    if (!enumerate(WTS_CURRENT_SERVER_HANDLE, &level, session, reinterpret_cast<LPWSTR*>(&info), &count)) {
        return false;
    }
    for (DWORD i = 0; i < count; ++i) {
        const WtsProcessInfoEx& p = info[i];
        if (p.session_id != session || !p.process_name || !p.user_sid || !EqualSid(p.user_sid, user)) continue;
        if (!visit(p.process_name, std::wcslen(p.process_name))) break;
    }
    release(wts_type_process_info_level1, info, count);
    return true;
}

// Where the call is missing: one snapshot, each process of a matching name asked for its
// session (one open each; a process that cannot be asked, such as an elevated one, does not
// count, nor is its user known). False when the snapshot cannot be had.
bool each_process_of_session(DWORD session, const std::function<bool(const wchar_t*, std::size_t,
                                                                     const std::function<bool()>&)>& take) {
    UniqueHandle snapshot = own_handle(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
    if (!snapshot) return false;
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof(entry);
    if (!Process32FirstW(snapshot.get(), &entry)) return GetLastError() == ERROR_NO_MORE_FILES;
    do {
        const DWORD pid = entry.th32ProcessID;
        const bool more = take(entry.szExeFile, std::wcslen(entry.szExeFile), [pid, session] {
            DWORD its_session = 0;
            return ProcessIdToSessionId(pid, &its_session) && its_session == session;
        });
        if (!more) break;
    } while (Process32NextW(snapshot.get(), &entry));
    return true;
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
    auto user = current_user_sid();
    if (!user) return std::nullopt;

    // A process of one of the names still looked for; `belongs` is asked only then.
    const auto take = [&](const wchar_t* image, std::size_t size, const std::function<bool()>& belongs) {
        for (auto it = open.begin(); it != open.end(); ++it) {
            if (!same_name(wide[*it], image, size)) continue;
            if (belongs()) {
                found[*it] = true;
                open.erase(it);
            }
            break;
        }
        return !open.empty();
    };
    if (!open.empty() &&
        !each_process_of_user(session, user->get(), [&](const wchar_t* image, std::size_t size) {
            return take(image, size, [] { return true; });
        }) &&
        !each_process_of_session(session, take)) {
        return std::nullopt;
    }

    std::vector<std::string> running;
    for (std::size_t i = 0; i < images.size(); ++i) {
        if (found[i]) running.push_back(images[i]);
    }
    return running;
}

}  // namespace nivro::platform
