// The Linux stand-in's side of the engine's web API: where it listens (Go's net.Listen, with
// its error texts), its sockets, its memory figure and its delay test's request (curl, in
// delay_test.cpp). What the API answers, and its test switches, are api_service.h's.
#include "clash_api.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <thread>
#include <variant>

#include "api_service.h"
#include "delay_test.h"
#include "platform/fd_posix.h"

namespace nivro::standin {
namespace {

using nlohmann::json;
using platform::Fd;

// Connections served at once; more wait in the listen queue, which a stalled engine shows too.
constexpr int max_connections = 128;

// Held through a shared_ptr by the accepting thread and by each connection's thread, as they are
// detached. The mutex guards only the count; the service is filled in before the first thread
// starts.
struct ApiServer {
    Fd listener;
    ApiService service;

    std::mutex mutex;
    std::condition_variable slot_freed;
    int connections = 0;
};

// The second field of statm is the resident size in pages, hence the page size: 2500 pages of 4096
// bytes are 10240000. If the file can't be read, the result is 0.
long long resident_bytes() {
    std::ifstream statm("/proc/self/statm");
    long pages = 0, resident = 0;
    statm >> pages >> resident;
    return resident * ::sysconf(_SC_PAGESIZE);
}

// Writes all bytes; false once the peer is gone. Never raises SIGPIPE.
bool send_all(int fd, std::string_view bytes) {
    // send may take only part of the bytes: if 600 of 1000 go out, the next round offers the
    // remaining 400. An interrupted call is repeated, and empty input succeeds without a call.
    while (!bytes.empty()) {
        ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// Lends the socket to the shared service as two callbacks. They copy only the descriptor number,
// so `connection` must own it until the service returns.
void serve_connection(const std::shared_ptr<ApiServer>& server, Fd connection) {
    const int fd = connection.fd;
    standin::serve_connection(server->service,
                              {[fd](char* buffer, std::size_t size) {
                                   for (;;) {
                                       const ssize_t n = ::recv(fd, buffer, size, 0);
                                       if (n < 0 && errno == EINTR) continue;
                                       return static_cast<long>(n);
                                   }
                               },
                               [fd](std::string_view bytes) { return send_all(fd, bytes); }});
}

void accept_connections(const std::shared_ptr<ApiServer>& server) {
    for (;;) {
        {
            std::unique_lock lock(server->mutex);
            // Waiting before accept4 leaves further clients in the kernel's queue. The count is
            // raised later under a second lock, which is enough because this thread alone raises
            // it; meanwhile it can only fall.
            server->slot_freed.wait(lock, [&] { return server->connections < max_connections; });
        }
        Fd connection(::accept4(server->listener.fd, nullptr, nullptr, SOCK_CLOEXEC));
        if (!connection) {
            // Out of descriptors or a connection gone before we took it: try again shortly.
            if (errno != EINTR) std::this_thread::sleep_for(std::chrono::milliseconds(10));
            continue;
        }
        {
            std::lock_guard lock(server->mutex);
            ++server->connections;
        }
        // Must run once for each counted connection, whether its thread ends or never starts; a
        // missed call would lose one of the 128 slots for good.
        const auto done = [server] {
            std::lock_guard lock(server->mutex);
            --server->connections;
            server->slot_freed.notify_one();
        };
        try {
            std::thread([server, done, c = std::move(connection)]() mutable {
                // The descriptor moves into the call's parameter, which is destroyed before done()
                // gives the slot back.
                serve_connection(server, std::move(c));
                done();
            }).detach();
        } catch (const std::system_error&) {
            done();  // no thread to be had: the connection closes unanswered
        }
    }
}

std::string lower_error(int error) {
    std::string text = std::strerror(error);
    // Go writes system errors in lower case, so "Address already in use" becomes "address already
    // in use". The unsigned char parameter keeps negative char values away from tolower.
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// Writes host:port, with an IPv6 host in brackets so that its colons stay apart from the port's,
// as in "[::]:9090". Any other family is read as IPv4.
std::string address_text(const sockaddr_storage& address) {
    char host[INET6_ADDRSTRLEN] = {};
    if (address.ss_family == AF_INET6) {
        const auto& v6 = reinterpret_cast<const sockaddr_in6&>(address);
        inet_ntop(AF_INET6, &v6.sin6_addr, host, sizeof host);
        return "[" + std::string(host) + "]:" + std::to_string(ntohs(v6.sin6_port));
    }
    const auto& v4 = reinterpret_cast<const sockaddr_in&>(address);
    inet_ntop(AF_INET, &v4.sin_addr, host, sizeof host);
    return std::string(host) + ":" + std::to_string(ntohs(v4.sin_port));
}

// Frees the getaddrinfo list on every return path of listen_at; `chosen` points into that list, so
// the list has to outlive bind.
struct AddrInfoDeleter {
    void operator()(addrinfo* list) const { freeaddrinfo(list); }
};

// Go's net.Listen("tcp", address): the listener, or the text of its error.
std::variant<Fd, std::string> listen_at(const std::string& address) {
    // The last colon splits host and port, because an IPv6 host has colons itself: "[::1]:9090"
    // gives "[::1]" and "9090", and the brackets are then removed for the lookup.
    const std::size_t colon = address.rfind(':');
    if (colon == std::string::npos)
        return "listen tcp: address " + address + ": missing port in address";
    std::string host = address.substr(0, colon);
    const std::string port = address.substr(colon + 1);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
        host = host.substr(1, host.size() - 2);
    // Stays -1 for an empty, non-numeric or overlong port. Five digits at most keep stol from
    // overflowing, and 70000 passes here but fails the range check below. Port 0 is allowed and
    // lets the kernel choose.
    long port_number = -1;
    if (!port.empty() && port.size() <= 5 &&
        port.find_first_not_of("0123456789") == std::string::npos)
        port_number = std::stol(port);
    if (port_number < 0 || port_number > 65535)
        return "listen tcp: address " + address + ": invalid port";

    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    // No host: every address, IPv6 and IPv4 on one socket, as Go does.
    hints.ai_family = host.empty() ? AF_INET6 : AF_UNSPEC;
    addrinfo* found = nullptr;
    int rc = getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &found);
    // Where the IPv6 wildcard can't be resolved, the IPv4 one is tried before giving up.
    if (rc != 0 && host.empty()) {
        hints.ai_family = AF_INET;
        rc = getaddrinfo(nullptr, port.c_str(), &hints, &found);
    }
    if (rc != 0) return "listen tcp: lookup " + host + ": no such host";
    std::unique_ptr<addrinfo, AddrInfoDeleter> list(found);
    const addrinfo* chosen = list.get();
    for (const addrinfo* a = list.get(); a; a = a->ai_next) {
        if (a->ai_family == AF_INET) {
            chosen = a;
            break;
        }
    }
    Fd fd(::socket(chosen->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) return "listen tcp " + address + ": socket: " + lower_error(errno);
    // Both options are set before bind, where they take effect. SO_REUSEADDR lets a restarted
    // engine bind while old connections are in TIME_WAIT; clearing IPV6_V6ONLY lets an IPv6
    // wildcard socket take IPv4 clients too.
    int on = 1, off = 0;
    ::setsockopt(fd.fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (chosen->ai_family == AF_INET6)
        ::setsockopt(fd.fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    if (::bind(fd.fd, chosen->ai_addr, chosen->ai_addrlen) != 0)
        return "listen tcp " + address + ": bind: " + lower_error(errno);
    if (::listen(fd.fd, SOMAXCONN) != 0)
        return "listen tcp " + address + ": listen: " + lower_error(errno);
    return fd;
}

}  // namespace

std::optional<std::string> start_clash_api(const json& config) {
    // A configuration without a usable controller address returns nullopt, just as a successful
    // start does, so the caller can't tell the two apart.
    if (!config.is_object() || !config.contains("experimental")) return std::nullopt;
    const json& experimental = config["experimental"];
    if (!experimental.is_object() || !experimental.contains("clash_api")) return std::nullopt;
    const json& options = experimental["clash_api"];
    if (!options.is_object() || !options.contains("external_controller") ||
        !options["external_controller"].is_string())
        return std::nullopt;
    const std::string address = options["external_controller"];
    if (address.empty()) return std::nullopt;

    // Listens on the caller's thread, so that a failed bind is returned as the start's error
    // before any thread exists.
    auto listened = listen_at(address);
    if (auto* error = std::get_if<std::string>(&listened))
        return "start service: finish-start clash server: external controller listen error: " +
               *error;

    auto server = std::make_shared<ApiServer>();
    server->listener = std::move(std::get<Fd>(listened));
    if (options.contains("secret") && options["secret"].is_string())
        server->service.secret = options["secret"];
    server->service.tags = outbound_tags(config);
    if (const char* file = std::getenv("NIVRO_STANDIN_API_SWITCH"); file && *file)
        server->service.switch_file = std::filesystem::path(file);
    if (const char* url = std::getenv("NIVRO_STANDIN_DELAY_DEFAULT_URL"); url && *url)
        server->service.default_url = url;
    server->service.measure_delay = measure_delay;
    server->service.memory = resident_bytes;
    // Has to come before the accepting thread starts, since a first request may call measure_delay
    // at once. Clients that connect meanwhile wait in the listen queue.
    prepare_delay_tests();

    // Asks the socket for its address instead of printing the configured one: with port 0 only the
    // kernel knows the port it picked.
    sockaddr_storage bound{};
    socklen_t length = sizeof bound;
    ::getsockname(server->listener.fd, reinterpret_cast<sockaddr*>(&bound), &length);
    const std::string line =
        "INFO[0000] clash-api: restful api listening at " + address_text(bound) + "\n";
    (void)!::write(STDOUT_FILENO, line.data(), line.size());

    // The API's threads never take SIGPIPE (TLS writes to a peer that hung up); the main
    // thread keeps it, so an engine whose output pipe closes still ends as before.
    sigset_t pipe_signal, previous;
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    // A new thread inherits its creator's signal mask, so the signal is blocked just around the
    // thread's creation and the old mask then restored. Connection threads inherit it in turn from
    // the accepting thread.
    pthread_sigmask(SIG_BLOCK, &pipe_signal, &previous);
    std::thread(accept_connections, server).detach();
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    return std::nullopt;
}

}  // namespace nivro::standin
