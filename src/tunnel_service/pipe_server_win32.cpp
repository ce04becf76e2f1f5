/*
 * Serves tunnel requests to clients of a named pipe, with one thread that accepts and one for each
 * connection. open must succeed before serve, as it makes the first instance and the security the
 * later ones reuse. A connection's thread cuts what it reads into lines, hands requests to the
 * TunnelKeeper under the client's SID and writes the answers; send_event only queues lines, which
 * that same thread writes, so lines do not interleave. lock_ guards the connections and the users
 * of each session, a connection's own lock its queue and user. The stopping_ event ends the
 * threads' waits.
 */
#include "tunnel_service/pipe_server_win32.h"

#include <sddl.h>

#include <algorithm>
#include <atomic>
#include <deque>

#include "platform/text_win32.h"
#include "tunnel_service/line_protocol.h"

namespace nivro::tunnel_service {

using platform::own_handle;
using platform::UniqueHandle;

namespace {

// SYSTEM and administrators may do anything; interactive users may read and write but
// not create instances of their own (a generic write would include that right and let
// them serve the pipe's name).
constexpr const wchar_t* pipe_security = L"D:P(A;;GA;;;SY)(A;;GA;;;BA)(A;;0x0012019b;;;IU)";
// Serves both as the pipe's buffer size and as the size of one read; a longer line arrives over
// several reads and is joined by LineReader.
constexpr DWORD buffer_size = 64 * 1024;

// The event starts unset. With manual_reset it stays set until ResetEvent, which stopping_ needs:
// one SetEvent must release every thread that waits on it.
UniqueHandle make_event(bool manual_reset) {
    return own_handle(CreateEventW(nullptr, manual_reset, FALSE, nullptr));
}

// The text of a parsed line's own answer, "version" added where it is missing.
std::string answer_text(nlohmann::json answer) {
    if (answer.is_object() && !answer.contains("version")) answer["version"] = protocol_version;
    // Replacing invalid UTF-8 keeps dump from throwing; an exception leaving a connection's thread
    // would end the process.
    return answer.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

// The SID as text is what the keeper and send_event know the user by; the session is the key that
// user is filed under in session_users_.
struct ClientIdentity {
    std::string sid;
    DWORD session = 0;
};

// Who the client is, from its token, read while impersonating it. Nothing else happens
// before the thread is itself again.
std::optional<ClientIdentity> client_identity(HANDLE pipe) {
    if (!ImpersonateNamedPipeClient(pipe)) return std::nullopt;
    HANDLE raw = nullptr;
    // TRUE has the access check made against the service's own token, not that of the client being
    // impersonated.
    const BOOL opened = OpenThreadToken(GetCurrentThread(), TOKEN_QUERY, TRUE, &raw);
    // Serving on as the client would act with the client's rights: never.
    if (!RevertToSelf()) ExitProcess(ERROR_CANNOT_IMPERSONATE);
    if (!opened) return std::nullopt;
    auto token = own_handle(raw);
    DWORD size = 0;
    // This call only asks for the size. The SID varies in length and lies in the same buffer as
    // the TOKEN_USER that points to it, so info must live until the text is made.
    GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
    if (size == 0) return std::nullopt;
    std::vector<unsigned char> info(size);
    if (!GetTokenInformation(token.get(), TokenUser, info.data(), size, &size)) return std::nullopt;
    wchar_t* text = nullptr;
    if (!ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(info.data())->User.Sid, &text))
        return std::nullopt;
    ClientIdentity identity;
    identity.sid = platform::narrow(text);
    LocalFree(text);
    DWORD session_size = 0;
    if (!GetTokenInformation(token.get(), TokenSessionId, &identity.session,
                             sizeof identity.session, &session_size))
        identity.session = 0;
    return identity;
}

}  // namespace

// Shared by the map and the connection's own thread, so it lives until both have let go. lock
// guards outgoing and user, which send_event reaches from other threads.
struct PipeServer::Connection {
    UniqueHandle pipe;
    UniqueHandle wake = make_event(true);  // set when `outgoing` has lines
    std::mutex lock;
    std::deque<std::string> outgoing;
    std::string user;  // empty until the client is known
    std::thread thread;
    std::atomic<bool> done{false};
};

// Nothing resets stopping_, so a server once stopped cannot serve again.
PipeServer::PipeServer(std::wstring name) : name_(std::move(name)), stopping_(make_event(true)) {}

PipeServer::~PipeServer() {
    stop();
}

std::optional<std::string> PipeServer::open() {
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    ULONG size = 0;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(pipe_security, SDDL_REVISION_1,
                                                              &descriptor, &size))
        return "cannot make the pipe's security: " + platform::system_message(GetLastError());
    // The descriptor is self-relative, one block without outside pointers, so a plain copy of its
    // bytes stays valid for the instances made later.
    auto* first = static_cast<unsigned char*>(descriptor);
    security_.assign(first, first + size);
    LocalFree(descriptor);
    first_instance_ = make_instance(true);
    if (!first_instance_)
        return "cannot create " + platform::narrow(name_) + ": " +
               platform::system_message(GetLastError());
    return std::nullopt;
}

UniqueHandle PipeServer::make_instance(bool first) {
    SECURITY_ATTRIBUTES attributes{static_cast<DWORD>(sizeof(SECURITY_ATTRIBUTES)),
                                   security_.data(), FALSE};
    // The first instance proves that no other process serves the name before us.
    const DWORD open_mode =
        PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | (first ? FILE_FLAG_FIRST_PIPE_INSTANCE : 0);
    // Byte mode keeps no message boundaries: one read may hold half a line or several. max_clients
    // counts the instance still waiting for a client too.
    return own_handle(CreateNamedPipeW(
        name_.c_str(), open_mode,
        PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, max_clients,
        buffer_size, buffer_size, 0, &attributes));
}

// The accept thread and the connections' threads use keeper by reference, so it must live until
// stop has returned.
void PipeServer::serve(TunnelKeeper& keeper) {
    accept_thread_ = std::thread([this, &keeper] { accept_loop(keeper); });
}

// The accept thread is joined first, so no connection can be added after the map is emptied. The
// others are joined without lock_, because run_connection may still need it to file its user. A
// second call finds nothing to join. It must not run on one of these threads, which cannot join
// itself.
void PipeServer::stop() {
    if (stopping_) SetEvent(stopping_.get());
    if (accept_thread_.joinable()) accept_thread_.join();
    std::map<std::uint64_t, std::shared_ptr<Connection>> left;
    {
        std::lock_guard lock(lock_);
        left.swap(connections_);
    }
    for (auto& [id, connection] : left) {
        if (connection->thread.joinable()) connection->thread.join();
    }
}

// Queues the line for each connection of the user and wakes its thread, so the caller does not
// wait for a client to read. A connection whose client is not yet known has an empty user and
// matches no SID.
void PipeServer::send_event(const std::string& user, const std::string& line) {
    std::lock_guard lock(lock_);
    for (auto& [id, connection] : connections_) {
        std::lock_guard queued(connection->lock);
        if (connection->user != user) continue;
        connection->outgoing.push_back(line);
        SetEvent(connection->wake.get());
    }
}

// Returns a copy, so the caller needs no lock. Users stay listed after their connections have
// ended.
std::vector<std::string> PipeServer::users_of_session(DWORD session) {
    std::lock_guard lock(lock_);
    auto found = session_users_.find(session);
    return found == session_users_.end() ? std::vector<std::string>{} : found->second;
}

// Keeps one instance waiting for a client. A connected instance moves into its Connection, which
// leaves the variable empty and makes the next turn create another; the first turn takes the one
// open made.
void PipeServer::accept_loop(TunnelKeeper& keeper) {
    UniqueHandle instance = std::move(first_instance_);
    auto connected = make_event(true);
    while (WaitForSingleObject(stopping_.get(), 0) != WAIT_OBJECT_0) {
        {
            // Ended connections are joined here, so their number stays bounded.
            std::lock_guard lock(lock_);
            for (auto it = connections_.begin(); it != connections_.end();) {
                if (!it->second->done) {
                    ++it;
                    continue;
                }
                // Joining under lock_ cannot deadlock: a thread sets done as its last step, when
                // it needs no lock any more.
                it->second->thread.join();
                it = connections_.erase(it);
            }
        }
        if (!instance) instance = make_instance(false);
        if (!instance) {
            // Every instance is taken (ERROR_PIPE_BUSY) or the system is short: try again soon.
            WaitForSingleObject(stopping_.get(), 100);
            continue;
        }
        OVERLAPPED overlapped{};
        overlapped.hEvent = connected.get();
        ResetEvent(connected.get());
        bool ready = ConnectNamedPipe(instance.get(), &overlapped) != FALSE;
        if (!ready) {
            const DWORD error = GetLastError();
            // A client may connect between the instance's creation and ConnectNamedPipe; the call
            // then reports this error although the connection is good, and there is nothing to
            // wait for.
            if (error == ERROR_PIPE_CONNECTED) {
                ready = true;
            } else if (error == ERROR_IO_PENDING) {
                HANDLE waits[] = {connected.get(), stopping_.get()};
                if (WaitForMultipleObjects(2, waits, FALSE, INFINITE) != WAIT_OBJECT_0) {
                    // Cancelling only asks. The system may write to overlapped until the operation
                    // has ended, so the waiting GetOverlappedResult must come before that stack
                    // variable goes; the cancelled reads and writes below do the same.
                    CancelIoEx(instance.get(), &overlapped);
                    DWORD ignored = 0;
                    GetOverlappedResult(instance.get(), &overlapped, &ignored, TRUE);
                    break;
                }
                DWORD ignored = 0;
                ready = GetOverlappedResult(instance.get(), &overlapped, &ignored, FALSE) != FALSE;
            }
        }
        if (!ready) {
            instance.reset();
            continue;
        }
        auto connection = std::make_shared<Connection>();
        connection->pipe = std::move(instance);
        std::lock_guard lock(lock_);
        const auto id = next_id_++;
        connections_[id] = connection;
        connection->thread =
            std::thread([this, connection, &keeper] { run_connection(connection, keeper); });
    }
}

// Runs one connection until the client leaves, a line closes it or the server stops. A read stays
// pending while events are written, which is why reads and writes have an event each.
void PipeServer::run_connection(std::shared_ptr<Connection> connection, TunnelKeeper& keeper) {
    HANDLE pipe = connection->pipe.get();
    auto read_done = make_event(true);
    auto write_done = make_event(true);

    // Whole lines out; false when the client is gone or the server stops.
    const auto write_all = [&](const std::string& text) {
        std::size_t sent = 0;
        while (sent < text.size()) {
            OVERLAPPED overlapped{};
            overlapped.hEvent = write_done.get();
            ResetEvent(write_done.get());
            DWORD count = 0;
            // A write that completes at once sets the event as well, so both cases take the same
            // wait, and the count comes from GetOverlappedResult.
            if (!WriteFile(pipe, text.data() + sent, static_cast<DWORD>(text.size() - sent),
                           nullptr, &overlapped) &&
                GetLastError() != ERROR_IO_PENDING)
                return false;
            // When both are set the lower index is reported, so a write that has finished counts
            // as sent even while the server stops.
            HANDLE waits[] = {write_done.get(), stopping_.get()};
            if (WaitForMultipleObjects(2, waits, FALSE, INFINITE) != WAIT_OBJECT_0) {
                CancelIoEx(pipe, &overlapped);
                GetOverlappedResult(pipe, &overlapped, &count, TRUE);
                return false;
            }
            if (!GetOverlappedResult(pipe, &overlapped, &count, FALSE)) return false;
            sent += count;
        }
        return true;
    };
    const auto flush_events = [&] {
        for (;;) {
            std::string line;
            {
                std::lock_guard queued(connection->lock);
                if (connection->outgoing.empty()) {
                    // Reset under the lock send_event queues under, and only when the queue is
                    // empty; otherwise a line added between the check and the reset would lie
                    // there without a wake.
                    ResetEvent(connection->wake.get());
                    return true;
                }
                line = std::move(connection->outgoing.front());
                connection->outgoing.pop_front();
            }
            // Written after the lock is released, so a slow client does not hold up send_event.
            if (!write_all(line)) return false;
        }
    };

    LineReader reader;
    std::string user;
    std::vector<char> buffer(buffer_size);
    bool open = true;
    while (open) {
        OVERLAPPED overlapped{};
        overlapped.hEvent = read_done.get();
        ResetEvent(read_done.get());
        if (!ReadFile(pipe, buffer.data(), buffer_size, nullptr, &overlapped) &&
            GetLastError() != ERROR_IO_PENDING)
            break;
        // Events for the user go out while the read waits.
        bool ending = false;
        for (;;) {
            HANDLE waits[] = {read_done.get(), connection->wake.get(), stopping_.get()};
            const DWORD which = WaitForMultipleObjects(3, waits, FALSE, INFINITE);
            if (which == WAIT_OBJECT_0) break;
            // A failed flush ends like a stop, since the read is still pending and has to be
            // cancelled.
            if (which == WAIT_OBJECT_0 + 1 && flush_events()) continue;
            ending = true;
            break;
        }
        DWORD got = 0;
        if (ending) {
            CancelIoEx(pipe, &overlapped);
            GetOverlappedResult(pipe, &overlapped, &got, TRUE);
            break;
        }
        if (!GetOverlappedResult(pipe, &overlapped, &got, FALSE)) break;
        if (user.empty()) {
            // Known once the client has written: a client that cannot be identified is not served.
            auto identity = client_identity(pipe);
            if (!identity) break;
            user = identity->sid;
            // Both locks are held to the end of this block, lock_ first as in send_event; the
            // opposite order could deadlock the two.
            std::lock_guard lock(lock_);
            auto& users = session_users_[identity->session];
            if (std::find(users.begin(), users.end(), user) == users.end()) users.push_back(user);
            std::lock_guard queued(connection->lock);
            connection->user = user;
        }
        reader.feed(std::string_view(buffer.data(), got));
        // Takes every line the read completed: a read of one and a half lines gives one here, and
        // the half waits in reader. Once open is false, the lines left are not carried out.
        while (open) {
            auto line = reader.next_line();
            if (!line) break;
            ParsedLine parsed = parse_request_line(*line);
            // The keeper's text is written as it comes, so it must already be a whole line with
            // its "\n".
            const std::string answer = parsed.request ? keeper.handle(*parsed.request, user)
                                                      : answer_text(std::move(parsed.answer));
            // Events already queued go first: an engine that ended before this request was
            // served must not seem to be the one its answer is about.
            open = flush_events() && write_all(answer) && !parsed.close;
        }
        // Checked after the loop, so the complete lines before the over-long one have been
        // answered first.
        if (open && reader.over_long()) {
            write_all(error_line("line_too_long"));
            open = false;
        }
    }
    {
        // With user empty again, send_event queues nothing more for a connection whose thread has
        // stopped writing.
        std::lock_guard queued(connection->lock);
        connection->user.clear();
    }
    // Closed without a disconnect, so the client still reads what was written last.
    connection->pipe.reset();
    connection->done = true;
}

}  // namespace nivro::tunnel_service
