// nivro-wintest-instance --app-id ID --out FILE [--listen-after MS] [--no-listen]
//                        [--expect N] [--linger MS] [-- ARGS...]
// Claims the single-instance guard as a start of the program would and writes what
// happened as JSON lines to FILE: {"role": ...} first, then, for a primary, one
// {"args", "cwd"} line per start handed over to it. A primary ends after N hand-overs
// or after the linger time. Exit status: 0, or 3 when the claim failed.
#include <windows.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "platform/handle_win32.h"
#include "platform/single_instance.h"
#include "platform/text_win32.h"

namespace {

std::mutex out_lock;

void append(const std::wstring& file, const nlohmann::json& line) {
    std::lock_guard guard(out_lock);
    std::string text = line.dump() + "\n";
    auto h = nivro::platform::own_handle(CreateFileW(file.c_str(), FILE_APPEND_DATA,
                                                     FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS,
                                                     0, nullptr));
    if (!h) return;
    DWORD written = 0;
    WriteFile(h.get(), text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    using nivro::platform::InstanceGuard;
    using nivro::platform::narrow;
    std::wstring app_id;
    std::wstring out;
    DWORD listen_after = 0;
    bool listen = true;
    int expect = 1;
    DWORD linger = 10000;
    nivro::platform::Handover mine;
    for (int i = 1; i < argc; ++i) {
        std::wstring a = argv[i];
        auto next = [&] { return i + 1 < argc ? std::wstring(argv[++i]) : std::wstring(); };
        if (a == L"--app-id") app_id = next();
        else if (a == L"--out") out = next();
        else if (a == L"--listen-after") listen_after = static_cast<DWORD>(_wtoi(next().c_str()));
        else if (a == L"--no-listen") listen = false;
        else if (a == L"--expect") expect = _wtoi(next().c_str());
        else if (a == L"--linger") linger = static_cast<DWORD>(_wtoi(next().c_str()));
        else if (a == L"--") {
            for (++i; i < argc; ++i) mine.args.push_back(narrow(argv[i]));
        }
    }
    wchar_t cwd[MAX_PATH];
    mine.cwd = narrow(std::wstring_view(cwd, GetCurrentDirectoryW(MAX_PATH, cwd)));

    auto guard = InstanceGuard::claim(narrow(app_id), mine);
    const char* role = guard.role() == InstanceGuard::Role::primary       ? "primary"
                       : guard.role() == InstanceGuard::Role::handed_over ? "handed_over"
                                                                          : "failed";
    append(out, {{"role", role}, {"pid", GetCurrentProcessId()}});
    if (guard.role() == InstanceGuard::Role::failed) return 3;
    if (guard.role() != InstanceGuard::Role::primary) return 0;

    auto done = nivro::platform::own_handle(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    std::atomic<int> received{0};
    Sleep(listen_after);
    if (listen) {
        guard.listen([&](nivro::platform::Handover h) {
            append(out, {{"args", h.args}, {"cwd", h.cwd}});
            if (++received >= expect) SetEvent(done.get());
        });
    }
    WaitForSingleObject(done.get(), linger);
    return 0;
}
