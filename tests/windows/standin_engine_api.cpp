// The real engine's web API (experimental/clashapi in its source: Go net/http with chi) as the
// Windows stand-in serves it, on Winsock. The same behaviour as the Linux stand-in's
// (tools/standin-engine/clash_api.cpp, which gives the reasons):
// - It listens at the last start stage, just before "sing-box started"; a failed listen ends
//   the start: "start service: finish-start clash server: external controller listen error:
//   listen tcp <addr>: bind: <the system's text>" (Go asks for it in US English and keeps
//   its full stop), exit 1.
// - With a secret set, every request needs "Authorization: Bearer <secret>" (exact word,
//   one blank); otherwise 401 {"message":"Unauthorized"}.
// - GET /version, GET /connections {"connections":[],"downloadTotal","memory","uploadTotal"},
//   GET /traffic (chunked, the head and first {"up","down"} after one second, then one a
//   second), GET / {"hello":"clash"}.
// - GET /proxies/<tag>/delay?url=&timeout=: unknown tag 404 {"message":"Resource not found"};
//   timeout not a 16-bit integer 400 {"message":"Body invalid"}; an "http://" url or none is
//   replaced by the default; one HEAD request, no redirects followed, any status an answer,
//   timed from before the connect to the answer's head; past the limit 504
//   {"message":"Timeout"}, another failure or 0 ms 503 {"message":"An error occurred in the
//   delay test"}, else 200 {"delay": ms}.
// - Unknown paths 404 "404 page not found" (text); other methods 405.
// The real engine tests through the outbound; the stand-in goes direct, with WinHTTP and the
// system's trust store (where the suite trusts its test CA).
//
// Test switches: $NIVRO_STANDIN_API_SWITCH (else the stand-in's own path followed by
// ".api-switch") names a file read on every request, whose words
// are "fail" (delay tests fail), "slow <ms>" (added to every delay test, inside its limit),
// "silent" (connections are accepted and never answered) and "traffic <up> <down>" (bytes a
// second: /traffic reports them and the totals of /connections grow by them from the moment
// the switch is first seen). $NIVRO_STANDIN_DELAY_DEFAULT_URL replaces the default test URL
// so that tests never leave the machine.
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
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "api_switch.h"
#include "platform/paths.h"
#include "platform/text_win32.h"

namespace nivro::wintest {
namespace {

using nlohmann::json;
using standin::ApiSwitch;
using standin::read_api_switch;
using standin::TrafficTotals;
using platform::narrow;
using platform::widen;
using Clock = std::chrono::steady_clock;

constexpr const char* default_delay_url = "https://www.gstatic.com/generate_204";
// Connections served at once; more wait in the listen queue, which a stalled engine shows too.
constexpr int max_connections = 128;
constexpr std::size_t max_head_bytes = 64 * 1024;
constexpr std::size_t max_body_bytes = 64 * 1024;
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

// ---- requests --------------------------------------------------------------------------

std::string lower(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

std::string_view trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r'))
        text.remove_suffix(1);
    return text;
}

bool has_token(std::string_view list, std::string_view token) {
    const std::string text = lower(list);
    for (std::size_t start = 0; start <= text.size();) {
        std::size_t end = text.find(',', start);
        if (end == std::string::npos) end = text.size();
        if (trim(std::string_view(text).substr(start, end - start)) == token) return true;
        start = end + 1;
    }
    return false;
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::optional<std::string> percent_decode(std::string_view text, bool plus_is_space) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%') {
            if (i + 2 >= text.size()) return std::nullopt;
            const int high = hex_value(text[i + 1]);
            const int low = hex_value(text[i + 2]);
            if (high < 0 || low < 0) return std::nullopt;
            out.push_back(static_cast<char>(high * 16 + low));
            i += 2;
        } else {
            out.push_back(text[i] == '+' && plus_is_space ? ' ' : text[i]);
        }
    }
    return out;
}

// The first value of `name`, "" when absent, as Go's URL.Query().Get gives it.
std::string query_value(std::string_view query, std::string_view name) {
    for (std::size_t start = 0; start <= query.size();) {
        std::size_t end = query.find('&', start);
        if (end == std::string_view::npos) end = query.size();
        const std::string_view pair = query.substr(start, end - start);
        start = end + 1;
        // Go skips a pair with a semicolon or a broken escape and keeps the others.
        if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
        const std::size_t equals = pair.find('=');
        const auto key = percent_decode(pair.substr(0, equals), true);
        const auto value = percent_decode(
            equals == std::string_view::npos ? std::string_view() : pair.substr(equals + 1), true);
        if (key && value && *key == name) return *value;
    }
    return {};
}

struct ApiRequest {
    std::string method;
    std::string path;  // as sent, still percent-encoded
    std::string query;
    std::map<std::string, std::string> headers;  // lower-case names; the first of repeats
    bool keep_alive = true;
    std::string header(const std::string& name) const {
        auto it = headers.find(name);
        return it == headers.end() ? std::string() : it->second;
    }
};

enum class ReadOutcome { request, closed, malformed, too_large };

// Requests read off one connection one after the other (keep-alive, as Go's server allows).
class RequestReader {
  public:
    explicit RequestReader(SOCKET s) : s_(s) {}

    ReadOutcome next(ApiRequest& out, std::string& refusal) {
        out = ApiRequest{};
        refusal.clear();
        std::size_t end = std::string::npos;
        for (;;) {
            // Blank lines before a request line are allowed.
            const std::size_t skip = buffer_.find_first_not_of("\r\n");
            buffer_.erase(0, skip == std::string::npos ? buffer_.size() : skip);
            end = buffer_.find("\r\n\r\n");
            if (end != std::string::npos) break;
            if (buffer_.size() > max_head_bytes) return ReadOutcome::too_large;
            if (!fill()) return ReadOutcome::closed;
        }
        if (end > max_head_bytes) return ReadOutcome::too_large;
        const std::string head = buffer_.substr(0, end);
        buffer_.erase(0, end + 4);

        std::size_t line_end = head.find("\r\n");
        const std::string_view request_line = std::string_view(head).substr(0, line_end);
        const std::size_t first = request_line.find(' ');
        const std::size_t second =
            first == std::string_view::npos ? first : request_line.find(' ', first + 1);
        if (second == std::string_view::npos ||
            request_line.find(' ', second + 1) != std::string_view::npos)
            return ReadOutcome::malformed;
        out.method = request_line.substr(0, first);
        const std::string_view target = request_line.substr(first + 1, second - first - 1);
        const std::string_view version = request_line.substr(second + 1);
        if (out.method.empty() || target.empty() ||
            (version != "HTTP/1.1" && version != "HTTP/1.0"))
            return ReadOutcome::malformed;
        const std::size_t mark = target.find('?');
        out.path = target.substr(0, mark);
        if (mark != std::string_view::npos) out.query = target.substr(mark + 1);

        while (line_end != std::string::npos) {
            const std::size_t start = line_end + 2;
            line_end = head.find("\r\n", start);
            const std::string_view line = std::string_view(head).substr(
                start, line_end == std::string::npos ? std::string::npos : line_end - start);
            const std::size_t colon = line.find(':');
            if (colon == std::string_view::npos || colon == 0) {
                refusal = "malformed MIME header line";
                return ReadOutcome::malformed;
            }
            out.headers.emplace(lower(line.substr(0, colon)),
                                std::string(trim(line.substr(colon + 1))));
        }
        const bool http11 = version == "HTTP/1.1";
        if (http11 && !out.headers.contains("host")) {
            refusal = "missing required Host header";
            return ReadOutcome::malformed;
        }
        const std::string connection = out.header("connection");
        out.keep_alive =
            http11 ? !has_token(connection, "close") : has_token(connection, "keep-alive");

        // A body is read and dropped, so that the next request starts where it should.
        if (out.headers.contains("transfer-encoding")) {
            refusal = "unsupported transfer encoding";
            return ReadOutcome::malformed;
        }
        const std::string length_text = out.header("content-length");
        if (!length_text.empty()) {
            std::size_t length = 0;
            const auto [end_of, error] = std::from_chars(
                length_text.data(), length_text.data() + length_text.size(), length);
            if (error != std::errc() || end_of != length_text.data() + length_text.size() ||
                length_text.size() > 9) {
                refusal = "bad Content-Length";
                return ReadOutcome::malformed;
            }
            if (length > max_body_bytes) return ReadOutcome::too_large;
            while (buffer_.size() < length) {
                if (!fill()) return ReadOutcome::closed;
            }
            buffer_.erase(0, length);
        }
        return ReadOutcome::request;
    }

  private:
    bool fill() {
        char chunk[4096];
        const int n = ::recv(s_, chunk, sizeof chunk, 0);
        if (n <= 0) return false;
        buffer_.append(chunk, static_cast<std::size_t>(n));
        return true;
    }
    SOCKET s_;
    std::string buffer_;
};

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

// ---- answers ---------------------------------------------------------------------------

struct ApiServer {
    Socket listener;
    std::string secret;
    std::set<std::string> tags;
    std::optional<std::filesystem::path> switch_file;
    std::string default_url = default_delay_url;
    TrafficTotals totals;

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
    if (config.contains("route") && config["route"].is_object() &&
        config["route"].contains("final") && config["route"]["final"].is_string())
        final_tag = config["route"]["final"];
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
    static constexpr const char* days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                             "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    SYSTEMTIME now{};
    GetSystemTime(&now);
    char text[64];
    std::snprintf(text, sizeof text, "%s, %02u %s %04u %02u:%02u:%02u GMT",
                  days[now.wDayOfWeek % 7], now.wDay, months[(now.wMonth + 11) % 12], now.wYear,
                  now.wHour, now.wMinute, now.wSecond);
    return text;
}

std::string answer(int status, std::string_view type, std::string_view body, bool close,
                   std::string_view extra = "") {
    std::string text = "HTTP/1.1 " + std::to_string(status) + " " + reason(status) + "\r\n";
    if (!type.empty()) text += "Content-Type: " + std::string(type) + "\r\n";
    text += extra;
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
    for (;;) Sleep(INFINITE);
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
    // Windows may wake a sleeper a little early: a delay slowed to its limit sends nothing.
    const Clock::time_point slowed =
        std::min(start + std::chrono::milliseconds(std::max(wanted.slow_ms, 0L)), deadline);
    while (Clock::now() < slowed) std::this_thread::sleep_until(slowed);
    std::optional<long> delay;
    if (!wanted.fail && Clock::now() < deadline) delay = measure_delay(url, start, deadline);
    if (Clock::now() >= deadline) return message(504, "Timeout", close);
    // The engine reports its delay as a 16-bit count of milliseconds; 0 counts as a failure.
    if (!delay || static_cast<std::uint16_t>(*delay) == 0)
        return message(503, "An error occurred in the delay test", close);
    return json_answer(200, json{{"delay", static_cast<std::uint16_t>(*delay)}}, close);
}

long long working_set_bytes() {
    PROCESS_MEMORY_COUNTERS counters{};
    counters.cb = sizeof counters;
    if (!K32GetProcessMemoryInfo(GetCurrentProcess(), &counters, sizeof counters)) return 0;
    return static_cast<long long>(counters.WorkingSetSize);
}

// One object a second for as long as the client reads; the head goes out with the first.
void stream_traffic(ApiServer& server, SOCKET s) {
    Clock::time_point tick = Clock::now();
    bool first = true;
    for (;;) {
        tick += std::chrono::seconds(1);
        std::this_thread::sleep_until(tick);
        const ApiSwitch wanted = read_api_switch(server.switch_file);
        if (wanted.silent) hold_forever();
        server.totals.advance(wanted);
        const std::string object = "{\"up\":" + std::to_string(wanted.traffic_up.value_or(0)) +
                                   ",\"down\":" + std::to_string(wanted.traffic_down.value_or(0)) + "}\n";
        char size[16];
        std::snprintf(size, sizeof size, "%zx\r\n", object.size());
        std::string bytes;
        if (first) {
            bytes = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nDate: " + http_date() +
                    "\r\nTransfer-Encoding: chunked\r\n\r\n";
            first = false;
        }
        bytes += size + object + "\r\n";
        if (!send_all(s, bytes)) return;
    }
}

// Answers one request; false when the connection is done.
bool serve_request(ApiServer& server, SOCKET s, const ApiRequest& request) {
    const ApiSwitch wanted = read_api_switch(server.switch_file);
    if (wanted.silent) hold_forever();
    const TrafficTotals::Totals totals = server.totals.advance(wanted);
    const bool close = !request.keep_alive;
    const auto reply = [&](const std::string& bytes) { return send_all(s, bytes) && !close; };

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
                                          {"memory", working_set_bytes()}},
                                     close));
        case Route::traffic:
            stream_traffic(server, s);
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

void serve_connection(ApiServer& server, Socket connection) {
    RequestReader reader(connection.get());
    ApiRequest request;
    std::string why;
    for (;;) {
        switch (reader.next(request, why)) {
            case ReadOutcome::closed:
                return;
            case ReadOutcome::malformed:
                send_all(connection.get(), refusal_answer(400, why));
                return;
            case ReadOutcome::too_large:
                send_all(connection.get(), refusal_answer(request.method.empty() ? 431 : 413, ""));
                return;
            case ReadOutcome::request:
                if (!serve_request(server, connection.get(), request)) return;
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
        return "[" + std::string(host) + "]:" + std::to_string(ntohs(v6.sin6_port));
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
        server->secret = options["secret"];
    server->tags = outbound_tags(config);
    // A service's engine gets the service's environment, not the test's: beside itself then.
    if (auto file = platform::environment_value(L"NIVRO_STANDIN_API_SWITCH")) {
        server->switch_file = std::filesystem::path(*file);
    } else if (auto self = platform::executable_path()) {
        server->switch_file = std::filesystem::path(self->wstring() + L".api-switch");
    }
    if (auto url = platform::environment_value(L"NIVRO_STANDIN_DELAY_DEFAULT_URL"))
        server->default_url = narrow(*url);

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
