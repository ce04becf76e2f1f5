// One instance per user: a named mutex decides the primary, named pipe instances
// carry each later start's arguments and working folder to it. Both objects are
// named after the user's SID and grant access to that user alone.
#include <windows.h>

#include <array>
#include <chrono>
#include <thread>

#include "platform/handle_win32.h"
#include "platform/single_instance.h"
#include "platform/text_win32.h"
#include "platform/user_sid_win32.h"

namespace nivro::platform {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Instances that accept starts before the primary listens: that many later starts
// hand over at once even while the primary is still starting up.
constexpr DWORD pipe_instances = 4;
constexpr DWORD pipe_buffer = 64 * 1024;
constexpr size_t max_message = 64 * 1024;
// How long a later start tries to reach the primary, and how long the primary waits
// for a connected start to finish its message.
constexpr auto handover_limit = 5s;
constexpr auto message_limit = 5s;

std::string encode(const Handover& h) {
    std::string out = h.cwd;
    out += '\0';
    for (const auto& a : h.args) {
        out += a;
        out += '\0';
    }
    return out;
}

std::optional<Handover> decode(const std::string& bytes) {
    if (bytes.empty() || bytes.back() != '\0') return std::nullopt;
    Handover h;
    size_t start = bytes.find('\0');
    h.cwd = bytes.substr(0, start);
    ++start;
    while (start < bytes.size()) {
        size_t end = bytes.find('\0', start);
        h.args.push_back(bytes.substr(start, end - start));
        start = end + 1;
    }
    return h;
}

struct Names {
    std::wstring mutex;
    std::wstring pipe;
};

// A write that gives up at the deadline instead of waiting on a primary that never reads.
bool write_within(HANDLE pipe, const std::string& bytes, Clock::time_point deadline) {
    UniqueHandle event = own_handle(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (!event) return false;
    OVERLAPPED ov{};
    ov.hEvent = event.get();
    DWORD written = 0;
    if (WriteFile(pipe, bytes.data(), static_cast<DWORD>(bytes.size()), &written, &ov)) {
        return written == bytes.size();
    }
    if (GetLastError() != ERROR_IO_PENDING) return false;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (WaitForSingleObject(event.get(), static_cast<DWORD>(std::max<long long>(left, 0))) != WAIT_OBJECT_0) {
        CancelIoEx(pipe, &ov);
    }
    return GetOverlappedResult(pipe, &ov, &written, TRUE) && written == bytes.size();
}

}  // namespace

struct InstanceGuard::Native {
    std::unique_ptr<OwnerOnlySecurity> security;
    Names names;
    UniqueHandle mutex;

    struct Pipe {
        UniqueHandle handle;
        UniqueHandle event;
        OVERLAPPED ov{};
        enum class State { idle, connecting, reading } state = State::idle;
        std::array<char, 4096> buffer{};
        std::string message;
        Clock::time_point give_up{};
    };
    std::array<Pipe, pipe_instances> pipes;
    UniqueHandle stop = own_handle(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    std::thread listener;

    bool create_pipe(Pipe& p, bool first) {
        DWORD mode = PIPE_ACCESS_INBOUND | FILE_FLAG_OVERLAPPED | (first ? FILE_FLAG_FIRST_PIPE_INSTANCE : 0);
        p.handle = own_handle(CreateNamedPipeW(names.pipe.c_str(), mode,
                                               PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT |
                                                   PIPE_REJECT_REMOTE_CLIENTS,
                                               pipe_instances, pipe_buffer, pipe_buffer, 0,
                                               security->attributes()));
        p.event = own_handle(CreateEventW(nullptr, TRUE, FALSE, nullptr));
        p.ov = OVERLAPPED{};
        p.ov.hEvent = p.event.get();
        p.state = Pipe::State::idle;
        return p.handle && p.event;
    }

    void recycle(Pipe& p) {
        DisconnectNamedPipe(p.handle.get());
        p.message.clear();
        p.state = Pipe::State::idle;
    }

    void finish(Pipe& p, const std::function<void(Handover)>& deliver) {
        auto handover = decode(p.message);
        recycle(p);
        if (handover) deliver(std::move(*handover));
    }

    // Reads what is there until the message ends or a read has to wait.
    void pump(Pipe& p, const std::function<void(Handover)>& deliver) {
        for (;;) {
            DWORD got = 0;
            ResetEvent(p.event.get());
            if (ReadFile(p.handle.get(), p.buffer.data(), static_cast<DWORD>(p.buffer.size()), &got, &p.ov)) {
                p.message.append(p.buffer.data(), got);
            } else if (GetLastError() == ERROR_IO_PENDING) {
                p.state = Pipe::State::reading;
                return;
            } else if (GetLastError() == ERROR_BROKEN_PIPE) {
                // The start closed its end: its message is complete.
                finish(p, deliver);
                return;
            } else {
                recycle(p);
                return;
            }
            if (p.message.size() > max_message) {
                recycle(p);
                return;
            }
        }
    }

    void accept(Pipe& p, const std::function<void(Handover)>& deliver) {
        ResetEvent(p.event.get());
        p.ov = OVERLAPPED{};
        p.ov.hEvent = p.event.get();
        if (ConnectNamedPipe(p.handle.get(), &p.ov)) {
            start_reading(p, deliver);
            return;
        }
        switch (GetLastError()) {
            case ERROR_IO_PENDING:
                p.state = Pipe::State::connecting;
                break;
            // A start that connected, and maybe already wrote and left, before we asked.
            case ERROR_PIPE_CONNECTED:
            case ERROR_NO_DATA:
                start_reading(p, deliver);
                break;
            default:
                // This instance is unusable; a fresh one takes its place, or none.
                if (!create_pipe(p, false)) p.handle.reset();
                break;
        }
    }

    void start_reading(Pipe& p, const std::function<void(Handover)>& deliver) {
        p.give_up = Clock::now() + message_limit;
        p.message.clear();
        pump(p, deliver);
    }

    void completed(Pipe& p, const std::function<void(Handover)>& deliver) {
        DWORD got = 0;
        BOOL ok = GetOverlappedResult(p.handle.get(), &p.ov, &got, FALSE);
        DWORD error = ok ? ERROR_SUCCESS : GetLastError();
        if (p.state == Pipe::State::connecting) {
            if (ok || error == ERROR_PIPE_CONNECTED || error == ERROR_NO_DATA) {
                start_reading(p, deliver);
            } else {
                recycle(p);
            }
            return;
        }
        if (ok) {
            p.message.append(p.buffer.data(), got);
            if (p.message.size() > max_message) {
                recycle(p);
                return;
            }
            pump(p, deliver);
        } else if (error == ERROR_BROKEN_PIPE) {
            finish(p, deliver);
        } else {
            recycle(p);
        }
    }

    void serve(const std::function<void(Handover)>& deliver) {
        for (;;) {
            for (auto& p : pipes) {
                if (p.handle && p.state == Pipe::State::idle) accept(p, deliver);
            }
            std::vector<HANDLE> waits{stop.get()};
            std::vector<Pipe*> owners{nullptr};
            auto wake = Clock::now() + 1h;
            for (auto& p : pipes) {
                if (!p.handle || p.state == Pipe::State::idle) continue;
                waits.push_back(p.event.get());
                owners.push_back(&p);
                if (p.state == Pipe::State::reading) wake = std::min(wake, p.give_up);
            }
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(wake - Clock::now()).count();
            DWORD rc = WaitForMultipleObjects(static_cast<DWORD>(waits.size()), waits.data(), FALSE,
                                              static_cast<DWORD>(std::max<long long>(left, 0)));
            if (rc == WAIT_OBJECT_0) break;
            if (rc > WAIT_OBJECT_0 && rc < WAIT_OBJECT_0 + waits.size()) {
                completed(*owners[rc - WAIT_OBJECT_0], deliver);
                continue;
            }
            // A start that connected but never finished its message is dropped.
            for (auto& p : pipes) {
                if (p.handle && p.state == Pipe::State::reading && Clock::now() >= p.give_up) {
                    CancelIoEx(p.handle.get(), &p.ov);
                    DWORD got = 0;
                    GetOverlappedResult(p.handle.get(), &p.ov, &got, TRUE);
                    recycle(p);
                }
            }
        }
        for (auto& p : pipes) {
            if (!p.handle || p.state == Pipe::State::idle) continue;
            CancelIoEx(p.handle.get(), &p.ov);
            DWORD got = 0;
            GetOverlappedResult(p.handle.get(), &p.ov, &got, TRUE);
        }
    }

    ~Native() {
        if (listener.joinable()) {
            SetEvent(stop.get());
            listener.join();
        }
    }
};

InstanceGuard::InstanceGuard(Role role, std::unique_ptr<Native> native)
    : role_(role), native_(std::move(native)) {}
InstanceGuard::InstanceGuard(InstanceGuard&&) noexcept = default;
InstanceGuard& InstanceGuard::operator=(InstanceGuard&&) noexcept = default;
InstanceGuard::~InstanceGuard() = default;

InstanceGuard InstanceGuard::claim(const std::string& app_id, const Handover& mine) {
    auto sid = current_user_sid();
    if (!sid) return InstanceGuard(Role::failed, nullptr);
    auto native = std::make_unique<Native>();
    const std::wstring base = widen(app_id) + L"." + sid->text;
    native->names = Names{L"Local\\" + base + L".instance", L"\\\\.\\pipe\\" + base + L".instance"};
    native->security = std::make_unique<OwnerOnlySecurity>(std::move(*sid));
    if (!native->security->valid() || !native->stop) return InstanceGuard(Role::failed, nullptr);

    const std::string message = encode(mine);
    const auto deadline = Clock::now() + handover_limit;
    while (Clock::now() < deadline) {
        UniqueHandle mutex = own_handle(
            CreateMutexW(native->security->attributes(), FALSE, native->names.mutex.c_str()));
        if (!mutex) return InstanceGuard(Role::failed, nullptr);
        if (GetLastError() != ERROR_ALREADY_EXISTS) {
            native->mutex = std::move(mutex);
            // The pipe exists before this call returns, so a later start can write at
            // once; its message waits in the pipe until listen() reads it. The first
            // instance must be ours: a pipe of this name made by anyone else is refused.
            for (DWORD i = 0; i < pipe_instances; ++i) {
                if (!native->create_pipe(native->pipes[i], i == 0)) {
                    if (i == 0) return InstanceGuard(Role::failed, nullptr);
                    native->pipes[i].handle.reset();
                }
            }
            return InstanceGuard(Role::primary, std::move(native));
        }
        mutex.reset();

        UniqueHandle pipe = own_handle(CreateFileW(native->names.pipe.c_str(), GENERIC_WRITE, 0, nullptr,
                                                   OPEN_EXISTING,
                                                   FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT |
                                                       SECURITY_IDENTIFICATION,
                                                   nullptr));
        if (pipe) {
            bool sent = write_within(pipe.get(), message, deadline);
            return InstanceGuard(sent ? Role::handed_over : Role::failed, nullptr);
        }
        switch (GetLastError()) {
            case ERROR_PIPE_BUSY:
                WaitNamedPipeW(native->names.pipe.c_str(), 50);
                break;
            // The primary is between its mutex and its pipe, or on its way out.
            case ERROR_FILE_NOT_FOUND:
                std::this_thread::sleep_for(10ms);
                break;
            default:
                return InstanceGuard(Role::failed, nullptr);
        }
    }
    return InstanceGuard(Role::failed, nullptr);
}

void InstanceGuard::listen(std::function<void(Handover)> on_handover) {
    if (role_ != Role::primary || !native_ || native_->listener.joinable()) return;
    Native* n = native_.get();
    n->listener = std::thread([n, deliver = std::move(on_handover)] { n->serve(deliver); });
}

}  // namespace nivro::platform
