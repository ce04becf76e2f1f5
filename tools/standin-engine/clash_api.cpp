// The real engine's API (experimental/clashapi in its source: Go net/http with chi) as the
// stand-in serves it. What it does, and so what NIVRO must cope with:
// - It listens at the last start stage, just before "sing-box started"; a failed listen ends
//   the start: "start service: finish-start clash server: external controller listen error:
//   listen tcp <addr>: bind: address already in use", exit 1.
// - With a secret set, every request needs "Authorization: Bearer <secret>" (exact word,
//   one blank); otherwise 401 {"message":"Unauthorized"}. Errors are {"message": text}.
// - GET /version: {"meta":true,"premium":true,"version":"sing-box <version>"}; a build
//   without a stamped version says "unknown", as this one does.
// - GET /traffic: 200, chunked; the head and the first {"up":B,"down":B} (bytes moved in
//   that second) only after one second, then one object a second.
// - GET /connections: {"connections":[…],"downloadTotal","memory","uploadTotal"}, the totals
//   being the bytes moved since the start.
// - GET /proxies/<tag>/delay?url=&timeout=: the tag (percent-decoded) must be an outbound
//   or endpoint tag (an untagged one is its index; "direct" when there is no outbound),
//   else 404 {"message":"Resource not found"}. timeout is milliseconds, parsed as a 16-bit
//   integer: missing or outside -32768..32767 gives 400 {"message":"Body invalid"}. An
//   "http://" url (this exact prefix) or none is replaced by the default
//   https://www.gstatic.com/generate_204. The test is one HEAD request, redirects not
//   followed, any status an answer; the delay runs from before the connect (name lookup
//   included) to the answer's head, whole milliseconds. Past the time limit: 504
//   {"message":"Timeout"}; any other failure, or a delay of 0 ms: 503 {"message":"An error
//   occurred in the delay test"}; else 200 {"delay": ms}.
// - Unknown paths: 404 "404 page not found" (text); other methods 405.
// The real engine tests through the outbound; the stand-in goes direct, and it serves no
// WebSocket (nor the "token" query that WebSockets use instead of the header).
//
// Test switches: $NIVRO_STANDIN_API_SWITCH names a file read on every request (see
// api_switch.h): "fail", "slow <ms>", "silent", "traffic <up> <down>" (bytes a second, which
// /traffic reports and by which the totals of /connections grow from when it is first seen).
// $NIVRO_STANDIN_DELAY_DEFAULT_URL, read at start, replaces the default test URL so that
// tests never leave the machine.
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
#include <charconv>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <variant>
#include <vector>

#include "api_request.h"
#include "api_switch.h"
#include "delay_test.h"
#include "platform/fd_posix.h"

namespace nivro::standin {
namespace {

using nlohmann::json;
using platform::Fd;

constexpr const char* default_delay_url = "https://www.gstatic.com/generate_204";
// Connections served at once; more wait in the listen queue, which a stalled engine shows too.
constexpr int max_connections = 128;

struct ApiServer {
    Fd listener;
    std::string secret;
    std::set<std::string> tags;
    std::optional<std::filesystem::path> switch_file;
    std::string default_url = default_delay_url;
    mutable TrafficTotals totals;

    std::mutex mutex;
    std::condition_variable slot_freed;
    int connections = 0;
};

std::set<std::string> outbound_tags(const json& config) {
    std::set<std::string> tags;
    std::set<std::string> endpoints;
    const auto collect = [&](const char* key, std::set<std::string>& into) {
        if (!config.contains(key) || !config[key].is_array()) return std::size_t{0};
        const json& list = config[key];
        for (std::size_t i = 0; i < list.size(); ++i) {
            const json& item = list[i];
            const bool tagged = item.is_object() && item.contains("tag") &&
                                item["tag"].is_string() && !item["tag"].get<std::string>().empty();
            into.insert(tagged ? item["tag"].get<std::string>() : std::to_string(i));
        }
        return list.size();
    };
    const std::size_t outbounds = collect("outbounds", tags);
    collect("endpoints", endpoints);
    std::string final_tag;
    if (config.contains("route") && config["route"].is_object()) {
        const json& route = config["route"];
        if (route.contains("final") && route["final"].is_string()) final_tag = route["final"];
    }
    // With no outbound of its own the engine adds a "direct" one, unless the final is an endpoint.
    if (outbounds == 0 && !endpoints.contains(final_tag)) tags.insert("direct");
    tags.insert(endpoints.begin(), endpoints.end());
    return tags;
}

const char* reason(int status) {
    switch (status) {
        case 200:
            return "OK";
        case 400:
            return "Bad Request";
        case 401:
            return "Unauthorized";
        case 404:
            return "Not Found";
        case 405:
            return "Method Not Allowed";
        case 413:
            return "Request Entity Too Large";
        case 431:
            return "Request Header Fields Too Large";
        case 503:
            return "Service Unavailable";
        case 504:
            return "Gateway Timeout";
        default:
            return "Unknown";
    }
}

std::string http_date() {
    char text[64];
    std::time_t now = std::time(nullptr);
    std::tm parts{};
    gmtime_r(&now, &parts);
    std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &parts);
    return text;
}

std::string answer(int status, std::string_view type, std::string_view body, bool close,
                   std::string_view extra = "") {
    std::string text = "HTTP/1.1 " + std::to_string(status) + " " + reason(status) + "\r\n";
    if (!type.empty()) text += "Content-Type: " + std::string(type) + "\r\n";
    text += std::string(extra);
    text += "Date: " + http_date() + "\r\n";
    text += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    if (close) text += "Connection: close\r\n";
    text += "\r\n";
    text += body;
    return text;
}

// As go-chi's render.JSON: keys sorted, a line feed after the value.
std::string json_answer(int status, const json& value, bool close) {
    return answer(status, "application/json; charset=utf-8", value.dump() + "\n", close);
}

std::string message(int status, const char* text, bool close) {
    return json_answer(status, json{{"message", text}}, close);
}

// What Go's server says, and then closes, for a request it cannot read.
std::string refusal_answer(int status, const std::string& why) {
    std::string body = std::to_string(status) + " " + reason(status);
    if (!why.empty()) body += ": " + why;
    return "HTTP/1.1 " + std::to_string(status) + " " + reason(status) +
           "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n" + body;
}

[[noreturn]] void hold_forever() {
    for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
}

bool authorized(const ApiServer& server, const ApiRequest& request) {
    if (server.secret.empty()) return true;
    const std::string header = request.header("authorization");
    const std::size_t blank = header.find(' ');
    return blank != std::string::npos && header.compare(0, blank, "Bearer") == 0 &&
           header.compare(blank + 1, std::string::npos, server.secret) == 0;
}

// Go's strconv.ParseInt(text, 10, 16).
std::optional<long> parse_int16(const std::string& text) {
    std::string_view digits(text);
    bool negative = false;
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
        negative = digits.front() == '-';
        digits.remove_prefix(1);
    }
    if (digits.empty() || digits.size() > 6 ||
        !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    long value = 0;
    std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (negative) value = -value;
    if (value < -32768 || value > 32767) return std::nullopt;
    return value;
}

std::string delay_answer(const ApiServer& server, const std::string& tag, const ApiRequest& request,
                         const ApiSwitch& wanted, bool close) {
    if (!server.tags.contains(tag)) return message(404, "Resource not found", close);
    std::string url = query_value(request.query, "url");
    if (url.rfind("http://", 0) == 0) url.clear();
    if (url.empty()) url = server.default_url;
    const auto timeout = parse_int16(query_value(request.query, "timeout"));
    if (!timeout) return message(400, "Body invalid", close);

    const Clock::time_point start = Clock::now();
    const Clock::time_point deadline = start + std::chrono::milliseconds(*timeout);
    if (wanted.slow_ms > 0)
        std::this_thread::sleep_until(
            std::min(start + std::chrono::milliseconds(wanted.slow_ms), deadline));
    std::optional<long> delay;
    if (!wanted.fail) delay = measure_delay(url, start, deadline);
    if (Clock::now() >= deadline) return message(504, "Timeout", close);
    // The engine reports its delay as a 16-bit count of milliseconds; 0 counts as a failure.
    if (!delay || static_cast<std::uint16_t>(*delay) == 0)
        return message(503, "An error occurred in the delay test", close);
    return json_answer(200, json{{"delay", static_cast<std::uint16_t>(*delay)}}, close);
}

long resident_bytes() {
    std::ifstream statm("/proc/self/statm");
    long pages = 0, resident = 0;
    statm >> pages >> resident;
    return resident * ::sysconf(_SC_PAGESIZE);
}

// One object a second for as long as the client reads; the head goes out with the first.
void stream_traffic(const ApiServer& server, int fd) {
    Clock::time_point tick = Clock::now();
    bool first = true;
    for (;;) {
        tick += std::chrono::seconds(1);
        std::this_thread::sleep_until(tick);
        const ApiSwitch wanted = read_api_switch(server.switch_file);
        if (wanted.silent) hold_forever();
        server.totals.advance(wanted);
        const std::string object = "{\"up\":" + std::to_string(wanted.traffic_up.value_or(0)) +
                                   ",\"down\":" + std::to_string(wanted.traffic_down.value_or(0)) +
                                   "}\n";
        char size[16];
        std::snprintf(size, sizeof size, "%zx\r\n", object.size());
        std::string bytes;
        if (first) {
            bytes = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nDate: " + http_date() +
                    "\r\nTransfer-Encoding: chunked\r\n\r\n";
            first = false;
        }
        bytes += size + object + "\r\n";
        if (!send_all(fd, bytes)) return;
    }
}

// Answers one request; false when the connection is done.
bool serve_request(const ApiServer& server, int fd, const ApiRequest& request) {
    const ApiSwitch wanted = read_api_switch(server.switch_file);
    if (wanted.silent) hold_forever();
    const TrafficTotals::Totals totals = server.totals.advance(wanted);
    const bool close = !request.keep_alive;
    const auto reply = [&](const std::string& bytes) { return send_all(fd, bytes) && !close; };

    if (!authorized(server, request)) return reply(message(401, "Unauthorized", close));

    // Segments of the path as sent; a tag is decoded on its own, so "a%2Fb" is one tag.
    std::vector<std::string> parts;
    for (std::size_t start = 1; start <= request.path.size();) {
        std::size_t end = request.path.find('/', start);
        if (end == std::string::npos) end = request.path.size();
        parts.push_back(request.path.substr(start, end - start));
        start = end + 1;
    }
    enum class Route { none, hello, version, traffic, connections, delay } route = Route::none;
    if (request.path.empty() || request.path[0] != '/') {
        route = Route::none;
    } else if (request.path == "/") {
        route = Route::hello;
    } else if (request.path == "/version") {
        route = Route::version;
    } else if (request.path == "/traffic") {
        route = Route::traffic;
    } else if (request.path == "/connections" || request.path == "/connections/") {
        route = Route::connections;
    } else if (parts.size() == 3 && parts[0] == "proxies" && parts[2] == "delay") {
        route = Route::delay;
    }
    if (route == Route::none) {
        return reply(answer(404, "text/plain; charset=utf-8", "404 page not found\n", close,
                            "X-Content-Type-Options: nosniff\r\n"));
    }
    if (request.method != "GET") return reply(answer(405, "", "", close));

    switch (route) {
        case Route::hello:
            return reply(json_answer(200, json{{"hello", "clash"}}, close));
        case Route::version:
            return reply(json_answer(
                200, json{{"version", "sing-box unknown"}, {"premium", true}, {"meta", true}},
                close));
        case Route::connections:
            return reply(json_answer(200,
                                     json{{"connections", json::array()},
                                          {"downloadTotal", totals.down},
                                          {"uploadTotal", totals.up},
                                          {"memory", resident_bytes()}},
                                     close));
        case Route::traffic:
            stream_traffic(server, fd);
            return false;
        case Route::delay: {
            const std::string tag = percent_decode(parts[1], false).value_or(parts[1]);
            return reply(delay_answer(server, tag, request, wanted, close));
        }
        case Route::none:
            break;
    }
    return false;
}

void serve_connection(const std::shared_ptr<ApiServer>& server, Fd connection) {
    RequestReader reader(connection.fd);
    ApiRequest request;
    std::string why;
    for (;;) {
        switch (reader.next(request, why)) {
            case ReadOutcome::closed:
                return;
            case ReadOutcome::malformed:
                send_all(connection.fd, refusal_answer(400, why));
                return;
            case ReadOutcome::too_large:
                send_all(connection.fd, refusal_answer(request.method.empty() ? 431 : 413, ""));
                return;
            case ReadOutcome::request:
                if (!serve_request(*server, connection.fd, request)) return;
                break;
        }
    }
}

void accept_connections(const std::shared_ptr<ApiServer>& server) {
    for (;;) {
        {
            std::unique_lock lock(server->mutex);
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
        const auto done = [server] {
            std::lock_guard lock(server->mutex);
            --server->connections;
            server->slot_freed.notify_one();
        };
        try {
            std::thread([server, done, c = std::move(connection)]() mutable {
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
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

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

struct AddrInfoDeleter {
    void operator()(addrinfo* list) const { freeaddrinfo(list); }
};

// Go's net.Listen("tcp", address): the listener, or the text of its error.
std::variant<Fd, std::string> listen_at(const std::string& address) {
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
    Fd fd(::socket(chosen->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) return "listen tcp " + address + ": socket: " + lower_error(errno);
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
    if (!config.is_object() || !config.contains("experimental")) return std::nullopt;
    const json& experimental = config["experimental"];
    if (!experimental.is_object() || !experimental.contains("clash_api")) return std::nullopt;
    const json& options = experimental["clash_api"];
    if (!options.is_object() || !options.contains("external_controller") ||
        !options["external_controller"].is_string())
        return std::nullopt;
    const std::string address = options["external_controller"];
    if (address.empty()) return std::nullopt;

    auto listened = listen_at(address);
    if (auto* error = std::get_if<std::string>(&listened))
        return "start service: finish-start clash server: external controller listen error: " +
               *error;

    auto server = std::make_shared<ApiServer>();
    server->listener = std::move(std::get<Fd>(listened));
    if (options.contains("secret") && options["secret"].is_string())
        server->secret = options["secret"];
    server->tags = outbound_tags(config);
    if (const char* file = std::getenv("NIVRO_STANDIN_API_SWITCH"); file && *file)
        server->switch_file = std::filesystem::path(file);
    if (const char* url = std::getenv("NIVRO_STANDIN_DELAY_DEFAULT_URL"); url && *url)
        server->default_url = url;
    prepare_delay_tests();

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
    pthread_sigmask(SIG_BLOCK, &pipe_signal, &previous);
    std::thread(accept_connections, server).detach();
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    return std::nullopt;
}

}  // namespace nivro::standin
