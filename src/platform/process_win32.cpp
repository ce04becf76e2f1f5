#include <windows.h>
// After windows.h, which it needs.
#include <tlhelp32.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include "platform/child_watch.h"
#include "platform/handle_win32.h"
#include "platform/process.h"
#include "platform/text_win32.h"

namespace nivro::platform {

struct ChildProcess::Native {
    UniqueHandle process;
    UniqueHandle thread;
    DWORD pid = 0;
    // Watched children only.
    std::shared_ptr<ChildWatch> watch;
    std::shared_ptr<void> stop_watching;  // an event; set, it ends the watch
    std::thread watcher;

    Native() = default;
    Native(const Native&) = delete;
    Native& operator=(const Native&) = delete;
    ~Native() {
        if (!watcher.joinable()) return;
        if (watcher.get_id() == std::this_thread::get_id()) {
            // Dropped from its own `on_end`: the thread touches nothing of ours after it.
            watcher.detach();
            return;
        }
        SetEvent(stop_watching.get());
        watcher.join();
    }
};

ChildProcess::ChildProcess(std::unique_ptr<Native> native) : native_(std::move(native)) {}
ChildProcess::ChildProcess(ChildProcess&&) noexcept = default;
ChildProcess& ChildProcess::operator=(ChildProcess&&) noexcept = default;
ChildProcess::~ChildProcess() = default;
long ChildProcess::id() const { return native_ ? static_cast<long>(native_->pid) : -1; }
bool ChildProcess::ended() const { return native_ && native_->watch && native_->watch->ended(); }
bool ChildProcess::wait_ended_until(std::chrono::steady_clock::time_point deadline) const {
    return native_ && native_->watch && native_->watch->wait_ended_until(deadline);
}
std::string ChildProcess::first_output_line() const {
    return native_ && native_->watch ? native_->watch->first_line() : std::string();
}
std::string ChildProcess::last_output_line() const {
    return native_ && native_->watch ? native_->watch->last_line() : std::string();
}
std::string ChildProcess::last_failure_line() const {
    return native_ && native_->watch ? native_->watch->last_failure_line() : std::string();
}
bool ChildProcess::started() const {
    return native_ && native_->watch && native_->watch->started();
}
bool ChildProcess::wait_ended_or_started_until(std::chrono::steady_clock::time_point deadline) const {
    return native_ && native_->watch && native_->watch->wait_ended_or_started_until(deadline);
}

std::string SystemError::text() const {
    return message + " (os error " + std::to_string(code) + ")";
}

std::string ProcessEnd::text() const {
    // Codes from 0x80000000 up are status values (a crash, for one): read as such in hex.
    if (code >= 0x80000000LL) {
        char hex[16];
        std::snprintf(hex, sizeof hex, "0x%08llX", static_cast<unsigned long long>(code));
        return std::string("exit status ") + hex;
    }
    return "exit status " + std::to_string(code);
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
// can be given exactly these and nothing else. `output`, when given, takes the place of both output streams.
struct InheritedStreams {
    std::array<UniqueHandle, 3> owned;
    std::array<HANDLE, 3> handles{};
    std::vector<HANDLE> list;

    explicit InheritedStreams(HANDLE output) {
        const DWORD ids[3] = {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE};
        HANDLE self = GetCurrentProcess();
        for (size_t i = 0; i < 3; ++i) {
            HANDLE h = output && i > 0 ? output : GetStdHandle(ids[i]);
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
                                                       const std::filesystem::path& workdir,
                                                       HANDLE output) {
    InheritedStreams streams(output);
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

// Our end of a new pipe (overlapped, so the watch can wait on it together with the child)
// and the child's end (plain writes). A named pipe, because an anonymous one cannot be
// read overlapped; first-instance and local-only, so nothing else can take its place.
struct OutputPipe {
    UniqueHandle ours;
    UniqueHandle child;
};

std::variant<OutputPipe, SystemError> make_output_pipe() {
    static std::atomic<unsigned> counter{0};
    wchar_t name[96];
    std::swprintf(name, 96, L"\\\\.\\pipe\\nivro-output-%lu-%u-%llu", GetCurrentProcessId(),
                  counter.fetch_add(1), static_cast<unsigned long long>(GetTickCount64()));
    OutputPipe pipe;
    pipe.ours = own_handle(CreateNamedPipeW(
        name, PIPE_ACCESS_INBOUND | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
        PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1, 0,
        64 * 1024, 0, nullptr));
    if (!pipe.ours) return last_error();
    pipe.child = own_handle(
        CreateFileW(name, GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!pipe.child) return last_error();
    return pipe;
}

// One overlapped read at a time on our end of the pipe.
class PipeReader {
public:
    explicit PipeReader(UniqueHandle pipe) : pipe_(std::move(pipe)) {
        event_ = own_handle(CreateEventW(nullptr, TRUE, FALSE, nullptr));
        overlapped_.hEvent = event_.get();
    }
    PipeReader(const PipeReader&) = delete;
    PipeReader& operator=(const PipeReader&) = delete;
    ~PipeReader() {
        if (pending_) {
            CancelIoEx(pipe_.get(), &overlapped_);
            DWORD n = 0;
            GetOverlappedResult(pipe_.get(), &overlapped_, &n, TRUE);
        }
    }

    bool open() const { return open_ && event_; }
    HANDLE event() const { return event_.get(); }

    // Starts reads until one is left waiting, taking what is there; false once the
    // pipe has ended.
    bool pump(ChildWatch& watch) {
        while (open()) {
            if (!pending_) {
                ResetEvent(event_.get());
                DWORD n = 0;
                if (ReadFile(pipe_.get(), buffer_.data(), static_cast<DWORD>(buffer_.size()), &n,
                             &overlapped_)) {
                    watch.add_output(std::string_view(buffer_.data(), n));
                    continue;
                }
                if (GetLastError() != ERROR_IO_PENDING) return open_ = false;
                pending_ = true;
            }
            DWORD n = 0;
            if (!GetOverlappedResult(pipe_.get(), &overlapped_, &n, FALSE)) {
                if (GetLastError() == ERROR_IO_INCOMPLETE) return true;
                pending_ = false;
                return open_ = false;
            }
            pending_ = false;
            watch.add_output(std::string_view(buffer_.data(), n));
        }
        return false;
    }

    // What is still in the pipe, without waiting for more.
    void drain(ChildWatch& watch) {
        for (int rounds = 0; open() && rounds < 1024; ++rounds) {
            if (pending_ && WaitForSingleObject(event_.get(), 50) != WAIT_OBJECT_0) return;
            if (!pump(watch)) return;
            DWORD available = 0;
            if (!PeekNamedPipe(pipe_.get(), nullptr, 0, nullptr, &available, nullptr) ||
                available == 0)
                return;
        }
    }

private:
    UniqueHandle pipe_;
    UniqueHandle event_;
    OVERLAPPED overlapped_{};
    std::array<char, 64 * 1024> buffer_{};
    bool pending_ = false;
    bool open_ = true;
};

void watch_child(HANDLE process, HANDLE stop, UniqueHandle pipe, std::shared_ptr<ChildWatch> watch,
                 std::function<void()> on_end) {
    PipeReader reader(std::move(pipe));
    reader.pump(*watch);
    for (;;) {
        HANDLE waits[3] = {stop, process, reader.event()};
        DWORD count = reader.open() ? 3 : 2;
        DWORD rc = WaitForMultipleObjects(count, waits, FALSE, INFINITE);
        if (rc == WAIT_OBJECT_0 || rc == WAIT_FAILED) return;
        if (rc == WAIT_OBJECT_0 + 2) {
            reader.pump(*watch);
            continue;
        }
        if (rc != WAIT_OBJECT_0 + 1) continue;
        // What it wrote before it ended is in the pipe by now; a descendant that still
        // holds the pipe is not waited for.
        reader.drain(*watch);
        watch->mark_ended();
        if (on_end) on_end();
        return;
    }
}

std::wstring command_line_of(const std::filesystem::path& program, const std::vector<std::string>& args) {
    // The program's own name is taken up to the next quote, without escapes.
    std::wstring command_line = L"\"" + program.wstring() + L"\"";
    for (const auto& arg : args) command_line += L" " + quote_argument(widen(arg));
    return command_line;
}

}  // namespace

std::variant<ChildProcess, SystemError> start_process(const std::filesystem::path& program,
                                                      const std::vector<std::string>& args,
                                                      const std::filesystem::path& workdir) {
    return create_process(program, command_line_of(program, args), workdir, nullptr);
}

std::variant<ChildProcess, SystemError> start_watched_process(
    const std::filesystem::path& program, const std::vector<std::string>& args,
    const std::filesystem::path& workdir, std::function<void()> on_end) {
    auto made = make_output_pipe();
    if (auto* error = std::get_if<SystemError>(&made)) return std::move(*error);
    auto& pipe = std::get<OutputPipe>(made);
    std::shared_ptr<void> stop(CreateEventW(nullptr, TRUE, FALSE, nullptr), HandleCloser());
    if (!stop) return last_error();

    auto started = create_process(program, command_line_of(program, args), workdir, pipe.child.get());
    if (std::holds_alternative<SystemError>(started)) return started;
    pipe.child.reset();  // the child's now; its end is how our reads end
    auto& native = std::get<ChildProcess>(started).native();
    native.watch = std::make_shared<ChildWatch>();
    native.stop_watching = stop;
    native.watcher = std::thread(watch_child, native.process.get(), stop.get(), std::move(pipe.ours),
                                 native.watch, std::move(on_end));
    return started;
}

void kill_process(ChildProcess& child) {
    HANDLE h = child.native().process.get();
    if (!h) return;
    // Windows refuses to terminate a process that has already ended (access denied);
    // that child is gone, which is what was asked, so nothing is to be done either way.
    TerminateProcess(h, 1);
}

std::optional<ProcessEnd> wait_process(ChildProcess& child) {
    HANDLE h = child.native().process.get();
    if (!h) return std::nullopt;
    WaitForSingleObject(h, INFINITE);
    DWORD code = 0;
    if (!GetExitCodeProcess(h, &code)) return std::nullopt;
    return ProcessEnd{false, static_cast<std::int64_t>(code)};
}

// An elevated engine's image name can still be read by its user: the full path suffices.
void kill_by_executable(const std::filesystem::path& executable, const std::vector<std::string>&) {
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
