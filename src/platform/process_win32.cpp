#include <windows.h>
// After windows.h, which it needs.
#include <tlhelp32.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <vector>

#include "platform/handle_win32.h"
#include "platform/process.h"
#include "platform/text_win32.h"

namespace nivro::platform {

struct ChildProcess::Native {
    UniqueHandle process;
    UniqueHandle thread;
    DWORD pid = 0;
};

ChildProcess::ChildProcess(std::unique_ptr<Native> native) : native_(std::move(native)) {}
ChildProcess::ChildProcess(ChildProcess&&) noexcept = default;
ChildProcess& ChildProcess::operator=(ChildProcess&&) noexcept = default;
ChildProcess::~ChildProcess() = default;
long ChildProcess::id() const { return native_ ? static_cast<long>(native_->pid) : -1; }

std::string SystemError::text() const {
    return message + " (os error " + std::to_string(code) + ")";
}

namespace {

SystemError last_error() {
    DWORD code = GetLastError();
    return SystemError{static_cast<int>(code), system_message(code)};
}

struct AttributeListDeleter {
    void operator()(LPPROC_THREAD_ATTRIBUTE_LIST list) const { DeleteProcThreadAttributeList(list); }
};

// The standard streams, each duplicated as an inheritable handle so that the child
// can be given exactly these and nothing else.
struct InheritedStreams {
    std::array<UniqueHandle, 3> owned;
    std::array<HANDLE, 3> handles{};
    std::vector<HANDLE> list;

    InheritedStreams() {
        const DWORD ids[3] = {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE};
        HANDLE self = GetCurrentProcess();
        for (size_t i = 0; i < 3; ++i) {
            HANDLE h = GetStdHandle(ids[i]);
            HANDLE dup = nullptr;
            if (!h || h == INVALID_HANDLE_VALUE ||
                !DuplicateHandle(self, h, self, &dup, 0, TRUE, DUPLICATE_SAME_ACCESS)) {
                continue;
            }
            owned[i] = own_handle(dup);
            handles[i] = dup;
            list.push_back(dup);
        }
    }
};

std::variant<ChildProcess, SystemError> create_process(const std::filesystem::path& program,
                                                       std::wstring command_line,
                                                       const std::filesystem::path& workdir) {
    InheritedStreams streams;
    STARTUPINFOEXW info{};
    info.StartupInfo.cb = sizeof(info);
    DWORD flags = CREATE_NO_WINDOW;

    std::vector<unsigned char> storage;
    std::unique_ptr<_PROC_THREAD_ATTRIBUTE_LIST, AttributeListDeleter> attributes;
    const bool inherit = !streams.list.empty();
    if (inherit) {
        SIZE_T size = 0;
        InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
        storage.resize(size);
        auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage.data());
        if (!InitializeProcThreadAttributeList(list, 1, 0, &size)) return last_error();
        attributes.reset(list);
        if (!UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST,
                                       streams.list.data(), streams.list.size() * sizeof(HANDLE),
                                       nullptr, nullptr)) {
            return last_error();
        }
        info.lpAttributeList = list;
        info.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
        info.StartupInfo.hStdInput = streams.handles[0];
        info.StartupInfo.hStdOutput = streams.handles[1];
        info.StartupInfo.hStdError = streams.handles[2];
        flags |= EXTENDED_STARTUPINFO_PRESENT;
    }

    PROCESS_INFORMATION pi{};
    if (!CreateProcessW(program.c_str(), command_line.data(), nullptr, nullptr,
                        inherit ? TRUE : FALSE, flags, nullptr, workdir.c_str(), &info.StartupInfo,
                        &pi)) {
        return last_error();
    }
    auto native = std::make_unique<ChildProcess::Native>();
    native->process = own_handle(pi.hProcess);
    native->thread = own_handle(pi.hThread);
    native->pid = pi.dwProcessId;
    return ChildProcess(std::move(native));
}

// The full path in its long form ("PROGRA~1" written out), as the system reports a
// process's image; the path as given when it cannot be had.
std::wstring long_full_path(const std::filesystem::path& path) {
    DWORD size = GetFullPathNameW(path.c_str(), 0, nullptr, nullptr);
    if (size == 0) return path.wstring();
    std::wstring full(size, L'\0');
    size = GetFullPathNameW(path.c_str(), size, full.data(), nullptr);
    if (size == 0 || size >= full.size()) return path.wstring();
    full.resize(size);
    DWORD long_size = GetLongPathNameW(full.c_str(), nullptr, 0);
    if (long_size == 0) return full;
    std::wstring long_form(long_size, L'\0');
    long_size = GetLongPathNameW(full.c_str(), long_form.data(), long_size);
    if (long_size == 0 || long_size >= long_form.size()) return full;
    long_form.resize(long_size);
    return long_form;
}

std::wstring image_of(HANDLE process) {
    std::wstring image(32768, L'\0');
    DWORD size = static_cast<DWORD>(image.size());
    if (!QueryFullProcessImageNameW(process, 0, image.data(), &size)) return {};
    image.resize(size);
    return image;
}

bool same_path(const std::wstring& a, const std::wstring& b) {
    return CompareStringOrdinal(a.c_str(), static_cast<int>(a.size()), b.c_str(),
                                static_cast<int>(b.size()), TRUE) == CSTR_EQUAL;
}

}  // namespace

std::variant<ChildProcess, SystemError> start_process(const std::filesystem::path& program,
                                                      const std::vector<std::string>& args,
                                                      const std::filesystem::path& workdir) {
    // The program's own name is taken up to the next quote, without escapes.
    std::wstring command_line = L"\"" + program.wstring() + L"\"";
    for (const auto& arg : args) command_line += L" " + quote_argument(widen(arg));
    return create_process(program, std::move(command_line), workdir);
}

void kill_process(ChildProcess& child) {
    HANDLE h = child.native().process.get();
    if (!h) return;
    // Windows refuses to terminate a process that has already ended (access denied);
    // that child is gone, which is what was asked, so nothing is to be done either way.
    TerminateProcess(h, 1);
}

void wait_process(ChildProcess& child) {
    HANDLE h = child.native().process.get();
    if (!h) return;
    WaitForSingleObject(h, INFINITE);
    DWORD code = 0;
    GetExitCodeProcess(h, &code);
}

void kill_by_executable(const std::filesystem::path& executable) {
    if (!executable.has_filename()) return;
    const std::wstring name = executable.filename().wstring();
    const std::wstring wanted =
        (std::filesystem::path(long_full_path(executable.parent_path())) / name).wstring();
    const DWORD self = GetCurrentProcessId();
    // A process that will not die is given up on after a while rather than freezing
    // every later command.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    std::vector<DWORD> refused;  // matched but could not be ended: not looked at again
    for (;;) {
        UniqueHandle snapshot = own_handle(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
        if (!snapshot) return;
        std::vector<UniqueHandle> ending;
        PROCESSENTRY32W entry{};
        entry.dwSize = sizeof(entry);
        for (BOOL more = Process32FirstW(snapshot.get(), &entry); more;
             more = Process32NextW(snapshot.get(), &entry)) {
            const DWORD pid = entry.th32ProcessID;
            if (pid == 0 || pid == self ||
                std::find(refused.begin(), refused.end(), pid) != refused.end())
                continue;
            if (!same_path(entry.szExeFile, name)) continue;
            // Opening for the end fails for a process the user may not end: left alone.
            UniqueHandle process = own_handle(OpenProcess(
                PROCESS_QUERY_LIMITED_INFORMATION | PROCESS_TERMINATE | SYNCHRONIZE, FALSE, pid));
            if (!process || !same_path(image_of(process.get()), wanted)) continue;
            if (WaitForSingleObject(process.get(), 0) == WAIT_OBJECT_0)
                continue;  // ended, still listed
            if (!TerminateProcess(process.get(), 1)) {
                refused.push_back(pid);
                continue;
            }
            ending.push_back(std::move(process));
        }
        if (ending.empty()) return;
        // Gone for real before the caller starts a new engine; then look again for one
        // that started meanwhile.
        for (const auto& process : ending) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                give_up - std::chrono::steady_clock::now());
            WaitForSingleObject(process.get(),
                                static_cast<DWORD>(std::max<long long>(left.count(), 0)));
        }
        if (std::chrono::steady_clock::now() > give_up) return;
    }
}

}  // namespace nivro::platform
