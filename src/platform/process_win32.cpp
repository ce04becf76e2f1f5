#include <windows.h>

#include <array>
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
// can be given exactly these and nothing else; or, for a silent child, the null device
// in all three places.
struct InheritedStreams {
    std::array<UniqueHandle, 3> owned;
    std::array<HANDLE, 3> handles{};
    std::vector<HANDLE> list;

    explicit InheritedStreams(bool silent) {
        if (silent) {
            SECURITY_ATTRIBUTES inheritable{sizeof(inheritable), nullptr, TRUE};
            owned[0] = own_handle(CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                              &inheritable, OPEN_EXISTING, 0, nullptr));
            if (!owned[0]) return;
            handles = {owned[0].get(), owned[0].get(), owned[0].get()};
            list.push_back(owned[0].get());
            return;
        }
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
                                                       const std::filesystem::path* workdir, bool silent = false) {
    InheritedStreams streams(silent);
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
    if (!CreateProcessW(program.c_str(), command_line.data(), nullptr, nullptr, inherit ? TRUE : FALSE,
                        flags, nullptr, workdir ? workdir->c_str() : nullptr, &info.StartupInfo, &pi)) {
        return last_error();
    }
    auto native = std::make_unique<ChildProcess::Native>();
    native->process = own_handle(pi.hProcess);
    native->thread = own_handle(pi.hThread);
    native->pid = pi.dwProcessId;
    return ChildProcess(std::move(native));
}

}  // namespace

std::variant<ChildProcess, SystemError> start_process(const std::filesystem::path& program,
                                                      const std::vector<std::string>& args,
                                                      const std::filesystem::path& workdir) {
    // The program's own name is taken up to the next quote, without escapes.
    std::wstring command_line = L"\"" + program.wstring() + L"\"";
    for (const auto& arg : args) command_line += L" " + quote_argument(widen(arg));
    return create_process(program, std::move(command_line), &workdir);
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

void kill_by_image_name(const std::string& image_name) {
    if (image_name.empty()) return;
    // The system's own taskkill, never one found first in the program folder.
    wchar_t system_dir[MAX_PATH];
    UINT n = GetSystemDirectoryW(system_dir, MAX_PATH);
    if (n == 0 || n >= MAX_PATH) return;
    std::filesystem::path taskkill = std::filesystem::path(system_dir) / L"taskkill.exe";
    std::wstring command_line = L"\"" + taskkill.wstring() + L"\" /F /IM " + quote_argument(widen(image_name));
    // Silent: "nothing to kill" is not news, and the standard streams may carry a result.
    auto started = create_process(taskkill, std::move(command_line), nullptr, /*silent=*/true);
    if (auto* child = std::get_if<ChildProcess>(&started)) wait_process(*child);
}

}  // namespace nivro::platform
