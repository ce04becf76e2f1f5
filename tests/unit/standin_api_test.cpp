// The stand-in engine's web API, spoken to over real sockets: the real engine's refusals,
// its delay test as one real HEAD request to a loopback HTTPS server, the traffic stream's
// timing, and the switches that make it fail, slow down or stall while it runs.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include "platform/fd_posix.h"
#include "support/plain_http_server.h"
#include "tunnel_test_support.h"

namespace nivro {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::ScopedEnv;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const std::string secret = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// Negative for a time still to come, which read_until uses to get the time left. The cast cuts
// towards zero, so a deadline less than a millisecond away counts as reached.
long ms_since(Clock::time_point start) {
    return static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

// A connection to the API on loopback; reads whatever arrives before a deadline.
class ApiConnection {
  public:
    explicit ApiConnection(int port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // A refused connection is only recorded, not failed, because one test expects the port to
        // be closed.
        connected_ = ::connect(fd_.fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    }
    bool connected() const { return connected_; }
    void send(const std::string& bytes) {
        // MSG_NOSIGNAL turns a write to a closed peer into an error that this check reports;
        // without it SIGPIPE would end the whole test program. The ASSERT leaves only this
        // function, so the caller carries on after a failure.
        ASSERT_EQ(::send(fd_.fd, bytes.data(), bytes.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(bytes.size()));
    }
    // Reads until the peer closes, `enough` says so, or the deadline; all bytes so far.
    const std::string& read_until(Clock::time_point deadline,
                                  const std::function<bool(const std::string&)>& enough = {}) {
        // The condition is tried before any read, so bytes kept from an earlier call can satisfy
        // it at once.
        while (!(enough && enough(received_))) {
            const long left = -ms_since(deadline);
            if (left <= 0) break;
            pollfd p{fd_.fd, POLLIN, 0};
            // A timeout or an interrupted poll goes round again, and the check of the time left
            // then decides whether to stop.
            if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
            char chunk[4096];
            ssize_t n = ::recv(fd_.fd, chunk, sizeof chunk, 0);
            // Zero means the peer closed and a negative value is an error. Both end the read with
            // what has arrived so far.
            if (n <= 0) break;
            received_.append(chunk, static_cast<std::size_t>(n));
        }
        // This refers to the buffer that later calls append to. A caller that wants to compare an
        // earlier state with a later one must copy the string first.
        return received_;
    }

  private:
    platform::Fd fd_;
    bool connected_ = false;
    std::string received_;
};

// The status stays 0 when no answer came, which matches no HTTP status, so a check on it fails.
struct Answer {
    int status = 0;
    std::string head;
    std::string body;
};

// The answers in `raw`, each framed by its Content-Length.
std::vector<Answer> parse_answers(std::string_view raw) {
    std::vector<Answer> answers;
    while (!raw.empty()) {
        const std::size_t end = raw.find("\r\n\r\n");
        // An unfinished head ends the parsing. The 12 bytes are what the status needs: "HTTP/1.1 "
        // takes 9 and the code 3 more, as in "HTTP/1.1 200".
        if (end == std::string_view::npos || raw.size() < 12) break;
        Answer a;
        a.head = raw.substr(0, end);
        a.status = std::stoi(std::string(raw.substr(9, 3)));
        // Without a Content-Length the body counts as empty, so this suits framed answers only;
        // the chunked traffic stream goes through chunked_objects instead. The header's name is
        // matched with exactly this spelling.
        std::size_t length = 0;
        if (auto at = a.head.find("Content-Length: "); at != std::string::npos)
            length = std::stoul(a.head.substr(at + 16));
        a.body = raw.substr(end + 4, length);
        answers.push_back(a);
        // A body cut off by the deadline is shorter than its announced length. The min keeps the
        // removal within the view, and the answer is returned with the part that arrived.
        raw.remove_prefix(std::min(raw.size(), end + 4 + length));
    }
    return answers;
}

std::string get_request(const std::string& target, const std::string& authorization,
                        bool close = true) {
    // Closing is the default because read_until then ends as soon as the answer is complete
    // instead of waiting for its deadline. A request that another one follows on the same
    // connection passes false.
    std::string request = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    if (!authorization.empty()) request += "Authorization: " + authorization + "\r\n";
    if (close) request += "Connection: close\r\n";
    return request + "\r\n";
}

// The JSON objects of a chunked body, as far as it has arrived.
std::vector<json> chunked_objects(std::string_view body) {
    std::vector<json> objects;
    for (;;) {
        const std::size_t line_end = body.find("\r\n");
        if (line_end == std::string_view::npos) break;
        // The size line is hexadecimal. For "12\r\n" the chunk holds 18 bytes, the length of
        // {"up":0,"down":0} and its newline, and the next size line begins at 2 + 2 + 18 + 2 = 24.
        const std::size_t size = std::stoul(std::string(body.substr(0, line_end)), nullptr, 16);
        // A chunk counts only when its data and closing line break are all there, so json::parse
        // never sees half an object. This lets a read condition call the function on each partial
        // buffer.
        if (body.size() < line_end + 2 + size + 2) break;
        objects.push_back(json::parse(body.substr(line_end + 2, size)));
        body.remove_prefix(line_end + 2 + size + 2);
    }
    return objects;
}

// Members are built in the order they are declared, and the order matters: the certificates are
// made in the folder, and the delay target needs the certificates. The engine comes last, so it is
// the first to be destroyed.
class StandinApi : public ::testing::Test {
  protected:
    test::EngineFolder folder;
    test::TestPki pki = test::make_test_pki(folder.root());
    // The delay target: each answer takes at least 40 ms, "/slow" three seconds.
    test::HttpsServer target{pki, [](test::Exchange& ex) {
                                 ex.pause(ex.request().target == "/slow" ? 3s : 40ms);
                                 ex.reply(204, "");
                             }};
    fs::path switch_file = folder.root() / "api-switch";
    int port = test::unused_port();
    std::optional<platform::ChildProcess> engine;

    json config_with_api() const {
        // The three outbounds cover the ways to name one in a delay request: by its tag, by its
        // index when it has none (the second is "1"), and by a tag whose blank and slash must be
        // percent-encoded.
        return {{"outbounds", json::array({{{"type", "direct"}, {"tag", "proxy"}},
                                           {{"type", "direct"}},
                                           {{"type", "direct"}, {"tag", "proxy a/b"}}})},
                {"experimental",
                 {{"clash_api",
                   {{"external_controller", "127.0.0.1:" + std::to_string(port)},
                    {"secret", secret}}}}}};
    }

    // Starts the stand-in on `config` and waits until it says it is up or ends.
    void start(const json& config) {
        // The temporary stream is closed at the end of this statement, so the whole configuration
        // is on disk before the engine starts.
        std::ofstream(folder.config_file()) << config.dump();
        // The engine gets its switch file, its trusted certificate and its default delay target
        // through the environment, so all of these are set before the process starts.
        ScopedEnv switches("NIVRO_STANDIN_API_SWITCH", switch_file.c_str());
        ScopedEnv trust("SSL_CERT_FILE", pki.ca_pem.c_str());
        const std::string default_url = target.url("/default");
        ScopedEnv default_target("NIVRO_STANDIN_DELAY_DEFAULT_URL", default_url.c_str());
        auto started = platform::start_watched_process(
            folder.engine(), {"run", "-c", folder.config_file().string()}, folder.dir(), [] {});
        ASSERT_TRUE(std::holds_alternative<platform::ChildProcess>(started));
        engine.emplace(std::move(std::get<platform::ChildProcess>(started)));
        // The result is not checked, as one test wants the engine to end here. Tests that need it
        // running check ended() themselves or fail at their first request.
        engine->wait_ended_or_started_until(Clock::now() + 10s);
    }
    void TearDown() override {
        // There is no engine if the start failed or if a test has already waited for it and reset
        // it. The kill comes first because waiting for a live engine would not return.
        if (engine) {
            platform::kill_process(*engine);
            platform::wait_process(*engine);
        }
    }
    // Opening the file empties it, so each call replaces the switches set before, and an empty
    // string turns them all off.
    void set_switch(const std::string& words) { std::ofstream(switch_file) << words; }

    Answer get(const std::string& target_path,
               const std::string& authorization = "Bearer " + secret) {
        ApiConnection api(port);
        EXPECT_TRUE(api.connected());
        api.send(get_request(target_path, authorization));
        // The request asks the server to close, so the 20 seconds are only a limit for an engine
        // that hangs, far above the slowest answer any case expects.
        auto answers = parse_answers(api.read_until(Clock::now() + 20s));
        return answers.empty() ? Answer{} : answers.front();
    }
    std::string delay_path(const std::string& tag, const std::string& url,
                           const std::string& timeout) {
        // The tag and the URL go in as they are, so a caller must percent-encode a tag that holds
        // a blank or a slash.
        return "/proxies/" + tag + "/delay?url=" + url + "&timeout=" + timeout;
    }
};

TEST_F(StandinApi, AnswersOnlyTheBearerOfTheSecret) {
    start(config_with_api());
    ASSERT_FALSE(engine->ended()) << engine->last_output_line();
    const json unauthorized = {{"message", "Unauthorized"}};
    // The wrong secret is the right one moved round by one character, so it has the same length
    // and a check of the length alone would let it through.
    const struct {
        const char* name;
        std::string authorization;
        int status;
        json body;
    } cases[] = {
        {"no header", "", 401, unauthorized},
        {"wrong secret", "Bearer " + secret.substr(1) + "0", 401, unauthorized},
        {"word in lower case", "bearer " + secret, 401, unauthorized},
        {"two blanks", "Bearer  " + secret, 401, unauthorized},
        {"the secret",
         "Bearer " + secret,
         200,
         {{"version", "sing-box unknown"}, {"premium", true}, {"meta", true}}},
    };
    for (const auto& c : cases) {
        Answer a = get("/version", c.authorization);
        EXPECT_EQ(a.status, c.status) << c.name;
        EXPECT_NE(a.head.find("Content-Type: application/json"), std::string::npos) << c.name;
        // Parsing without exceptions turns a malformed body into a value that equals no expected
        // one, so the case fails with its name and the body shown.
        EXPECT_EQ(json::parse(a.body, nullptr, false), c.body) << c.name << ": " << a.body;
    }

    // Requests follow each other on one connection, each judged on its own.
    ApiConnection api(port);
    // Both requests leave in one send, so the second is already waiting while the first is
    // answered. Only the second asks for the close, which shows that a 401 does not end the
    // connection.
    api.send(get_request("/connections", "", false) +
             get_request("/connections", "Bearer " + secret));
    auto answers = parse_answers(api.read_until(Clock::now() + 10s));
    ASSERT_EQ(answers.size(), 2u);
    EXPECT_EQ(answers[0].status, 401);
    EXPECT_EQ(answers[1].status, 200);
    json connections = json::parse(answers[1].body);
    EXPECT_EQ(connections["connections"], json::array());
    EXPECT_EQ(connections["uploadTotal"], 0);
    EXPECT_EQ(connections["downloadTotal"], 0);
    EXPECT_TRUE(connections["memory"].is_number());
}

TEST_F(StandinApi, DelayIsTheTimeOfARealHeadRequest) {
    start(config_with_api());
    const std::string url = target.url("/generate_204");
    // The target itself takes at least 40 ms, so the reported delay must reach 40 ms without the
    // switch and 340 ms with "slow 300". The time around the whole call is the upper limit.
    for (long slow : {0L, 300L}) {
        set_switch(slow ? "slow " + std::to_string(slow) : "");
        const auto before = Clock::now();
        Answer a = get(delay_path("proxy", url, "5000"));
        const long wall = ms_since(before);
        ASSERT_EQ(a.status, 200) << a.body;
        const long delay = json::parse(a.body).at("delay").get<long>();
        EXPECT_GE(delay, 40 + slow);
        EXPECT_LE(delay, wall);
    }
    auto seen = target.requests();
    // Two delay tests must make exactly two requests, so one that sent a second request to warm up
    // the connection would fail here.
    ASSERT_EQ(seen.size(), 2u);
    for (const auto& r : seen) {
        EXPECT_EQ(r.method, "HEAD");
        EXPECT_EQ(r.target, "/generate_204");
    }
}

TEST_F(StandinApi, DelayRefusesAsTheRealEngine) {
    test::TempDir other;
    const test::TestPki untrusted = test::make_test_pki(other.path());
    // Its certificate comes from a separate authority that the engine is not told to trust.
    test::HttpsServer stranger(untrusted, [](test::Exchange& ex) { ex.reply(204, ""); });
    start(config_with_api());
    const std::string good = target.url("/generate_204");
    // The time limits matter for the timeouts: with 300 ms allowed, the answer must come within 2
    // seconds although the target takes 3 and the switch adds 5. The bad timeouts differ as well:
    // 40000 is above 32767, the most a signed 16-bit number holds, and is refused as invalid,
    // while -1 is a valid number that has already run out.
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
        {"an unknown tag", "", delay_path("nope", good, "5000"), 404, "Resource not found", 5000},
        {"no timeout", "", "/proxies/proxy/delay?url=" + good, 400, "Body invalid", 5000},
        {"timeout beyond 16 bits", "", delay_path("proxy", good, "40000"), 400, "Body invalid",
         5000},
        {"timeout not a number", "", delay_path("proxy", good, "1s"), 400, "Body invalid", 5000},
        {"negative timeout", "", delay_path("proxy", good, "-1"), 504, "Timeout", 5000},
        {"target slower than the timeout", "", delay_path("proxy", target.url("/slow"), "300"), 504,
         "Timeout", 2000},
        {"slowed beyond the timeout", "slow 5000", delay_path("proxy", good, "300"), 504, "Timeout",
         2000},
        {"failing", "fail", delay_path("proxy", good, "5000"), 503,
         "An error occurred in the delay test", 5000},
        {"untrusted certificate", "", delay_path("proxy", stranger.url("/"), "5000"), 503,
         "An error occurred in the delay test", 5000},
        {"nothing listening", "",
         delay_path("proxy", "https://127.0.0.1:" + std::to_string(test::unused_port()) + "/",
                    "5000"),
         503, "An error occurred in the delay test", 5000},
    };
    for (const auto& c : cases) {
        set_switch(c.switch_words);
        const auto before = Clock::now();
        Answer a = get(c.path);
        EXPECT_LE(ms_since(before), c.at_most_ms) << c.name;
        EXPECT_EQ(a.status, c.status) << c.name << ": " << a.body;
        const json body = json::parse(a.body, nullptr, false);
        if (c.message) {
            EXPECT_EQ(body, json({{"message", c.message}})) << c.name;
        } else {
            // A missing delay reads as 0 and fails, since even the quickest answer of the target
            // takes 40 ms.
            EXPECT_GE(body.value("delay", 0), 40) << c.name << ": " << a.body;
        }
    }
    EXPECT_EQ(stranger.requests().size(), 0u);  // the handshake failed before any request
}

TEST_F(StandinApi, PlainHttpUrlTestsTheDefaultInstead) {
    test::PlainHttpServer plain(test::http_answer(204, ""));
    start(config_with_api());
    Answer a = get(delay_path("proxy", plain.url("/generate_204"), "5000"));
    EXPECT_EQ(a.status, 200) << a.body;
    // The plain server must not even see a connection. The single request for "/default" at the
    // HTTPS target shows that the test ran there instead.
    EXPECT_EQ(plain.connections(), 0);
    auto seen = target.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].target, "/default");
}

TEST_F(StandinApi, SilentEngineStallsWhileItLives) {
    start(config_with_api());
    ApiConnection stream(port);
    stream.send(get_request("/traffic", "Bearer " + secret));
    // The stream must have delivered an object before the switch is set, or its later silence
    // would prove nothing.
    ASSERT_NE(
        stream
            .read_until(Clock::now() + 3s,
                        [](const std::string& s) { return s.find("}\n") != std::string::npos; })
            .find("}\n"),
        std::string::npos);

    set_switch("silent");
    // This collects what was already on its way when the switch was set. It is a copy on purpose:
    // a reference would follow the buffer, and the comparison below would hold whatever arrived.
    const std::string streamed = stream.read_until(Clock::now() + 10ms);
    ApiConnection api(port);
    ASSERT_TRUE(api.connected());  // the engine accepts, and then says nothing
    api.send(get_request("/version", "Bearer " + secret));
    // The wait is longer than two of the stream's one-second steps, so a stream that still ran
    // would have added to its bytes by the next check.
    EXPECT_EQ(api.read_until(Clock::now() + 2500ms), "");
    EXPECT_EQ(stream.read_until(Clock::now() + 10ms), streamed);
    EXPECT_FALSE(engine->ended());

    set_switch("");
    EXPECT_EQ(get("/version").status, 200);               // the switch is read on each request
    EXPECT_EQ(api.read_until(Clock::now() + 500ms), "");  // a stalled request stays stalled
}

TEST_F(StandinApi, TrafficStreamsAnObjectEachSecond) {
    // The switch is set before the start so that the very first object carries these rates.
    set_switch("traffic 1200 3400");
    start(config_with_api());
    ApiConnection stream(port);
    const auto before = Clock::now();
    stream.send(get_request("/traffic", "Bearer " + secret));
    // The condition looks for the end of a chunk: the object, its newline and the line break that
    // closes the chunk.
    const std::string& first = stream.read_until(Clock::now() + 5s, [](const std::string& s) {
        return s.find("}\n\r\n") != std::string::npos;
    });
    const long first_ms = ms_since(before);
    EXPECT_GE(first_ms, 900);  // nothing, not even the head, before the first second
    EXPECT_LE(first_ms, 1900);
    // The condition of the next read adds 4 to this position without a check of its own, so the
    // test must stop here if the head never ended.
    ASSERT_NE(first.find("\r\n\r\n"), std::string::npos);
    const std::string head = first.substr(0, first.find("\r\n\r\n"));
    EXPECT_EQ(head.rfind("HTTP/1.1 200 ", 0), 0u) << head;
    EXPECT_NE(head.find("Transfer-Encoding: chunked"), std::string::npos) << head;
    EXPECT_NE(head.find("Content-Type: application/json"), std::string::npos) << head;

    set_switch("");  // the next second's object reports what the engine moved: nothing
    const std::string& raw = stream.read_until(Clock::now() + 3s, [](const std::string& s) {
        return chunked_objects(s.substr(s.find("\r\n\r\n") + 4)).size() >= 2;
    });
    const auto objects = chunked_objects(raw.substr(raw.find("\r\n\r\n") + 4));
    // The read stops as soon as two objects are there and the next is a second away, so exactly
    // two are expected.
    ASSERT_EQ(objects.size(), 2u);
    EXPECT_EQ(objects[0], json({{"up", 1200}, {"down", 3400}}));
    EXPECT_EQ(objects[1], json({{"up", 0}, {"down", 0}}));
    EXPECT_GE(ms_since(before), 1900);
}

// NIVRO takes its rates from the growth of these totals between two readings.
TEST_F(StandinApi, TrafficMakesTheConnectionsTotalsGrowAtItsRates) {
    start(config_with_api());
    const auto totals = [&] {
        const json read = json::parse(get("/connections").body, nullptr, false);
        // The default of -1 keeps a missing total from passing for the 0 expected at first.
        return std::pair{read.value("uploadTotal", -1LL), read.value("downloadTotal", -1LL)};
    };
    EXPECT_EQ(totals(), std::pair(0LL, 0LL));
    set_switch("traffic 1000 50000");
    const auto first = totals();
    const auto seen = Clock::now();
    // Both limits stand for 50 ms of traffic: 50 at 1000 a second and 2500 at 50000 a second. The
    // totals must therefore start from about zero when the switch is set.
    EXPECT_LE(first.first, 50);
    EXPECT_LE(first.second, 2500);
    std::this_thread::sleep_for(1500ms);
    const auto second = totals();
    // The rates are checked against the time that really passed, because the sleep may overrun and
    // the request takes time too. For 1.5 seconds the growth should be about 1500 and 75000, and
    // each tolerance allows for 100 ms.
    const double seconds = std::chrono::duration<double>(Clock::now() - seen).count();
    EXPECT_NEAR(static_cast<double>(second.first - first.first), 1000 * seconds, 100);
    EXPECT_NEAR(static_cast<double>(second.second - first.second), 50000 * seconds, 5000);
    // Stopped, the totals stay where they got to.
    set_switch("");
    const auto stopped = totals();
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(totals(), stopped);
    // Turning the switch off must keep what was counted, not set the totals back to zero.
    EXPECT_GE(stopped.second, second.second);
}

TEST_F(StandinApi, ListensOnlyWhenTheConfigurationAsks) {
    json config = config_with_api();
    config.erase("experimental");
    start(config);
    // The engine has to be alive here, or the refused connection below would only show that it had
    // ended.
    ASSERT_FALSE(engine->ended()) << engine->last_output_line();
    EXPECT_FALSE(ApiConnection(port).connected());
}

TEST_F(StandinApi, BusyAddressFailsTheStart) {
    int busy_port = 0;
    // The socket keeps listening until the test ends, so the address is taken while the engine
    // starts. The port must be replaced before config_with_api reads it.
    platform::Fd busy(test::listen_loopback(&busy_port));
    port = busy_port;
    start(config_with_api());
    ASSERT_TRUE(engine->wait_ended_until(Clock::now() + 5s));
    const auto end = platform::wait_process(*engine);
    ASSERT_TRUE(end);
    EXPECT_EQ(end->text(), "exit status 1");
    EXPECT_EQ(engine->last_output_line(),
              "FATAL[0000] start service: finish-start clash server: external controller listen "
              "error: listen tcp 127.0.0.1:" +
                  std::to_string(busy_port) + ": bind: address already in use");
    // The process has already been waited for, so the engine is dropped here to keep TearDown from
    // killing and waiting for it again.
    engine.reset();
}

}  // namespace
}  // namespace nivro
