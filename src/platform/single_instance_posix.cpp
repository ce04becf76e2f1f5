/*
 * Makes the first start of an application the primary and lets later starts pass their arguments
 * and working folder to it over a Unix socket. Binding the socket name is the election: the kernel
 * lets one socket hold it, so a start that finds it taken connects to the holder instead. The
 * connecting side encodes its message, sends it and waits for a one-byte answer; the primary's
 * background thread reads the message, answers and runs the callback. Starts that connect before
 * the primary listens for handovers wait in the socket's backlog.
 */
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "platform/fd_posix.h"
#include "platform/single_instance.h"

namespace nivro::platform {

namespace {

// The reader's limit for a whole message, length fields included.
constexpr std::size_t max_message = 256 * 1024;
constexpr char ack = 'k';

// Abstract socket name: no file to go stale after a crash, and the uid keeps users apart.
std::pair<sockaddr_un, socklen_t> address_for(const std::string& app_id) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::string name = app_id + "." + std::to_string(getuid());
    if (name.size() > sizeof(addr.sun_path) - 1) name.resize(sizeof(addr.sun_path) - 1);
    // Copying to offset 1 leaves a leading zero byte, which marks the name as abstract.
    std::memcpy(addr.sun_path + 1, name.data(), name.size());
    // Every byte within the given length is part of an abstract name, so the length must end with
    // the name. For "app" and uid 1000 the name is "app.1000", and the length is 2 for the family,
    // 1 for the zero byte and 8, so 11.
    return {addr, static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size())};
}

// The kernel records these credentials, so the other process cannot choose what it reports. A
// failed query counts as a stranger.
bool peer_is_me(int fd) {
    ucred cred{};
    socklen_t len = sizeof(cred);
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
    return cred.uid == getuid();
}

// Bounds each send and recv, not the exchange as a whole. An expired wait returns -1 with EAGAIN,
// which read_all and write_all report as failure. 1500 ms would become 1 s and 500000 us.
void set_timeouts(int fd, std::chrono::milliseconds limit) {
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(limit.count() / 1000);
    tv.tv_usec = static_cast<suseconds_t>((limit.count() % 1000) * 1000);
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
}

bool write_all(int fd, const void* data, std::size_t size) {
    auto* p = static_cast<const char*>(data);
    while (size > 0) {
        // MSG_NOSIGNAL turns a peer that has gone into an EPIPE error; otherwise SIGPIPE could end
        // the process.
        ssize_t n = ::send(fd, p, size, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

bool read_all(int fd, void* data, std::size_t size) {
    auto* p = static_cast<char*>(data);
    while (size > 0) {
        ssize_t n = ::recv(fd, p, size, 0);
        if (n < 0 && errno == EINTR) continue;
        // Zero means the peer closed early, so a partly filled buffer is reported as failure.
        if (n <= 0) return false;
        p += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// Wire form: a count, then each string as a length and its bytes; the working folder last.
std::string encode(const Handover& h) {
    std::string out;
    // Host byte order is enough, since both ends run on one machine.
    auto put_u32 = [&out](std::uint32_t v) { out.append(reinterpret_cast<const char*>(&v), sizeof(v)); };
    // The extra one counts the working folder, so even a start without arguments sends a count of
    // 1. Arguments "a" and "bc" with folder "/tmp" give count 3 and 4 + 5 + 6 + 8 = 23 bytes.
    put_u32(static_cast<std::uint32_t>(h.args.size() + 1));
    for (const auto& a : h.args) {
        put_u32(static_cast<std::uint32_t>(a.size()));
        out += a;
    }
    put_u32(static_cast<std::uint32_t>(h.cwd.size()));
    out += h.cwd;
    return out;
}

std::optional<Handover> read_handover(int fd) {
    // Lengths and contents both draw on this budget. As each string costs at least its 4-byte
    // length, a huge count still ends the loop after at most 65535 strings.
    std::size_t budget = max_message;
    auto get_u32 = [&](std::uint32_t& v) {
        if (budget < sizeof(v) || !read_all(fd, &v, sizeof(v))) return false;
        budget -= sizeof(v);
        return true;
    };
    std::uint32_t count = 0;
    // A count of zero would leave no last element to take as the working folder below.
    if (!get_u32(count) || count == 0) return std::nullopt;
    std::vector<std::string> parts;
    for (std::uint32_t i = 0; i < count; ++i) {
        std::uint32_t len = 0;
        // Checked before the string is allocated, so a false length cannot claim more memory than
        // the budget has left.
        if (!get_u32(len) || len > budget) return std::nullopt;
        std::string s(len, '\0');
        if (len > 0 && !read_all(fd, s.data(), len)) return std::nullopt;
        budget -= len;
        parts.push_back(std::move(s));
    }
    Handover h;
    h.cwd = std::move(parts.back());
    parts.pop_back();
    h.args = std::move(parts);
    return h;
}

// Only refused is worth another attempt; claim() gives up on failed.
enum class Reach { handed_over, refused, failed };

Reach hand_over(const std::pair<sockaddr_un, socklen_t>& addr, const Handover& mine) {
    Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) return Reach::failed;
    if (::connect(fd.fd, reinterpret_cast<const sockaddr*>(&addr.first), addr.second) != 0) {
        return errno == ECONNREFUSED || errno == EAGAIN ? Reach::refused : Reach::failed;
    }
    // Someone else squatting on our name gets nothing from us.
    if (!peer_is_me(fd.fd)) return Reach::failed;
    set_timeouts(fd.fd, std::chrono::seconds(5));
    const std::string message = encode(mine);
    char answer = 0;
    // Success needs the answer byte, which the primary sends only after it has read a complete
    // message. If it does not start listening within the timeout, this start ends as failed.
    if (!write_all(fd.fd, message.data(), message.size()) || !read_all(fd.fd, &answer, 1) || answer != ack) {
        return Reach::failed;
    }
    return Reach::handed_over;
}

}  // namespace

struct InstanceGuard::Native {
    Fd listener;
    Fd wake_read;
    Fd wake_write;
    std::thread thread;

    // Members are destroyed after this body, so joining here keeps the descriptors valid for as
    // long as the thread uses them. The join also waits for a running callback, so the guard must
    // not be destroyed from inside on_handover.
    ~Native() {
        if (thread.joinable()) {
            char b = 1;
            ssize_t ignored = ::write(wake_write.fd, &b, 1);
            (void)ignored;
            thread.join();
        }
    }
};

InstanceGuard::InstanceGuard(Role role, std::unique_ptr<Native> native) : role_(role), native_(std::move(native)) {}
InstanceGuard::InstanceGuard(InstanceGuard&&) noexcept = default;
InstanceGuard& InstanceGuard::operator=(InstanceGuard&&) noexcept = default;
InstanceGuard::~InstanceGuard() = default;

InstanceGuard InstanceGuard::claim(const std::string& app_id, const Handover& mine) {
    const auto addr = address_for(app_id);
    // The holder may be between bind and listen, or just going away: a few short retries
    // settle simultaneous starts on exactly one primary.
    for (int attempt = 0; attempt < 100; ++attempt) {
        Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        if (!fd) break;
        if (::bind(fd.fd, reinterpret_cast<const sockaddr*>(&addr.first), addr.second) == 0) {
            // From here the kernel queues connections, even before InstanceGuard::listen starts
            // the thread.
            if (::listen(fd.fd, 16) != 0) break;
            auto native = std::make_unique<Native>();
            native->listener = std::move(fd);
            return InstanceGuard(Role::primary, std::move(native));
        }
        // Only a taken name points to another instance; other bind errors would not pass with
        // waiting.
        if (errno != EADDRINUSE) break;
        switch (hand_over(addr, mine)) {
            case Reach::handed_over:
                return InstanceGuard(Role::handed_over, nullptr);
            case Reach::failed:
                return InstanceGuard(Role::failed, nullptr);
            case Reach::refused:
                // With 100 attempts, these pauses add up to about two seconds before the claim
                // fails. The break leaves only the switch, so the loop then tries to bind again.
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
                break;
        }
    }
    return InstanceGuard(Role::failed, nullptr);
}

void InstanceGuard::listen(std::function<void(Handover)> on_handover) {
    // A second call does nothing, and the first callback stays in place.
    if (role_ != Role::primary || !native_ || native_->thread.joinable()) return;
    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return;
    native_->wake_read = Fd(pipe_fds[0]);
    native_->wake_write = Fd(pipe_fds[1]);
    // The thread gets plain descriptor numbers and no pointer to the guard, so the guard can be
    // moved while it runs.
    const int listener = native_->listener.fd;
    const int wake = native_->wake_read.fd;
    native_->thread = std::thread([listener, wake, on_handover = std::move(on_handover)] {
        for (;;) {
            pollfd fds[2] = {{listener, POLLIN, 0}, {wake, POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0) {
                if (errno == EINTR) continue;
                return;
            }
            // Checked before the listener, so shutdown wins over connections that are still
            // waiting.
            if (fds[1].revents != 0) return;
            if ((fds[0].revents & POLLIN) == 0) continue;
            Fd peer(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
            if (!peer || !peer_is_me(peer.fd)) continue;
            // One thread serves the starts in turn, so a silent peer would hold up those behind
            // it.
            set_timeouts(peer.fd, std::chrono::seconds(2));
            auto handover = read_handover(peer.fd);
            if (!handover) continue;
            // Answering before the callback lets the other start finish without waiting for the
            // callback's work.
            write_all(peer.fd, &ack, 1);
            on_handover(std::move(*handover));
        }
    });
}

}  // namespace nivro::platform
