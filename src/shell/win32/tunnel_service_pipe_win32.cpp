/*
 * Exchanges JSON lines with a Windows service over a named pipe. request() connects when broken_
 * is set, writes one line and sleeps on answered_ until the reader thread stores an answer, the
 * connection breaks, abandon() is called or time runs out. read_loop() runs on one thread per
 * connection, passes events straight to the handler and puts other messages into answer_. lock_
 * guards answer_, broken_ and connection_, while request_lock_ keeps a second request out even
 * when lock_ is let go.
 */
#include "shell/win32/tunnel_service_pipe_win32.h"

#include <chrono>

#include "tunnel_service/line_protocol.h"

namespace nivro::shell {

using nlohmann::json;

namespace {
// A start waits for the engine to come up (10 s at most) and maybe for a block (as long
// again): seconds, not minutes.
constexpr auto answer_time = std::chrono::seconds(30);
// Limits one wait for a free pipe instance; connect_locked() makes at most two tries.
constexpr DWORD pipe_wait_ms = 2000;
constexpr DWORD service_start_ms = 5000;

struct ServiceHandleCloser {
    void operator()(SC_HANDLE h) const {
        if (h) CloseServiceHandle(h);
    }
};
using UniqueService = std::unique_ptr<std::remove_pointer_t<SC_HANDLE>, ServiceHandleCloser>;

// The process of the running service, after starting it when it was stopped; nothing when
// it is not installed or cannot be started by this user.
std::optional<DWORD> running_service_process(const std::wstring& name, bool start) {
    UniqueService manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
    if (!manager) return std::nullopt;
    // The start right is asked for only when needed, as a user without it would be refused the
    // handle altogether.
    UniqueService service(OpenServiceW(manager.get(), name.c_str(), SERVICE_QUERY_STATUS | (start ? SERVICE_START : 0)));
    if (!service) return std::nullopt;
    const auto deadline = GetTickCount64() + service_start_ms;
    bool started = false;
    for (;;) {
        SERVICE_STATUS_PROCESS status{};
        DWORD needed = 0;
        if (!QueryServiceStatusEx(service.get(), SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&status),
                                  sizeof status, &needed))
            return std::nullopt;
        if (status.dwCurrentState == SERVICE_RUNNING) return status.dwProcessId;
        if (status.dwCurrentState == SERVICE_STOPPED) {
            // Stopped again after our start means the service came up and ended, so it is not
            // started a second time. Pending states fall through to the deadline and are polled
            // every 100 ms.
            if (!start || started) return std::nullopt;
            // Someone else may start the service between the query and this call; that counts as
            // started.
            if (!StartServiceW(service.get(), 0, nullptr) && GetLastError() != ERROR_SERVICE_ALREADY_RUNNING)
                return std::nullopt;
            started = true;
        }
        if (GetTickCount64() > deadline) return std::nullopt;
        Sleep(100);
    }
}
}  // namespace

TunnelServicePipe::TunnelServicePipe(std::wstring pipe_name, std::wstring service_name, EventHandler on_event)
    : pipe_name_(std::move(pipe_name)), service_name_(std::move(service_name)), on_event_(std::move(on_event)) {}

TunnelServicePipe::~TunnelServicePipe() {
    std::lock_guard guard(lock_);
    close_locked();
}

// Call with lock_ held; it is held again on return, but released during the join, because the
// reader takes it in its last step and would otherwise never end. The handles are closed only
// after the join, since the reader uses raw copies of them. Harmless to call when nothing is open.
void TunnelServicePipe::close_locked() {
    if (stop_reading_) SetEvent(stop_reading_.get());
    if (reader_.joinable()) {
        // The reader takes lock_ only briefly and never waits for it while stopping.
        lock_.unlock();
        reader_.join();
        lock_.lock();
    }
    pipe_.reset();
    stop_reading_.reset();
    broken_ = true;
}

// Call with lock_ held and the former reader joined. Members change only once the pipe and the
// stop event are both ready, so a failure leaves broken_ set and the next request tries again.
bool TunnelServicePipe::connect_locked() {
    std::optional<DWORD> service_process;
    if (!service_name_.empty()) {
        service_process = running_service_process(service_name_, true);
        if (!service_process) return false;
    }
    HANDLE pipe = INVALID_HANDLE_VALUE;
    for (int attempt = 0; attempt < 2; ++attempt) {
        // Identification only: the service learns who we are, and cannot act as us.
        pipe = CreateFileW(pipe_name_.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                           FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr);
        if (pipe != INVALID_HANDLE_VALUE) break;
        const DWORD error = GetLastError();
        // A service just started may not have made its pipe yet.
        if (error != ERROR_PIPE_BUSY && !(error == ERROR_FILE_NOT_FOUND && service_process)) return false;
        // When no instance of the pipe exists this returns at once, whatever its timeout, so the
        // sleep below gives a starting service its time.
        if (!WaitNamedPipeW(pipe_name_.c_str(), pipe_wait_ms) && GetLastError() != ERROR_FILE_NOT_FOUND) return false;
        if (GetLastError() == ERROR_FILE_NOT_FOUND) Sleep(200);
    }
    auto owned = platform::own_handle(pipe);
    if (!owned) return false;
    // Anyone may make a pipe of that name while the service is away: only the service's is
    // trusted with a configuration.
    if (service_process) {
        // Asked of the handle already open, so the answer concerns this very pipe, and before
        // anything is written to it.
        ULONG server = 0;
        if (!GetNamedPipeServerProcessId(owned.get(), &server) || server != *service_process) return false;
    }
    // Manual reset, so the signal stays set for a reader that is not waiting at that moment.
    auto stop = platform::own_handle(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (!stop) return false;
    pipe_ = std::move(owned);
    stop_reading_ = std::move(stop);
    broken_ = false;
    answer_.reset();
    // Numbers the connection, so that a reader can tell whether answer_ and broken_ are still its
    // own to change.
    const auto connection = ++connection_;
    reader_ = std::thread([this, p = pipe_.get(), s = stop_reading_.get(), connection] { read_loop(p, s, connection); });
    return true;
}

void TunnelServicePipe::read_loop(HANDLE pipe, HANDLE stop, std::uint64_t connection) {
    tunnel_service::LineReader reader;
    auto done = platform::own_handle(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    char buffer[16384];
    bool ok = static_cast<bool>(done);
    while (ok) {
        OVERLAPPED overlapped{};
        overlapped.hEvent = done.get();
        DWORD got = 0;
        if (!ReadFile(pipe, buffer, sizeof buffer, nullptr, &overlapped)) {
            if (GetLastError() != ERROR_IO_PENDING) break;
            HANDLE waits[2] = {done.get(), stop};
            if (WaitForMultipleObjects(2, waits, FALSE, INFINITE) != WAIT_OBJECT_0) {
                // The system may write to the buffer and the OVERLAPPED until the read has ended,
                // and both are on this stack: the cancelled read must be waited for before
                // leaving.
                CancelIoEx(pipe, &overlapped);
                GetOverlappedResult(pipe, &overlapped, &got, TRUE);
                break;
            }
        }
        if (!GetOverlappedResult(pipe, &overlapped, &got, TRUE) || got == 0) break;
        reader.feed(std::string_view(buffer, got));
        // A read may bring several lines or only part of one; complete ones are drained here, and
        // a line that does not parse is skipped without ending the connection.
        while (auto line = reader.next_line()) {
            auto message = tunnel_service::parse_service_line(*line);
            if (!message) continue;
            if (message->contains("event")) {
                const auto event = message->value("event", std::string());
                // Called without lock_, on the reader's thread. The handler must not call
                // request(), whose answer only this thread can deliver, nor destroy the link,
                // which joins this thread.
                if (on_event_ && !event.empty()) on_event_(event, message->value("data", json::object()));
                continue;
            }
            std::lock_guard guard(lock_);
            if (connection != connection_) return;
            answer_ = std::move(*message);
            answered_.notify_all();
        }
        if (reader.over_long()) break;
    }
    // However the loop ended, a waiting request is woken at once instead of sitting out its 30
    // seconds.
    std::lock_guard guard(lock_);
    if (connection == connection_) {
        broken_ = true;
        answered_.notify_all();
    }
}

// Runs with lock_ held, for up to 5 seconds when the service does not read. A partial write counts
// as failure.
bool TunnelServicePipe::write_line(const std::string& line) {
    auto done = platform::own_handle(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (!done) return false;
    OVERLAPPED overlapped{};
    overlapped.hEvent = done.get();
    DWORD written = 0;
    if (!WriteFile(pipe_.get(), line.data(), static_cast<DWORD>(line.size()), nullptr, &overlapped) &&
        GetLastError() != ERROR_IO_PENDING)
        return false;
    if (WaitForSingleObject(done.get(), 5000) != WAIT_OBJECT_0) {
        CancelIoEx(pipe_.get(), &overlapped);
        // Waits for the cancelled write to end, as it still uses the caller's line and the local
        // OVERLAPPED.
        GetOverlappedResult(pipe_.get(), &overlapped, &written, TRUE);
        return false;
    }
    return GetOverlappedResult(pipe_.get(), &overlapped, &written, FALSE) && written == line.size();
}

void TunnelServicePipe::abandon() {
    // Takes no lock, so it returns at once even while request() is connecting or writing. The flag
    // is not cleared again: later requests return nothing.
    abandoned_ = true;
    answered_.notify_all();
}

std::optional<json> TunnelServicePipe::request(const json& request) {
    std::lock_guard one_at_a_time(request_lock_);
    std::unique_lock guard(lock_);
    if (abandoned_) return std::nullopt;
    if (broken_) {
        // Joins the reader that has ended; assigning a new thread over a joinable one would
        // terminate the program.
        close_locked();
        if (!connect_locked()) return std::nullopt;
    }
    answer_.reset();
    // Without indentation the text stays on one line, as the newline ends the message; invalid
    // UTF-8 is replaced rather than thrown on.
    const auto line = request.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
    if (line.size() > tunnel_service::max_line_bytes || !write_line(line)) {
        // Part of the line may already be sent, so the next request needs a fresh connection.
        close_locked();
        return std::nullopt;
    }
    // Woken in slices too: an abandon notifies without the lock, so its wake may be missed.
    const auto deadline = std::chrono::steady_clock::now() + answer_time;
    const auto settled = [this] { return answer_.has_value() || broken_ || abandoned_; };
    while (!settled() && std::chrono::steady_clock::now() < deadline) {
        answered_.wait_for(guard, std::chrono::milliseconds(50), settled);
    }
    // broken_ is not tested: an answer that came just before the pipe closed still counts. After
    // an abandon even an answer already here is dropped.
    if (!answer_ || abandoned_) {
        // No answer in time: that connection can no longer be trusted to keep answers in order.
        close_locked();
        return std::nullopt;
    }
    auto answer = std::move(*answer_);
    answer_.reset();
    return answer;
}

}  // namespace nivro::shell
