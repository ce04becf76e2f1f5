// The Windows stand-in engine's web API, spoken to over real loopback sockets under Wine:
// the real engine's refusals, its delay test as one real HEAD request to the loopback
// HTTPS service (whose test CA the suite trusts), and the switches that make it fail, slow
// down, stall or move bytes while it runs.
#include <gtest/gtest.h>

// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
// clang-format on

#include <fstream>
#include <map>

#include "platform/loopback_port.h"
#include "platform/process.h"
#include "support/wintest.h"

namespace nivro::wintest {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

// Goes into the engine's config and, by default, into the header that ask() sends, so the two
// agree unless a case passes another header.
const std::string secret = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// Negative for a moment still ahead: a deadline 300 ms away gives about -300, which read_until
// turns into the time left.
long ms_since(Clock::time_point start) {
    return static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

// Lets a unique_ptr own a socket by carrying the handle as a pointer. Only null counts as empty
// there, and INVALID_SOCKET is not null, so it must not be stored.
struct SocketCloser {
    void operator()(void* s) const { closesocket(reinterpret_cast<SOCKET>(s)); }
};

// A connection to 127.0.0.1:`port`; reads what arrives before a deadline.
class ApiConnection {
  public:
    // Reports failure through connected() and does not throw, because one test expects the
    // connection to be refused.
    explicit ApiConnection(int port) {
        SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        if (s == INVALID_SOCKET) return;
        // Owned before the connect, so the socket is closed even when the connect fails.
        socket_.reset(reinterpret_cast<void*>(s));
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<u_short>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected_ = ::connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    }
    bool connected() const { return connected_; }
    // The assertion leaves only this method, not the calling test. The requests are small enough
    // to be expected to go out in a single send.
    void send(const std::string& bytes) {
        ASSERT_EQ(::send(raw(), bytes.data(), static_cast<int>(bytes.size()), 0),
                  static_cast<int>(bytes.size()));
    }
    // Reads until the peer closes or the deadline; everything received so far.
    const std::string& read_until(Clock::time_point deadline) {
        for (;;) {
            // Worked out anew on each pass, so data that trickles in cannot stretch the wait past
            // the deadline.
            const long left = -ms_since(deadline);
            if (left <= 0) break;
            // select rewrites the set it is given, so the set is built again for every pass.
            fd_set readable;
            FD_ZERO(&readable);
            FD_SET(raw(), &readable);
            // Splits milliseconds into seconds and microseconds: 1500 becomes 1 s and 500000 µs.
            timeval wait{left / 1000, (left % 1000) * 1000};
            // Winsock ignores the first argument, hence the 0. On a timeout the loop goes round
            // once more and lets the deadline check decide.
            const int ready = ::select(0, &readable, nullptr, nullptr, &wait);
            if (ready < 0) break;
            if (ready == 0) continue;
            char chunk[4096];
            const int n = ::recv(raw(), chunk, sizeof chunk, 0);
            // Zero means the peer closed the connection and a negative value an error; both end
            // the reading and keep what came before.
            if (n <= 0) break;
            received_.append(chunk, static_cast<std::size_t>(n));
        }
        // The buffer is never cleared, so a later call returns the earlier bytes as well. Two
        // empty results in a row therefore mean nothing came in either period.
        return received_;
    }

  private:
    SOCKET raw() const { return reinterpret_cast<SOCKET>(socket_.get()); }
    std::unique_ptr<void, SocketCloser> socket_;
    bool connected_ = false;
    std::string received_;
};

struct Answer {
    // Stays 0 when no complete head arrived, which matches none of the statuses the tests expect.
    int status = 0;
    std::string head;
    std::string body;
};

Answer parse_answer(const std::string& raw) {
    Answer a;
    const std::size_t end = raw.find("\r\n\r\n");
    if (end == std::string::npos || raw.size() < 12) return a;
    a.head = raw.substr(0, end);
    // In "HTTP/1.1 200 OK" the status starts at offset 9 and takes three characters, which is why
    // anything under 12 characters was turned away above.
    a.status = std::stoi(raw.substr(9, 3));
    a.body = raw.substr(end + 4);
    return a;
}

std::string request_text(const std::string& method, const std::string& target,
                         const std::string& authorization) {
    std::string text = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    // An empty value leaves the header out altogether, which is not the same request as one with
    // an empty header.
    if (!authorization.empty()) text += "Authorization: " + authorization + "\r\n";
    // Asks the server to close after its answer. That close is what ends read_until early;
    // otherwise every request would last until its deadline.
    return text + "Connection: close\r\n\r\n";
}

class WindowsStandinApi : public ::testing::Test {
  protected:
    void SetUp() override {
        WSADATA wsa{};
        // Winsock must be started before the first socket call, and each successful start needs
        // the WSACleanup in TearDown.
        ASSERT_EQ(WSAStartup(MAKEWORD(2, 2), &wsa), 0);
        fs::copy_file(helper(L"nivro-wintest-engine.exe"), engine_path);
        // A failed search becomes port 0, which the assertion below turns into a failed setup.
        port = platform::free_loopback_port().value_or(0);
        ASSERT_NE(port, 0);
    }
    void TearDown() override {
        // Empty when the test never started an engine or has already ended it and reset the
        // member.
        if (engine) {
            platform::kill_process(*engine);
            platform::wait_process(*engine);
        }
        WSACleanup();
    }

    // The three outbounds cover the ways the delay tests address one: by the tag "proxy", by index
    // 1 as the second has no tag, and by a tag whose blank and slash must be percent-encoded.
    json config_with_api() const {
        return {{"outbounds", json::array({{{"type", "direct"}, {"tag", "proxy"}},
                                           {{"type", "direct"}},
                                           {{"type", "direct"}, {"tag", "proxy a/b"}}})},
                {"experimental",
                 {{"clash_api",
                   {{"external_controller", "127.0.0.1:" + std::to_string(port)},
                    {"secret", secret}}}}}};
    }

    // Starts the stand-in on `config`; waits until it says it is up or ends.
    void start(const json& config, const std::string& default_url) {
        // The temporary stream closes at the end of the statement, so the file is complete before
        // the engine reads it.
        std::ofstream(config_path, std::ios::binary) << config.dump();
        // The variables are set before the start because the engine gets its environment at
        // creation.
        env.set(L"NIVRO_STANDIN_RECORD", (folder.path() / L"record.jsonl").wstring());
        env.set(L"NIVRO_STANDIN_API_SWITCH", switch_path.wstring());
        env.set(L"NIVRO_STANDIN_DELAY_DEFAULT_URL", platform::widen(default_url));
        auto started = platform::start_watched_process(
            engine_path, {"run", "-c", platform::narrow(config_path.wstring())}, folder.path(),
            [] {});
        ASSERT_TRUE(std::holds_alternative<platform::ChildProcess>(started));
        engine.emplace(std::move(std::get<platform::ChildProcess>(started)));
        // Which of the two happened is not judged here: one test wants the engine to end, the
        // others assert that it has not.
        engine->wait_ended_or_started_until(Clock::now() + 10s);
    }
    // Replaces the whole file, so empty words switch off whatever was set before.
    void set_switch(const std::string& words) {
        std::ofstream(switch_path, std::ios::binary | std::ios::trunc) << words;
    }

    Answer ask(const std::string& target, const std::string& authorization = "Bearer " + secret,
               const std::string& method = "GET") {
        ApiConnection api(port);
        EXPECT_TRUE(api.connected());
        if (!api.connected()) return {};
        api.send(request_text(method, target, authorization));
        // The 20 s lie well above the longest time a case allows, 5 s. A request that hangs comes
        // back as status 0 and does not block the suite.
        return parse_answer(api.read_until(Clock::now() + 20s));
    }
    // The timeout is text so that invalid values such as "1s" can be sent, and nothing is encoded
    // here, so callers pass tags already percent-encoded.
    static std::string delay_path(const std::string& tag, const std::string& url,
                                  const std::string& timeout) {
        return "/proxies/" + tag + "/delay?url=" + url + "&timeout=" + timeout;
    }

    // Must come before the paths below, whose initializers use it; members are initialized in the
    // order of declaration.
    TempFolder folder;
    ScopedEnv env;
    fs::path engine_path = folder.path() / L"nivro-standin-api.exe";
    fs::path config_path = folder.path() / L"nivro-tunnel.json";
    fs::path switch_path = folder.path() / L"api-switch";
    int port = 0;
    std::optional<platform::ChildProcess> engine;
};

TEST_F(WindowsStandinApi, AnswersOnlyTheBearerOfTheSecretAndKnownPathsAndMethods) {
    NIVRO_REQUIRE_HOST(host);
    start(config_with_api(), host.base(test_tag()) + "/default");
    ASSERT_FALSE(engine->ended()) << engine->last_output_line();
    EXPECT_EQ(engine->last_output_line(), "INFO[0000] sing-box started (0.00s)");
    const json unauthorized = {{"message", "Unauthorized"}};
    const json version = {{"version", "sing-box unknown"}, {"premium", true}, {"meta", true}};
    // The wrong secret drops the first character and appends a 0, so it has the right length and
    // only its content differs. The next two cases keep the right secret and change just the
    // scheme's case or the blanks.
    const struct {
        const char* name;
        std::string method;
        std::string target;
        std::string authorization;
        int status;
        std::optional<json> body;  // else the text "404 page not found" or nothing
    } cases[] = {
        {"no header", "GET", "/version", "", 401, unauthorized},
        {"wrong secret", "GET", "/version", "Bearer " + secret.substr(1) + "0", 401, unauthorized},
        {"word in lower case", "GET", "/version", "bearer " + secret, 401, unauthorized},
        {"two blanks", "GET", "/version", "Bearer  " + secret, 401, unauthorized},
        {"the secret", "GET", "/version", "Bearer " + secret, 200, version},
        {"connections", "GET", "/connections", "Bearer " + secret, 200, std::nullopt},
        {"unknown path", "GET", "/nope", "Bearer " + secret, 404, std::nullopt},
        {"another method", "POST", "/version", "Bearer " + secret, 405, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Answer a = ask(c.target, c.authorization, c.method);
        EXPECT_EQ(a.status, c.status) << a.head;
        if (c.body) {
            EXPECT_NE(a.head.find("Content-Type: application/json"), std::string::npos) << a.head;
            // Parsing without exceptions turns a malformed body into a discarded value, which then
            // fails the comparison and does not abort the loop.
            EXPECT_EQ(json::parse(a.body, nullptr, false), *c.body) << a.body;
        } else if (c.status == 404) {
            EXPECT_EQ(a.body, "404 page not found\n");
        } else if (c.status == 405) {
            EXPECT_EQ(a.body, "");
        }
    }
    // The table checks only the status of this path. Its body is checked by field, since the
    // memory figure has no fixed value to compare with.
    const json connections = json::parse(ask("/connections").body, nullptr, false);
    EXPECT_EQ(connections["connections"], json::array()) << connections;
    EXPECT_EQ(connections["uploadTotal"], 0) << connections;
    EXPECT_EQ(connections["downloadTotal"], 0) << connections;
    EXPECT_TRUE(connections["memory"].is_number()) << connections;
}

TEST_F(WindowsStandinApi, DelayIsARealHeadRequestAndRefusesAsTheRealEngine) {
    NIVRO_REQUIRE_HOST(host);
    const std::string tag = test_tag();
    start(config_with_api(), host.base(tag) + "/default");
    ASSERT_FALSE(engine->ended()) << engine->last_output_line();
    const std::string good = host.base(tag) + "/generate_204";
    // Builds a URL for another local port, used for listeners that stay silent, show a foreign
    // certificate or do not exist.
    const auto on = [](int port, const std::string& path) {
        return "https://localhost:" + std::to_string(port) + path;
    };
    // The timeout must fit a signed 16-bit number: 40000 is above 32767 and is refused as invalid,
    // while 5000 passes. "-1" is a valid number, so it gets past that check and ends as a timeout.
    // Cases with 300 or 500 ms may take up to 2500 ms, so "slow 5000" passes only if the slowdown
    // is cut off at the timeout.
    const struct {
        const char* name;
        const char* switch_words;
        std::string path;
        int status;
        const char* message;  // nullptr: a delay
        long at_most_ms;
    } cases[] = {
        {"an outbound's tag", "", delay_path("proxy", good, "5000"), 200, nullptr, 5000},
        {"an untagged outbound by its index", "", delay_path("1", good, "5000"), 200, nullptr,
         5000},
        {"a tag percent-encoded", "", delay_path("proxy%20a%2Fb", good, "5000"), 200, nullptr,
         5000},
        {"slowed within the timeout", "slow 300", delay_path("proxy", good, "5000"), 200, nullptr,
         5000},
        {"a plain http url tests the default", "",
         delay_path("proxy", "http://127.0.0.1:" + std::to_string(host.unused_port) + "/", "5000"),
         200, nullptr, 5000},
        {"an unknown tag", "", delay_path("nope", good, "5000"), 404, "Resource not found", 5000},
        {"no timeout", "", "/proxies/proxy/delay?url=" + good, 400, "Body invalid", 5000},
        {"timeout beyond 16 bits", "", delay_path("proxy", good, "40000"), 400, "Body invalid",
         5000},
        {"timeout not a number", "", delay_path("proxy", good, "1s"), 400, "Body invalid", 5000},
        {"negative timeout", "", delay_path("proxy", good, "-1"), 504, "Timeout", 5000},
        {"a head that never comes", "", delay_path("proxy", host.base(tag) + "/stall-head", "500"),
         504, "Timeout", 2500},
        {"a port that never speaks TLS", "", delay_path("proxy", on(host.silent_port, "/"), "500"),
         504, "Timeout", 2500},
        {"slowed beyond the timeout", "slow 5000", delay_path("proxy", good, "300"), 504, "Timeout",
         2500},
        {"failing", "fail", delay_path("proxy", good, "5000"), 503,
         "An error occurred in the delay test", 5000},
        {"untrusted certificate", "", delay_path("proxy", on(host.foreign_port, "/"), "5000"), 503,
         "An error occurred in the delay test", 5000},
        {"nothing listening", "", delay_path("proxy", on(host.unused_port, "/"), "5000"), 503,
         "An error occurred in the delay test", 5000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Written for every case, including the empty ones, so no case runs under the switch of
        // the one before it.
        set_switch(c.switch_words);
        const auto before = Clock::now();
        const Answer a = ask(c.path);
        // Measured around the entire exchange, so it is an upper bound for the delay the engine
        // reports.
        const long wall = ms_since(before);
        EXPECT_LE(wall, c.at_most_ms);
        EXPECT_EQ(a.status, c.status) << a.body;
        const json body = json::parse(a.body, nullptr, false);
        if (c.message) {
            EXPECT_EQ(body, json({{"message", c.message}}));
        } else {
            // Fatal because the reads below would throw on a missing or non-numeric field.
            ASSERT_TRUE(body.contains("delay") && body["delay"].is_number()) << a.body;
            EXPECT_GT(body["delay"].get<long>(), 0);
            EXPECT_LE(body["delay"].get<long>(), wall);
            if (std::string(c.switch_words) == "slow 300") {
                // The slowdown has to be part of the reported delay, not merely hold back the
                // answer.
                EXPECT_GE(body["delay"].get<long>(), 300);
            }
        }
    }
    // Each test that reached its target was one HEAD request: four to the good URL, one to the
    // default in place of the plain http URL; none for a test slowed to its limit or failing.
    std::map<std::string, int> heads;
    for (const auto& request : host.requests(tag)) {
        EXPECT_EQ(request.value("method", ""), "HEAD") << request.dump();
        ++heads[request.value("target", "")];
    }
    const std::string below = "/api/nivro/" + tag;
    // The four are the tagged, the untagged, the percent-encoded and the "slow 300" case. Cases
    // refused for their tag or timeout use the same URL, so a request sent in spite of the refusal
    // would raise this count.
    EXPECT_EQ(heads[below + "/generate_204"], 4);
    EXPECT_EQ(heads[below + "/default"], 1);
}

TEST_F(WindowsStandinApi, SwitchesStallTheApiAndMoveBytesWhileItRuns) {
    NIVRO_REQUIRE_HOST(host);
    start(config_with_api(), host.base(test_tag()) + "/default");
    ASSERT_FALSE(engine->ended()) << engine->last_output_line();

    // Silent: connections are accepted and never answered; the switch is read on each request.
    set_switch("silent");
    // Kept open through the next steps, to show that one stalled connection does not stop the
    // engine from answering others.
    ApiConnection held(port);
    ASSERT_TRUE(held.connected());
    held.send(request_text("GET", "/version", "Bearer " + secret));
    EXPECT_EQ(held.read_until(Clock::now() + 1500ms), "");
    set_switch("");
    EXPECT_EQ(ask("/version").status, 200);
    EXPECT_EQ(held.read_until(Clock::now() + 300ms), "") << "a stalled request stays stalled";

    // Bytes moved: the totals grow at the switch's rates from when it is first seen.
    const auto totals = [&] {
        const json read = json::parse(ask("/connections").body, nullptr, false);
        return std::pair{read.value("uploadTotal", -1LL), read.value("downloadTotal", -1LL)};
    };
    // Upload grows by 1000 bytes a second and download by 50000.
    set_switch("traffic 1000 50000");
    const auto first = totals();
    const auto seen = Clock::now();
    // Both limits allow for 50 ms of growth: 1000 × 0.05 = 50 and 50000 × 0.05 = 2500. Counting
    // from the moment the file was written, or from the engine's start, could go beyond them.
    EXPECT_LE(first.first, 50);
    EXPECT_LE(first.second, 2500);
    Sleep(1500);
    const auto second = totals();
    // The real time between the two readings is used, because Sleep may overshoot and the requests
    // take time too. For exactly 1.5 s the growth would be 1500 and 75000 bytes; the tolerances
    // equal 100 ms at each rate.
    const double seconds = std::chrono::duration<double>(Clock::now() - seen).count();
    EXPECT_NEAR(static_cast<double>(second.first - first.first), 1000 * seconds, 100);
    EXPECT_NEAR(static_cast<double>(second.second - first.second), 50000 * seconds, 5000);
    // Stopped, the totals stay where they got to.
    set_switch("");
    const auto stopped = totals();
    Sleep(500);
    EXPECT_EQ(totals(), stopped);
    // Clearing the switch must freeze the totals, not set them back to zero.
    EXPECT_GE(stopped.second, second.second);
}

TEST_F(WindowsStandinApi, ListensOnlyWhenAskedAndABusyAddressFailsTheStart) {
    NIVRO_REQUIRE_HOST(host);
    json config = config_with_api();
    // Without this section the config names no controller address, so the engine comes up but
    // nothing listens on the port.
    config.erase("experimental");
    start(config, host.base(test_tag()) + "/default");
    ASSERT_FALSE(engine->ended()) << engine->last_output_line();
    EXPECT_FALSE(ApiConnection(port).connected());
    platform::kill_process(*engine);
    platform::wait_process(*engine);
    // Emptied after the wait, so TearDown has nothing to end twice if an assertion fails before
    // the second start.
    engine.reset();

    // Held by a listener of ours, the address cannot be the engine's.
    std::unique_ptr<void, SocketCloser> busy(
        reinterpret_cast<void*>(::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP)));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<u_short>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const SOCKET s = reinterpret_cast<SOCKET>(busy.get());
    // The socket is bound and listening before the engine starts and stays open until the test
    // body ends, so the engine finds the address taken for its whole run.
    ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(s, 4), 0);
    start(config_with_api(), host.base(test_tag()) + "/default");
    ASSERT_TRUE(engine->wait_ended_until(Clock::now() + 10s));
    // The system's text, or Go's own where the system has none (Wine has none for this one).
    std::string reason = platform::system_message(WSAEADDRINUSE);
    // WSAEADDRINUSE is 10048, so the fallback reads "winapi error #10048".
    if (reason == "Unknown error") reason = "winapi error #" + std::to_string(WSAEADDRINUSE);
    const auto end = platform::wait_process(*engine);
    ASSERT_TRUE(end);
    EXPECT_EQ(end->text(), "exit status 1");
    // The engine's last line must carry the full reason, with the address and port from the
    // config, since that line is what tells a user why the start failed.
    EXPECT_EQ(engine->last_output_line(),
              "FATAL[0000] start service: finish-start clash server: external controller listen "
              "error: listen tcp 127.0.0.1:" +
                  std::to_string(port) + ": bind: " + reason);
    // The engine has ended and been waited for, so TearDown is left with nothing to kill.
    engine.reset();
}

}  // namespace
}  // namespace nivro::wintest
