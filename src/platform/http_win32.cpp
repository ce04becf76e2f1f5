// The request transport on WinHTTP, the system's TLS: certificates and host names
// verified by the system's trust store. WinHTTP runs in asynchronous mode so that the
// caller can give up at its own deadlines: WinHTTP's time-outs do not bound every
// wait (the TLS handshake, a head that never comes) on every system.
#include <windows.h>
#include <winhttp.h>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>

#include "platform/http.h"
#include "platform/proxy_win32.h"
#include "platform/status_line.h"
#include "platform/text_win32.h"

namespace nivro::platform {
namespace {

using Clock = std::chrono::steady_clock;

struct InternetCloser {
    void operator()(HINTERNET h) const { WinHttpCloseHandle(h); }
};
using UniqueInternet = std::unique_ptr<void, InternetCloser>;

// What the WinHTTP callbacks and the waiting caller share. Only one operation is
// outstanding at a time; the callback records its completion and the caller makes
// the next call, so no WinHTTP call is ever made from inside a callback. The request
// handle's callbacks keep the state alive through `self` until WinHTTP says the
// handle is gone, so an operation abandoned in flight still has its buffers.
struct Exchange {
    std::mutex lock;
    std::condition_variable changed;
    DWORD completed = 0;  // the callback status of the last completion, 0 while pending
    DWORD bytes = 0;
    std::string upload;
    std::array<char, 16384> buffer{};
    std::shared_ptr<Exchange> self;
};

void CALLBACK on_status(HINTERNET, DWORD_PTR context, DWORD status, void* info, DWORD length) {
    auto* ex = reinterpret_cast<Exchange*>(context);
    if (!ex) return;
    if (status == WINHTTP_CALLBACK_STATUS_HANDLE_CLOSING) {
        std::shared_ptr<Exchange> last;
        std::lock_guard guard(ex->lock);
        last.swap(ex->self);
        return;
    }
    switch (status) {
        case WINHTTP_CALLBACK_STATUS_SENDREQUEST_COMPLETE:
        case WINHTTP_CALLBACK_STATUS_HEADERS_AVAILABLE:
        case WINHTTP_CALLBACK_STATUS_DATA_AVAILABLE:
        case WINHTTP_CALLBACK_STATUS_READ_COMPLETE:
        case WINHTTP_CALLBACK_STATUS_REQUEST_ERROR: {
            std::lock_guard guard(ex->lock);
            ex->completed = status;
            ex->bytes = status == WINHTTP_CALLBACK_STATUS_DATA_AVAILABLE && info
                            ? *static_cast<const DWORD*>(info)
                            : length;
            ex->changed.notify_all();
            break;
        }
        default:
            break;
    }
}

class Deadline {
public:
    Deadline(std::chrono::milliseconds limit, const std::atomic<bool>* cancel)
        : end_(Clock::now() + limit), cancel_(cancel) {}
    bool passed() const { return Clock::now() >= end_ || (cancel_ && cancel_->load()); }
    Clock::time_point slice() const {
        // The cancel flag is looked at every 100 ms.
        return std::min(end_, Clock::now() + std::chrono::milliseconds(100));
    }

private:
    Clock::time_point end_;
    const std::atomic<bool>* cancel_;
};

// Waits for the outstanding operation; its completion status, or 0 when the deadline
// passed first.
DWORD await(Exchange& ex, const Deadline& deadline) {
    std::unique_lock guard(ex.lock);
    // Checked first: a body that keeps dripping must not outrun its limit.
    while (!deadline.passed()) {
        if (ex.completed != 0) break;
        ex.changed.wait_until(guard, deadline.slice());
    }
    if (ex.completed == 0 || deadline.passed()) return 0;
    DWORD status = ex.completed;
    ex.completed = 0;
    return status;
}

DWORD timeout_ms(std::chrono::milliseconds d) {
    return static_cast<DWORD>(std::clamp<long long>(d.count(), 1, 0x7fffffff));
}

struct Target {
    bool secure = false;
    std::wstring host;
    INTERNET_PORT port = 0;
    std::wstring object;  // path and query
};

std::optional<Target> crack(const std::string& url) {
    std::wstring wide = widen(url);
    URL_COMPONENTS parts{};
    parts.dwStructSize = sizeof(parts);
    parts.dwSchemeLength = static_cast<DWORD>(-1);
    parts.dwHostNameLength = static_cast<DWORD>(-1);
    parts.dwUrlPathLength = static_cast<DWORD>(-1);
    parts.dwExtraInfoLength = static_cast<DWORD>(-1);
    if (!WinHttpCrackUrl(wide.c_str(), static_cast<DWORD>(wide.size()), 0, &parts)) return std::nullopt;
    if (parts.nScheme != INTERNET_SCHEME_HTTPS && parts.nScheme != INTERNET_SCHEME_HTTP) return std::nullopt;
    if (parts.dwHostNameLength == 0) return std::nullopt;
    Target t;
    t.secure = parts.nScheme == INTERNET_SCHEME_HTTPS;
    t.host.assign(parts.lpszHostName, parts.dwHostNameLength);
    t.port = parts.nPort;
    t.object.assign(parts.lpszUrlPath, parts.dwUrlPathLength);
    t.object.append(parts.lpszExtraInfo, parts.dwExtraInfoLength);
    if (t.object.empty()) t.object = L"/";
    return t;
}

std::optional<std::wstring> header_text(HINTERNET h, DWORD query) {
    DWORD size = 0;
    WinHttpQueryHeaders(h, query, WINHTTP_HEADER_NAME_BY_INDEX, WINHTTP_NO_OUTPUT_BUFFER, &size,
                        WINHTTP_NO_HEADER_INDEX);
    if (GetLastError() != ERROR_INSUFFICIENT_BUFFER || size == 0) return std::nullopt;
    std::wstring text(size / sizeof(wchar_t) + 1, L'\0');
    size = static_cast<DWORD>(text.size() * sizeof(wchar_t));
    if (!WinHttpQueryHeaders(h, query, WINHTTP_HEADER_NAME_BY_INDEX, text.data(), &size,
                             WINHTTP_NO_HEADER_INDEX)) {
        return std::nullopt;
    }
    text.resize(size / sizeof(wchar_t));
    return text;
}

// The final head's status, held to the form the Linux transport reads: WinHTTP on its
// own passes a version such as "HTTP/x" and a code such as "abc" (read as 0) through.
std::optional<int> readable_status(HINTERNET h) {
    auto version = header_text(h, WINHTTP_QUERY_VERSION);
    auto code = header_text(h, WINHTTP_QUERY_STATUS_CODE);
    if (!version || !code) return std::nullopt;
    return status_of_line(narrow(*version) + " " + narrow(*code));
}

}  // namespace

HttpResponse http_exchange(const HttpRequest& request) {
    HttpResponse response;
    auto target = crack(request.url);
    if (!target) return response;
    ProxyChoice proxy;
    if (!request.direct) proxy = choose_proxy(target->secure ? "https" : "http", narrow(target->host));
    if (proxy.kind == ProxyChoice::Kind::unsupported) return response;

    // A session of its own: no connection or TLS state outlives this request.
    const std::wstring agent = widen(request.user_agent);
    const bool named = proxy.kind == ProxyChoice::Kind::named;
    UniqueInternet session(WinHttpOpen(agent.c_str(),
                                       named ? WINHTTP_ACCESS_TYPE_NAMED_PROXY : WINHTTP_ACCESS_TYPE_NO_PROXY,
                                       named ? proxy.host_port.c_str() : WINHTTP_NO_PROXY_NAME,
                                       WINHTTP_NO_PROXY_BYPASS, WINHTTP_FLAG_ASYNC));
    if (!session) return response;
    if (WinHttpSetStatusCallback(session.get(), on_status,
                                 WINHTTP_CALLBACK_FLAG_ALL_COMPLETIONS | WINHTTP_CALLBACK_FLAG_HANDLES,
                                 0) == WINHTTP_INVALID_STATUS_CALLBACK) {
        return response;
    }
    UniqueInternet connection(WinHttpConnect(session.get(), target->host.c_str(), target->port, 0));
    if (!connection) return response;
    const DWORD open_flags = (target->secure ? WINHTTP_FLAG_SECURE : 0) | WINHTTP_FLAG_ESCAPE_DISABLE |
                             WINHTTP_FLAG_ESCAPE_DISABLE_QUERY;
    // The address was normalised by the caller and is sent as it is.
    UniqueInternet handle(WinHttpOpenRequest(connection.get(), request.post ? L"POST" : L"GET",
                                             target->object.c_str(), nullptr, WINHTTP_NO_REFERER,
                                             WINHTTP_DEFAULT_ACCEPT_TYPES, open_flags));
    if (!handle) return response;
    HINTERNET h = handle.get();

    DWORD redirects = 10;
    DWORD features = WINHTTP_DISABLE_COOKIES | WINHTTP_DISABLE_KEEP_ALIVE;
    DWORD head_ms = timeout_ms(request.head_timeout);
    DWORD wait_ms = std::max(head_ms, timeout_ms(request.body_timeout));
    // WinHTTP's own limits as well, so that work it cannot abandon still ends.
    if (!WinHttpSetOption(h, WINHTTP_OPTION_MAX_HTTP_AUTOMATIC_REDIRECTS, &redirects, sizeof(redirects)) ||
        !WinHttpSetOption(h, WINHTTP_OPTION_DISABLE_FEATURE, &features, sizeof(features)) ||
        !WinHttpSetOption(h, WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, &head_ms, sizeof(head_ms)) ||
        !WinHttpSetTimeouts(h, static_cast<int>(head_ms), static_cast<int>(head_ms),
                            static_cast<int>(wait_ms), static_cast<int>(wait_ms))) {
        return response;
    }

    auto ex = std::make_shared<Exchange>();
    DWORD_PTR context = reinterpret_cast<DWORD_PTR>(ex.get());
    if (!WinHttpSetOption(h, WINHTTP_OPTION_CONTEXT_VALUE, &context, sizeof(context))) return response;
    ex->self = ex;

    // Added once, so that a request sent again carries them once.
    std::wstring headers = L"Accept: */*\r\n";
    if (request.post && request.json_body) {
        headers += L"Content-Type: application/json\r\n";
        ex->upload = *request.json_body;
    }
    for (const auto& [name, value] : request.headers) headers += widen(name) + L": " + widen(value) + L"\r\n";
    if (!WinHttpAddRequestHeaders(h, headers.c_str(), static_cast<DWORD>(headers.size()),
                                  WINHTTP_ADDREQ_FLAG_ADD | WINHTTP_ADDREQ_FLAG_REPLACE)) {
        return response;
    }

    // Two waits, each with its own limit: until the final head, then for the body.
    Deadline head(request.head_timeout, request.cancel);
    const DWORD upload_size = static_cast<DWORD>(ex->upload.size());
    auto send_and_receive = [&] {
        return WinHttpSendRequest(h, WINHTTP_NO_ADDITIONAL_HEADERS, 0,
                                  upload_size ? ex->upload.data() : WINHTTP_NO_REQUEST_DATA,
                                  upload_size, upload_size, 0) &&
               await(*ex, head) == WINHTTP_CALLBACK_STATUS_SENDREQUEST_COMPLETE &&
               WinHttpReceiveResponse(h, nullptr) &&
               await(*ex, head) == WINHTTP_CALLBACK_STATUS_HEADERS_AVAILABLE;
    };
    if (!send_and_receive()) return response;
    // A head whose status line cannot be read gives no status: unreachable.
    std::optional<int> readable = readable_status(h);
    if (!readable) return response;
    if (*readable == HTTP_STATUS_PROXY_AUTH_REQ && named) {
        // The proxy asks for the credentials of its URL: once, as Basic, as libcurl
        // sends them. WinHTTP answers such a challenge only when asked to.
        DWORD supported = 0, first = 0, target = 0;
        if (!proxy.user || !WinHttpQueryAuthSchemes(h, &supported, &first, &target) ||
            target != WINHTTP_AUTH_TARGET_PROXY || !(supported & WINHTTP_AUTH_SCHEME_BASIC) ||
            !WinHttpSetCredentials(h, WINHTTP_AUTH_TARGET_PROXY, WINHTTP_AUTH_SCHEME_BASIC,
                                   proxy.user->c_str(), proxy.password.c_str(), nullptr) ||
            !send_and_receive()) {
            return response;
        }
        readable = readable_status(h);
        if (!readable) return response;
    }
    // The proxy's refusal is not the service's answer: the service was never reached.
    if (*readable == HTTP_STATUS_PROXY_AUTH_REQ && named) return response;
    const int status = *readable;
    response.got_status = true;
    response.status = status;
    // A failure status is abandoned here: its body is never read.
    if (status < 200 || status > 299) return response;

    Deadline body(request.body_timeout, request.cancel);
    std::string received;
    for (;;) {
        // Asking what is there first, and reading no more than that, keeps every read
        // short: a read larger than what has arrived may wait for the rest.
        if (!WinHttpQueryDataAvailable(h, nullptr) || await(*ex, body) != WINHTTP_CALLBACK_STATUS_DATA_AVAILABLE) {
            return response;
        }
        DWORD available = 0;
        {
            std::lock_guard guard(ex->lock);
            available = std::min<DWORD>(ex->bytes, static_cast<DWORD>(ex->buffer.size()));
        }
        if (available == 0) break;
        if (!WinHttpReadData(h, ex->buffer.data(), available, nullptr) ||
            await(*ex, body) != WINHTTP_CALLBACK_STATUS_READ_COMPLETE) {
            return response;
        }
        std::lock_guard guard(ex->lock);
        if (ex->bytes == 0) break;
        if (received.size() + ex->bytes > request.max_body_bytes) return response;
        received.append(ex->buffer.data(), ex->bytes);
    }
    response.body_complete = true;
    response.body = std::move(received);
    return response;
}

}  // namespace nivro::platform
