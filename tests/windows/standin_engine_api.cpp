// The Windows stand-in's side of the engine's web API, on Winsock: where it listens (a failed
// listen: "listen tcp <addr>: bind: <the system's text>", which Go asks for in US English and
// keeps with its full stop), its sockets, its memory figure, and its delay test's request:
// WinHTTP, direct and with the system's trust store (where the suite trusts its test CA).
// What the API answers, and its test switches, are tools/standin-engine/api_service.h's; a
// stand-in whose environment names no switch file reads its own path followed by
// ".api-switch" (a service's engine has the service's environment, not the test's).
#include "standin_engine_api.h"

// psapi.h needs windows.h before it.
// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <psapi.h>
#include <winhttp.h>
// clang-format on

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <variant>

#include "api_service.h"
#include "platform/paths.h"
#include "platform/text_win32.h"

namespace nivro::wintest {
namespace {

using nlohmann::json;
using platform::narrow;
using platform::widen;
using Clock = std::chrono::steady_clock;

// Connections served at once; more wait in the listen queue, which a stalled engine shows too.
constexpr int max_connections = 128;
// The engine's direct outbound gives up a TCP connect after five seconds.
constexpr long connect_limit_ms = 5000;

// ---- sockets ---------------------------------------------------------------------------

class Socket {
  public:
    Socket() = default;
    explicit Socket(SOCKET s) : s_(s) {}
    ~Socket() {
        if (s_ != INVALID_SOCKET) closesocket(s_);
    }
    Socket(Socket&& other) noexcept : s_(std::exchange(other.s_, INVALID_SOCKET)) {}
    Socket& operator=(Socket&& other) noexcept {
        std::swap(s_, other.s_);
        return *this;
    }
    SOCKET get() const { return s_; }
    explicit operator bool() const { return s_ != INVALID_SOCKET; }

  private:
    SOCKET s_ = INVALID_SOCKET;
};

bool send_all(SOCKET s, std::string_view bytes) {
    while (!bytes.empty()) {
        const int n = ::send(s, bytes.data(),
                             static_cast<int>(std::min<std::size_t>(bytes.size(), 1 << 20)), 0);
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// Go's text for a system error: the US English message, else the default one, without the
// line break at its end.
std::string go_error_text(DWORD code) {
    wchar_t text[300];
    const DWORD flags = FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS;
    DWORD n = FormatMessageW(flags, nullptr, code, MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US),
                             text, 300, nullptr);
    if (n == 0) n = FormatMessageW(flags, nullptr, code, 0, text, 300, nullptr);
    if (n == 0) return "winapi error #" + std::to_string(code);
    while (n > 0 && (text[n - 1] == L'\r' || text[n - 1] == L'\n')) --n;
    return narrow(std::wstring_view(text, n));
}

// ---- the delay test --------------------------------------------------------------------

struct InternetCloser {
    void operator()(HINTERNET h) const { WinHttpCloseHandle(h); }
};
using UniqueInternet = std::unique_ptr<void, InternetCloser>;

// What WinHTTP's callbacks and the waiting thread share; the request handle's callbacks
// keep it alive through `self` until WinHTTP says that handle is gone, so a test abandoned
// at its deadline leaves nothing dangling.
struct DelayExchange {
    std::mutex mutex;
    std::condition_variable changed;
    DWORD completed = 0;
    Clock::time_point head_at;
    std::shared_ptr<DelayExchange> self;
};

void CALLBACK on_delay_status(HINTERNET, DWORD_PTR context, DWORD status, void*, DWORD) {
    auto* ex = reinterpret_cast<DelayExchange*>(context);
    if (!ex) return;
    if (status == WINHTTP_CALLBACK_STATUS_HANDLE_CLOSING) {
        std::shared_ptr<DelayExchange> last;
        std::lock_guard lock(ex->mutex);
        last.swap(ex->self);
        return;
    }
    if (status != WINHTTP_CALLBACK_STATUS_SENDREQUEST_COMPLETE &&
        status != WINHTTP_CALLBACK_STATUS_HEADERS_AVAILABLE &&
        status != WINHTTP_CALLBACK_STATUS_REQUEST_ERROR)
        return;
    std::lock_guard lock(ex->mutex);
    if (status == WINHTTP_CALLBACK_STATUS_HEADERS_AVAILABLE) ex->head_at = Clock::now();
    ex->completed = status;
    ex->changed.notify_all();
}

// The completion of the operation in flight, 0 when the deadline came first. WinHTTP's own
// time-outs do not bound every wait under Wine, so the deadline is ours.
DWORD await_completion(DelayExchange& ex, Clock::time_point deadline) {
    std::unique_lock lock(ex.mutex);
    ex.changed.wait_until(lock, deadline, [&] { return ex.completed != 0; });
    return std::exchange(ex.completed, 0);
}

// Milliseconds from `start` to the head of the answer to one HEAD request; nothing when it
// failed or the deadline cut it short.
std::optional<long> measure_delay(const std::string& url, Clock::time_point start,
                                  Clock::time_point deadline) {
    const std::wstring wide = widen(url);
    URL_COMPONENTS parts{};
    parts.dwStructSize = sizeof parts;
    parts.dwHostNameLength = static_cast<DWORD>(-1);
    parts.dwUrlPathLength = static_cast<DWORD>(-1);
    parts.dwExtraInfoLength = static_cast<DWORD>(-1);
    if (!WinHttpCrackUrl(wide.c_str(), static_cast<DWORD>(wide.size()), 0, &parts) ||
        (parts.nScheme != INTERNET_SCHEME_HTTPS && parts.nScheme != INTERNET_SCHEME_HTTP) ||
        parts.dwHostNameLength == 0)
        return std::nullopt;
    const std::wstring host(parts.lpszHostName, parts.dwHostNameLength);
    std::wstring object = std::wstring(parts.lpszUrlPath, parts.dwUrlPathLength) +
                          std::wstring(parts.lpszExtraInfo, parts.dwExtraInfoLength);
    if (object.empty()) object = L"/";

    // Straight to the target, whatever proxy the system names, as the direct outbound goes.
    UniqueInternet session(WinHttpOpen(L"Go-http-client/1.1", WINHTTP_ACCESS_TYPE_NO_PROXY,
                                       WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS,
                                       WINHTTP_FLAG_ASYNC));
    if (!session || WinHttpSetStatusCallback(
                        session.get(), on_delay_status,
                        WINHTTP_CALLBACK_FLAG_ALL_COMPLETIONS | WINHTTP_CALLBACK_FLAG_HANDLES,
                        0) == WINHTTP_INVALID_STATUS_CALLBACK)
        return std::nullopt;
    UniqueInternet connection(WinHttpConnect(session.get(), host.c_str(), parts.nPort, 0));
    if (!connection) return std::nullopt;
    const DWORD flags = (parts.nScheme == INTERNET_SCHEME_HTTPS ? WINHTTP_FLAG_SECURE : 0) |
                        WINHTTP_FLAG_ESCAPE_DISABLE | WINHTTP_FLAG_ESCAPE_DISABLE_QUERY;
    UniqueInternet request(WinHttpOpenRequest(connection.get(), L"HEAD", object.c_str(), nullptr,
                                              WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES,
                                              flags));
    if (!request) return std::nullopt;
    HINTERNET h = request.get();
    const long left = static_cast<long>(
        std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count());
    if (left <= 0) return std::nullopt;
    const int connect_ms = static_cast<int>(std::min(left, connect_limit_ms));
    DWORD policy = WINHTTP_OPTION_REDIRECT_POLICY_NEVER;
    DWORD features = WINHTTP_DISABLE_COOKIES | WINHTTP_DISABLE_KEEP_ALIVE;
    auto ex = std::make_shared<DelayExchange>();
    DWORD_PTR context = reinterpret_cast<DWORD_PTR>(ex.get());
    if (!WinHttpSetOption(h, WINHTTP_OPTION_REDIRECT_POLICY, &policy, sizeof policy) ||
        !WinHttpSetOption(h, WINHTTP_OPTION_DISABLE_FEATURE, &features, sizeof features) ||
        !WinHttpSetTimeouts(h, connect_ms, connect_ms, static_cast<int>(left),
                            static_cast<int>(left)) ||
        !WinHttpSetOption(h, WINHTTP_OPTION_CONTEXT_VALUE, &context, sizeof context))
        return std::nullopt;
    ex->self = ex;

    if (!WinHttpSendRequest(h, WINHTTP_NO_ADDITIONAL_HEADERS, 0, WINHTTP_NO_REQUEST_DATA, 0, 0,
                            0) ||
        await_completion(*ex, deadline) != WINHTTP_CALLBACK_STATUS_SENDREQUEST_COMPLETE ||
        !WinHttpReceiveResponse(h, nullptr) ||
        await_completion(*ex, deadline) != WINHTTP_CALLBACK_STATUS_HEADERS_AVAILABLE)
        return std::nullopt;
    std::lock_guard lock(ex->mutex);
    return static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(ex->head_at - start).count());
}

// ---- serving -------------------------------------------------------------------------

struct ApiServer {
    Socket listener;
    standin::ApiService service;

    std::mutex mutex;
    std::condition_variable slot_freed;
    int connections = 0;
};

long long working_set_bytes() {
    PROCESS_MEMORY_COUNTERS counters{};
    counters.cb = sizeof counters;
    if (!K32GetProcessMemoryInfo(GetCurrentProcess(), &counters, sizeof counters)) return 0;
    return static_cast<long long>(counters.WorkingSetSize);
}

void serve_connection(ApiServer& server, Socket connection) {
    const SOCKET s = connection.get();
    standin::serve_connection(
        server.service,
        {[s](char* buffer, std::size_t size) {
             return static_cast<long>(
                 ::recv(s, buffer, static_cast<int>(std::min<std::size_t>(size, 1 << 20)), 0));
         },
         [s](std::string_view bytes) { return send_all(s, bytes); }});
}

void accept_connections(const std::shared_ptr<ApiServer>& server) {
    for (;;) {
        {
            std::unique_lock lock(server->mutex);
            server->slot_freed.wait(lock, [&] { return server->connections < max_connections; });
        }
        Socket connection(::accept(server->listener.get(), nullptr, nullptr));
        if (!connection) {
            Sleep(10);  // a connection gone before we took it, or out of resources
            continue;
        }
        {
            std::lock_guard lock(server->mutex);
            ++server->connections;
        }
        const auto done = [server] {
            std::lock_guard lock(server->mutex);
            --server->connections;
            server->slot_freed.notify_one();
        };
        try {
            std::thread([server, done, c = std::move(connection)]() mutable {
                serve_connection(*server, std::move(c));
                done();
            }).detach();
        } catch (const std::system_error&) {
            done();  // no thread to be had: the connection closes unanswered
        }
    }
}

// ---- listening -------------------------------------------------------------------------

struct AddrInfoDeleter {
    void operator()(addrinfo* list) const { freeaddrinfo(list); }
};

std::string address_text(const sockaddr_storage& address) {
    char host[INET6_ADDRSTRLEN] = {};
    if (address.ss_family == AF_INET6) {
        const auto& v6 = reinterpret_cast<const sockaddr_in6&>(address);
        inet_ntop(AF_INET6, &v6.sin6_addr, host, sizeof host);
        // Built in steps: GCC 12 warns of a false overlap in "[" + std::string(...).
        std::string text = "[";
        text += host;
        text += "]:" + std::to_string(ntohs(v6.sin6_port));
        return text;
    }
    const auto& v4 = reinterpret_cast<const sockaddr_in&>(address);
    inet_ntop(AF_INET, &v4.sin_addr, host, sizeof host);
    return std::string(host) + ":" + std::to_string(ntohs(v4.sin_port));
}

// Go's net.Listen("tcp", address): the listener, or the text of its error. Go sets no
// SO_REUSEADDR on Windows, where it would let a socket take a port in use.
std::variant<Socket, std::string> listen_at(const std::string& address) {
    const std::size_t colon = address.rfind(':');
    if (colon == std::string::npos)
        return "listen tcp: address " + address + ": missing port in address";
    std::string host = address.substr(0, colon);
    const std::string port = address.substr(colon + 1);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
        host = host.substr(1, host.size() - 2);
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
    Socket s(WSASocketW(chosen->ai_family, SOCK_STREAM, IPPROTO_TCP, nullptr, 0,
                        WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT));
    if (!s) return "listen tcp " + address + ": socket: " + go_error_text(WSAGetLastError());
    if (chosen->ai_family == AF_INET6) {
        DWORD off = 0;
        setsockopt(s.get(), IPPROTO_IPV6, IPV6_V6ONLY, reinterpret_cast<const char*>(&off),
                   sizeof off);
    }
    if (bind(s.get(), chosen->ai_addr, static_cast<int>(chosen->ai_addrlen)) != 0)
        return "listen tcp " + address + ": bind: " + go_error_text(WSAGetLastError());
    if (listen(s.get(), SOMAXCONN) != 0)
        return "listen tcp " + address + ": listen: " + go_error_text(WSAGetLastError());
    return s;
}

}  // namespace

std::optional<std::string> start_engine_api(const json& config) {
    if (!config.is_object() || !config.contains("experimental")) return std::nullopt;
    const json& experimental = config["experimental"];
    if (!experimental.is_object() || !experimental.contains("clash_api")) return std::nullopt;
    const json& options = experimental["clash_api"];
    if (!options.is_object() || !options.contains("external_controller") ||
        !options["external_controller"].is_string())
        return std::nullopt;
    const std::string address = options["external_controller"];
    if (address.empty()) return std::nullopt;

    WSADATA wsa{};
    if (WSAStartup(MAKEWORD(2, 2), &wsa) != 0)
        return "start service: finish-start clash server: external controller listen error: "
               "listen tcp " +
               address + ": socket: " + go_error_text(WSASYSNOTREADY);
    auto listened = listen_at(address);
    if (auto* error = std::get_if<std::string>(&listened))
        return "start service: finish-start clash server: external controller listen error: " +
               *error;

    auto server = std::make_shared<ApiServer>();
    server->listener = std::move(std::get<Socket>(listened));
    if (options.contains("secret") && options["secret"].is_string())
        server->service.secret = options["secret"];
    server->service.tags = standin::outbound_tags(config);
    // A service's engine gets the service's environment, not the test's: beside itself then.
    if (auto file = platform::environment_value(L"NIVRO_STANDIN_API_SWITCH")) {
        server->service.switch_file = std::filesystem::path(*file);
    } else if (auto self = platform::executable_path()) {
        server->service.switch_file = std::filesystem::path(self->wstring() + L".api-switch");
    }
    if (auto url = platform::environment_value(L"NIVRO_STANDIN_DELAY_DEFAULT_URL"))
        server->service.default_url = narrow(*url);

    server->service.measure_delay = measure_delay;
    server->service.memory = working_set_bytes;

    sockaddr_storage bound{};
    int length = sizeof bound;
    getsockname(server->listener.get(), reinterpret_cast<sockaddr*>(&bound), &length);
    const std::string line =
        "INFO[0000] clash-api: restful api listening at " + address_text(bound) + "\n";
    DWORD written = 0;
    WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), line.data(), static_cast<DWORD>(line.size()),
              &written, nullptr);
    std::thread(accept_connections, server).detach();
    return std::nullopt;
}

}  // namespace nivro::wintest
