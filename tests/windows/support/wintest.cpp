/*
 * Runs helper programs for the Windows tests and gives them scratch folders, temporary environment
 * changes and ways to wait for files, processes and windows. A child started by run_captured
 * inherits this process's environment, so a ScopedEnv set beforehand reaches it, and its output
 * returns in a Finished. host_state turns the folder named by NIVRO_WINTEST_STATE into ports, and
 * the log readers of HostState then read from that same folder. A test puts its test_tag into the
 * service address and later picks out its own requests by that tag.
 */
#include "support/wintest.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/handle_win32.h"
#include "platform/paths.h"
#include "platform/text_win32.h"

namespace nivro::wintest {

using platform::own_handle;
using platform::UniqueHandle;

// Wine's ntdll exports this function and the one in Windows does not.
bool under_wine() {
    HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    return ntdll && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

// For example "/tmp/a" becomes "Z:\tmp\a". Paths that do not start with a slash are only widened.
fs::path from_host_path(const std::string& path) {
    if (!path.empty() && path.front() == '/') {
        std::wstring w = L"Z:" + platform::widen(path);
        for (auto& c : w) {
            if (c == L'/') c = L'\\';
        }
        return fs::path(w);
    }
    return fs::path(platform::widen(path));
}

fs::path helper(const wchar_t* file_name) { return platform::program_folder() / file_name; }

// The process id separates test programs running side by side, the counter the folders within one:
// process 4242 gets "nivro-wintest-4242-0", then "nivro-wintest-4242-1", each followed by
// name_part.
TempFolder::TempFolder(const std::wstring& name_part) {
    static std::atomic<int> counter{0};
    wchar_t base[MAX_PATH + 1];
    GetTempPathW(MAX_PATH + 1, base);
    path_ = fs::path(base) / (L"nivro-wintest-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
                              std::to_wstring(counter++) + name_part);
    fs::create_directories(path_);
}

TempFolder::~TempFolder() {
    // With an error code the removal does not throw out of the destructor when a file is still in
    // use; the rest of the folder then stays behind.
    std::error_code ec;
    fs::remove_all(path_, ec);
}

ScopedEnv::~ScopedEnv() {
    // Backwards, so that the oldest value wins for a name set twice. Unset, then "1", then "2"
    // saves nothing and "1"; undoing puts back "1" and then clears it.
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
        SetEnvironmentVariableW(it->first.c_str(), it->second ? it->second->c_str() : nullptr);
    }
}

void ScopedEnv::set(const std::wstring& name, const std::optional<std::wstring>& value) {
    // The old value must be read before the change. An absent one is kept as nullopt, which clears
    // the variable again on restore.
    saved_.emplace_back(name, platform::environment_value(name.c_str()));
    SetEnvironmentVariableW(name.c_str(), value ? value->c_str() : nullptr);
}

// A missing file reads as an empty string. Binary mode keeps "\r\n" as written.
std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// Content counts only once it ends in a newline, so a file whose writer never ends its line runs
// into the limit. The clock is checked after a look, so even a limit of zero looks once.
std::optional<std::string> wait_for_file(const fs::path& path, std::chrono::milliseconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
        std::error_code ec;
        if (fs::exists(path, ec) && fs::file_size(path, ec) > 0) {
            // A writer may still be finishing its one line.
            std::string text = read_file(path);
            if (!text.empty() && text.back() == '\n') return text;
        }
        if (std::chrono::steady_clock::now() > end) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

std::string HostState::base(const std::string& tag, const std::string& host) const {
    return "https://" + host + ":" + std::to_string(https_port) + "/api/nivro/" + tag;
}

std::vector<nlohmann::json> HostState::requests(const std::string& tag) const {
    std::vector<nlohmann::json> out;
    std::istringstream lines(read_file(dir / "requests.log"));
    for (std::string line; std::getline(lines, line);) {
        // Parsed without exceptions: a last line the service is still writing is skipped instead
        // of failing the test.
        auto value = nlohmann::json::parse(line, nullptr, false);
        if (!value.is_discarded() && value.value("tag", "") == tag) out.push_back(std::move(value));
    }
    return out;
}

namespace {

std::vector<std::string> lines_of(const fs::path& file) {
    std::vector<std::string> out;
    std::istringstream lines(read_file(file));
    for (std::string line; std::getline(lines, line);) out.push_back(line);
    return out;
}

}  // namespace

std::vector<std::string> HostState::proxy_log() const {
    return lines_of(dir / "proxy.log");
}

std::vector<std::string> HostState::auth_proxy_log() const {
    return lines_of(dir / "auth-proxy.log");
}

// Gives nothing both when the variable is unset and when the state file yields no https_port;
// NIVRO_REQUIRE_HOST skips the test in either case.
std::optional<HostState> host_state() {
    auto dir = platform::environment_value(L"NIVRO_WINTEST_STATE");
    if (!dir) return std::nullopt;
    HostState state;
    state.dir = from_host_path(platform::narrow(*dir));
    std::istringstream lines(read_file(state.dir / "state"));
    for (std::string line; std::getline(lines, line);) {
        auto eq = line.find('=');
        if (eq == std::string::npos) continue;
        std::string key = line.substr(0, eq);
        // Text that is not a number gives 0, the same as a port that is not listed.
        int value = std::atoi(line.c_str() + eq + 1);
        if (key == "https_port") state.https_port = value;
        if (key == "foreign_port") state.foreign_port = value;
        if (key == "silent_port") state.silent_port = value;
        if (key == "proxy_port") state.proxy_port = value;
        if (key == "auth_proxy_port") state.auth_proxy_port = value;
        if (key == "unused_port") state.unused_port = value;
    }
    if (state.https_port == 0) return std::nullopt;
    return state;
}

// Needs a running test, as there is no current test info outside one.
std::string test_tag() {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string tag = std::string(info->test_suite_name()) + "." + info->name() + "." +
                      std::to_string(GetCurrentProcessId());
    for (auto& c : tag) {
        // Names of parameterized tests contain slashes, which would split the tag into several
        // segments of the address path.
        if (c == '/') c = '-';
    }
    return tag;
}

// Polls the child in slices of 10 ms and empties the pipe after each, because a child that fills
// the pipe would block in its write and never end.
Finished run_captured(const fs::path& program, const std::vector<std::wstring>& args,
                      std::chrono::milliseconds limit, DWORD flags, const fs::path& workdir) {
    Finished result;
    SECURITY_ATTRIBUTES sa{sizeof(sa), nullptr, TRUE};
    HANDLE read_raw = nullptr;
    HANDLE write_raw = nullptr;
    CreatePipe(&read_raw, &write_raw, &sa, 0);
    UniqueHandle reader = own_handle(read_raw);
    UniqueHandle writer = own_handle(write_raw);
    // The child needs only the write end, so the read end is kept from being inherited.
    SetHandleInformation(read_raw, HANDLE_FLAG_INHERIT, 0);
    HANDLE null_in = CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa,
                                 OPEN_EXISTING, 0, nullptr);
    UniqueHandle input = own_handle(null_in);

    // CreateProcessW may write into the command line, so it is built in a string of its own and
    // passed as a mutable buffer.
    std::wstring command_line = L"\"" + program.wstring() + L"\"";
    for (const auto& a : args) command_line += L" " + platform::quote_argument(a);
    STARTUPINFOW si{};
    si.cb = sizeof(si);
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = null_in;
    si.hStdOutput = write_raw;
    // Both streams into the capture, so that nothing the child leaves running holds the
    // test's own output open.
    si.hStdError = write_raw;
    PROCESS_INFORMATION pi{};
    auto create = [&] {
        return CreateProcessW(program.c_str(), command_line.data(), nullptr, nullptr, TRUE, flags, nullptr,
                              workdir.empty() ? nullptr : workdir.c_str(), &si, &pi);
    };
    // Wine refuses a start now and then with ERROR_INTERNAL_ERROR when many come at once;
    // that is the test machine's, not the program's, so the start is tried again.
    bool created = create();
    // GetLastError still belongs to the latest attempt here. At most four attempts are made, 200
    // ms apart, and any other error ends them at once.
    for (int retry = 0; !created && GetLastError() == ERROR_INTERNAL_ERROR && retry < 3; ++retry) {
        Sleep(200);
        created = create();
    }
    if (!created) {
        ADD_FAILURE() << "cannot start " << program.string() << ": " << GetLastError();
        // Set so that a failed start does not look like the default exit code 0.
        result.exit_code = static_cast<DWORD>(-1);
        return result;
    }
    UniqueHandle process = own_handle(pi.hProcess);
    UniqueHandle thread = own_handle(pi.hThread);
    // Without this the test itself would remain a writer, and the pipe would never report that its
    // writers are gone.
    writer.reset();

    // Grandchildren may hold the pipe open after the child has gone: read what is
    // there instead of waiting for the end of the stream.
    auto drain = [&] {
        DWORD available = 0;
        // ReadFile on an empty pipe would block, so it is asked only for the bytes that the peek
        // has found.
        while (PeekNamedPipe(reader.get(), nullptr, 0, nullptr, &available, nullptr) && available > 0) {
            std::string chunk(available, '\0');
            DWORD got = 0;
            if (!ReadFile(reader.get(), chunk.data(), available, &got, nullptr)) break;
            result.out.append(chunk.data(), got);
        }
    };
    const auto end = std::chrono::steady_clock::now() + limit;
    while (WaitForSingleObject(process.get(), 10) == WAIT_TIMEOUT) {
        drain();
        if (std::chrono::steady_clock::now() > end) {
            result.timed_out = true;
            TerminateProcess(process.get(), 99);
            // TerminateProcess returns before the process is gone; the wait makes the exit code
            // below the final one, 99.
            WaitForSingleObject(process.get(), INFINITE);
            break;
        }
    }
    // Picks up what the child wrote between the last slice and its end.
    drain();
    GetExitCodeProcess(process.get(), &result.exit_code);
    return result;
}

// "a\r\nb\r\n" gives "b", and empty output gives an empty string.
std::string Finished::last_line() const {
    std::string text = out;
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    size_t start = text.find_last_of('\n');
    return start == std::string::npos ? text : text.substr(start + 1);
}

bool wait_gone(DWORD pid, std::chrono::milliseconds limit) {
    UniqueHandle h = own_handle(OpenProcess(SYNCHRONIZE, FALSE, pid));
    // A process that cannot be opened counts as gone.
    if (!h) return true;
    return WaitForSingleObject(h.get(), static_cast<DWORD>(limit.count())) == WAIT_OBJECT_0;
}

HWND window_of(DWORD pid, const wchar_t* window_class) {
    // The callback can capture nothing, so the search criteria and the result travel through its
    // LPARAM.
    struct Search {
        DWORD pid;
        const wchar_t* window_class;
        HWND found = nullptr;
    } search{pid, window_class};
    EnumWindows(
        [](HWND hwnd, LPARAM param) -> BOOL {
            auto* s = reinterpret_cast<Search*>(param);
            DWORD owner = 0;
            GetWindowThreadProcessId(hwnd, &owner);
            // Holds 63 characters and the terminator; a longer class name is cut and will not
            // match.
            wchar_t name[64];
            GetClassNameW(hwnd, name, 64);
            if (owner == s->pid && std::wstring(name) == s->window_class) {
                s->found = hwnd;
                // Ends the enumeration at the first match. EnumWindows then returns FALSE too,
                // which is why its result is not used.
                return FALSE;
            }
            return TRUE;
        },
        reinterpret_cast<LPARAM>(&search));
    return search.found;
}

}  // namespace nivro::wintest
