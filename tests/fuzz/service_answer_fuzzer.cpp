// The real transport, the outcome mapping and the configuration handling with any bytes
// a service may answer: status line, headers and body as they come off the wire. A
// plain-HTTP loopback server in this process answers every connection with the input,
// then closes. Every proxy variable names a closed loopback port, so a redirect to any
// other host ends there instead of reaching out.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "config_rules.h"
#include "core/service_request.h"
#include "fuzz_check.h"
#include "platform/http.h"

namespace {

using nlohmann::json;

class AnswerServer {
public:
    AnswerServer() {
        listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        FUZZ_CHECK(::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0);
        FUZZ_CHECK(::listen(listen_fd_, 16) == 0);
        socklen_t len = sizeof addr;
        ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~AnswerServer() {
        stop_ = true;
        thread_.join();
        ::close(listen_fd_);
    }
    AnswerServer(const AnswerServer&) = delete;
    AnswerServer& operator=(const AnswerServer&) = delete;

    int port() const { return port_; }
    void set_answer(std::string answer) {
        std::lock_guard lock(mutex_);
        answer_ = std::move(answer);
    }

private:
    void serve() {
        while (!stop_) {
            pollfd p{listen_fd_, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) continue;
            int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            answer_one(fd);
            ::close(fd);
        }
    }

    void answer_one(int fd) {
        std::string request;
        char buf[4096];
        while (request.find("\r\n\r\n") == std::string::npos) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 2000) <= 0) return;
            ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0) return;
            request.append(buf, static_cast<std::size_t>(n));
        }
        std::string answer;
        {
            std::lock_guard lock(mutex_);
            answer = answer_;
        }
        std::string_view rest(answer);
        while (!rest.empty()) {
            ssize_t n = ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
            if (n <= 0) break;
            rest.remove_prefix(static_cast<std::size_t>(n));
        }
        ::shutdown(fd, SHUT_WR);
    }

    int listen_fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::string answer_;
    std::thread thread_;
};

AnswerServer& server() {
    static AnswerServer instance;
    return instance;
}

void confine_to_loopback() {
    const char* dead_end = "http://127.0.0.1:1";
    for (const char* name : {"ALL_PROXY", "all_proxy", "HTTP_PROXY", "http_proxy", "HTTPS_PROXY",
                             "https_proxy"}) {
        ::setenv(name, dead_end, 1);
    }
    for (const char* name : {"NO_PROXY", "no_proxy"}) ::setenv(name, "127.0.0.1", 1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const bool confined = (confine_to_loopback(), true);
    (void)confined;
    const std::string answer(reinterpret_cast<const char*>(data), size);
    server().set_answer(answer);

    nivro::platform::HttpRequest request;
    request.url = "http://127.0.0.1:" + std::to_string(server().port()) + "/api/nivro/routes";
    request.user_agent = nivro::service_user_agent;
    request.head_timeout = std::chrono::seconds(5);
    request.body_timeout = std::chrono::seconds(5);
    const nivro::platform::HttpResponse response = nivro::platform::http_exchange(request);
    const json out = nivro::outcome_of(response);

    if (!response.got_status) {
        FUZZ_CHECK(out == json({{"ok", false}, {"offline", true}}));
        fuzz::check_config_handling(out);
        return 0;
    }
    // A status comes only from a status line the service sent, in the one form the client
    // reads: "HTTP/" digit "." digit, a space, three digits.
    FUZZ_CHECK(answer.find("HTTP/") != std::string::npos);
    FUZZ_CHECK(response.status >= 100 && response.status <= 999);
    FUZZ_CHECK(answer.find(" " + std::to_string(response.status)) != std::string::npos);
    if (response.status < 200 || response.status > 299) {
        FUZZ_CHECK(out == json({{"ok", false}, {"status", response.status}}));
        FUZZ_CHECK(response.body.empty());
    } else if (out != json({{"ok", true}})) {
        // Passed through: a whole body that parses to exactly this value.
        FUZZ_CHECK(response.body_complete);
        auto parsed = nivro::parse_json(response.body);
        FUZZ_CHECK(parsed && *parsed == out);
    }
    (void)out.dump();
    // The same outcome as the answer to a configuration request.
    fuzz::check_config_handling(out);
    return 0;
}
