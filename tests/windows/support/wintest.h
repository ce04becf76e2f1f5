#pragma once

#include <windows.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/text_win32.h"

namespace nivro::wintest {

namespace fs = std::filesystem;

// Wine answers some calls differently from Windows; those cases are skipped there.
bool under_wine();

// A path handed over from the build machine: "/x/y" is Wine's drive Z:.
fs::path from_host_path(const std::string& path);

// A program built beside the test executables.
fs::path helper(const wchar_t* file_name);

// A fresh folder under the temporary folder, removed with its content at the end.
class TempFolder {
public:
    explicit TempFolder(const std::wstring& name_part = L"");
    ~TempFolder();
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

// Sets or clears environment variables for a scope and restores them afterwards.
class ScopedEnv {
public:
    ScopedEnv() = default;
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;
    void set(const std::wstring& name, const std::optional<std::wstring>& value);

private:
    std::vector<std::pair<std::wstring, std::optional<std::wstring>>> saved_;
};

std::string read_file(const fs::path& path);
// Waits until the file exists and is not empty; its content, or nothing at the limit.
std::optional<std::string> wait_for_file(const fs::path& path, std::chrono::milliseconds limit);

// The loopback services of tests/windows/host, when the suite runs beside them.
struct HostState {
    fs::path dir;
    int https_port = 0;
    int foreign_port = 0;
    int silent_port = 0;
    int proxy_port = 0;
    int auth_proxy_port = 0;  // asks for Basic credentials "nivro", "s3cret:p@ss"
    int unused_port = 0;
    // The service base for one test: requests below it are logged under `tag`.
    std::string base(const std::string& tag, const std::string& host = "localhost") const;
    std::vector<nlohmann::json> requests(const std::string& tag) const;
    std::vector<std::string> proxy_log() const;
    // The tunnels of the proxy that asks for credentials, and a line "refused" for each refusal.
    std::vector<std::string> auth_proxy_log() const;
};
std::optional<HostState> host_state();
// A tag unique to the running test.
std::string test_tag();

// A process run to its end (or killed at the limit) with its standard output and error
// captured together.
struct Finished {
    DWORD exit_code = 0;
    bool timed_out = false;
    std::string out;
    std::string last_line() const;
};
Finished run_captured(const fs::path& program, const std::vector<std::wstring>& args,
                      std::chrono::milliseconds limit, DWORD flags = 0,
                      const fs::path& workdir = {});

// Waits for a process id to end; false at the limit.
bool wait_gone(DWORD pid, std::chrono::milliseconds limit);

// A top-level window (shown or not) of the process with that window class; null if none.
HWND window_of(DWORD pid, const wchar_t* window_class);

// Polls `condition` until it holds; false at the limit.
template <typename Condition>
bool eventually(Condition condition, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end) return false;
        Sleep(20);
    }
    return true;
}

}  // namespace nivro::wintest

// Windows always has a desktop; Wine has one only on an X display.
#define NIVRO_REQUIRE_DISPLAY()                                                                      \
    if (::nivro::wintest::under_wine() && !::nivro::platform::environment_value(L"DISPLAY"))        \
    GTEST_SKIP() << "no X display: run the suite through scripts/test.d/20-windows.sh"

#define NIVRO_REQUIRE_HOST(var)                                                        \
    auto var##_found = ::nivro::wintest::host_state();                                 \
    if (!var##_found) GTEST_SKIP() << "no loopback services (NIVRO_WINTEST_STATE unset)"; \
    const ::nivro::wintest::HostState& var = *var##_found
