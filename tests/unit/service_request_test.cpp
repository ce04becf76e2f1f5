// The request operation against a real HTTPS server on loopback.
#include "core/service_request.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "support/https_server.h"
#include "support/plain_http_server.h"

namespace nivro {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using test::Exchange;
using test::HttpsServer;

// Runs request_service against HTTPS servers inside the test process, whose handlers script the
// bytes or the delay of each answer, and compares the returned JSON. The fixture makes one test CA
// in a temporary folder. Most tests start a server with a certificate from it and pass
// endpoint(server) to the request, so the trusted path is the default and a test changes just the
// part it is about. Whatever went wrong, the tests expect a JSON value back rather than an
// exception. Where the result alone would not prove enough, they also look at the requests or
// connections the server counted.
class ServiceRequestTest : public ::testing::Test {
protected:
    // Must stay above pki: members are initialised in order of declaration, and pki writes its
    // files below dir.path().
    test::TempDir dir;
    test::TestPki pki = test::make_test_pki(dir.path() / "pki");

    // The path given to request_service is appended to this base, so "/connect" reaches the server
    // as "/api/nivro/connect". The time-out is a parameter because the tests of stalls need short
    // ones and the redirect chain a long one.
    ServiceEndpoint endpoint(const HttpsServer& server, std::chrono::milliseconds timeout = 5s) {
        return ServiceEndpoint{server.url("/api/nivro"), pki.ca_pem, timeout};
    }
};

// One row of an answer table. The expected value is the whole JSON result, so an additional or
// missing member fails the comparison too.
struct Canned {
    const char* name;
    std::string raw_answer;  // bytes written after the request is read
    json expected;
};

// Content-Length is the size in bytes, as HTTP wants, so Cyrillic text is announced correctly:
// "42.5" gives 4, while one Cyrillic letter counts as 2. The reason is "X" for all codes, which
// shows that the client goes by the number.
std::string answer(int status, const std::string& body, const std::string& type = "application/json") {
    return "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Type: " + type +
           "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

TEST_F(ServiceRequestTest, MapsEveryAnswerToOneOfFourOutcomes) {
    // Members such as "extra" and "load" stand on single entries, next to non-ASCII city names.
    // Comparing the whole value shows that the client neither filters nor reshapes what the
    // service sent.
    const json routes = json::parse(
        R"([{"id":"SE","name":"Sweden","city":"Стокгольм","ping":24,"best":true,"extra":{"z":1,"a":2}},
            {"id":"DE","name":"Germany","city":"Франкфурт","ping":28},
            {"id":"NL","name":"Netherlands","city":"Амстердам","ping":31,"load":[3,2,1]},
            {"id":"FR","name":"France","city":"Париж","ping":35},
            {"id":"TR","name":"Turkey","city":"Стамбул","ping":42}])");
    // Three of the outcomes are covered here. A 2xx answer with readable JSON is returned as it
    // is, even when it says "ok": false; a 2xx answer without readable JSON becomes {"ok": true};
    // other codes become {"ok": false} with the status, and their body is dropped. In the cut-off
    // case 4 of 100 promised bytes arrive, which still counts as an empty success. The chunked
    // case joins "[1," and "2]" into [1,2]. The fourth outcome, offline, belongs to the tests
    // below.
    const std::vector<Canned> cases = {
        {"array passed through", answer(200, routes.dump()), routes},
        {"object with ok false passed through", answer(200, R"({"ok":false,"error":"nope"})"),
         json{{"ok", false}, {"error", "nope"}}},
        {"string", answer(201, R"("text")"), json("text")},
        {"number", answer(200, "42.5"), json(42.5)},
        {"true", answer(200, "true"), json(true)},
        {"null", answer(299, "null"), json(nullptr)},
        {"204", "HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n", json{{"ok", true}}},
        {"empty 200", answer(200, ""), json{{"ok", true}}},
        {"non-JSON 200", answer(200, "<html>hi</html>", "text/html"), json{{"ok", true}}},
        {"cut-off body", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\nConnection: close\r\n\r\n[1,2",
         json{{"ok", true}}},
        {"chunked body", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n"
                         "3\r\n[1,\r\n2\r\n2]\r\n0\r\n\r\n",
         json::array({1, 2})},
        {"304", "HTTP/1.1 304 Not Modified\r\nConnection: close\r\n\r\n",
         json{{"ok", false}, {"status", 304}}},
        {"404 body ignored", answer(404, R"({"error":"secret","offline":true})"),
         json{{"ok", false}, {"status", 404}}},
        {"500", answer(500, "oops"), json{{"ok", false}, {"status", 500}}},
        {"503", answer(503, R"({"ok":true})"), json{{"ok", false}, {"status", 503}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The handler refers to c, so the server lives inside the loop body and is gone before the
        // next case begins.
        HttpsServer server(pki, [&](Exchange& ex) { ex.send(c.raw_answer); });
        EXPECT_EQ(request_service(endpoint(server), "GET", "/routes"), c.expected);
    }
}

// A status line that breaks the expected form counts as no answer at all. The result is therefore
// the offline one, not a status failure and not an empty success.
TEST_F(ServiceRequestTest, StatusLineTheClientCannotReadIsUnreachable) {
    const json offline = {{"ok", false}, {"offline", true}};
    // Each head is followed by a JSON body, so a line taken for a success would show.
    auto with_body = [](std::string status_line) {
        return status_line + "\r\nContent-Length: 3\r\nConnection: close\r\n\r\n[1]";
    };
    // The code has to be exactly three digits, at least 100, after a single space: "2000" must not
    // be taken for 200 with a stray 0, nor "099" for 99. The last three rows mark the other side
    // of the border, where a missing or empty reason, version 1.0 and the unusual code 599 are all
    // still read.
    const std::vector<Canned> cases = {
        {"version that is not a number", with_body("HTTP/x 303 See Other"), offline},
        {"version that is not a number, success code", with_body("HTTP/x 200 OK"), offline},
        {"version without a minor number", with_body("HTTP/2 200"), offline},
        {"name in lower case", with_body("http/1.1 200 OK"), offline},
        {"four-digit code after a stray CR", "HTTP/2 1000\rK\r\n\r\n[ttn!g", offline},
        {"four-digit code", with_body("HTTP/1.1 2000 OK"), offline},
        {"two-digit code", with_body("HTTP/1.1 20 OK"), offline},
        {"code below 100", with_body("HTTP/1.1 099 Low"), offline},
        {"letters glued to the code", with_body("HTTP/1.1 200abc"), offline},
        {"two spaces before the code", with_body("HTTP/1.1  200 OK"), offline},
        {"CR inside the reason", with_body("HTTP/1.1 200 O\rK"), offline},
        {"unreadable redirect", "HTTP/x 302 Found\r\nLocation: /api/nivro/routes\r\n\r\n", offline},
        {"unreadable head after an interim one",
         "HTTP/1.1 100 Continue\r\n\r\n" + with_body("HTTP/x 200 OK"), offline},
        // What may be read stays as it was.
        {"no reason", with_body("HTTP/1.1 200"), json::array({1})},
        {"empty reason", with_body("HTTP/1.1 200 "), json::array({1})},
        {"HTTP/1.0, odd code", with_body("HTTP/1.0 599 Whatever it says"),
         json{{"ok", false}, {"status", 599}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HttpsServer server(pki, [&](Exchange& ex) { ex.send(c.raw_answer); });
        EXPECT_EQ(request_service(endpoint(server), "GET", "/routes"), c.expected);
        // The Location in the redirect row points back to this same server, so following it would
        // show up as a second request.
        EXPECT_LE(server.requests().size(), 1u) << "an unreadable redirect was followed";
    }
}

TEST_F(ServiceRequestTest, RedirectThatLeavesHttpsIsUnreachable) {
    // The plain server answers with a valid success, so a client that followed the redirect would
    // return {"downgraded": true} and fail the comparison as well as the connection count.
    test::PlainHttpServer plain(answer(200, R"({"downgraded":true})"));
    // All five codes are tried with both methods, ten combinations, because HTTP clients treat
    // them differently: 307 and 308 keep the method, while 301, 302 and 303 may turn a POST into a
    // GET.
    for (int status : {301, 302, 303, 307, 308}) {
        for (const char* method : {"GET", "POST"}) {
            SCOPED_TRACE(std::to_string(status) + " " + method);
            HttpsServer server(pki, [&](Exchange& ex) {
                ex.reply(status, "", "Location: " + plain.url("/api/nivro/connect") + "\r\n");
            });
            EXPECT_EQ(request_service(endpoint(server), method, "/connect", json{{"route", "SE"}}),
                      json({{"ok", false}, {"offline", true}}));
            // Exactly one request shows that the first hop did get through over TLS, so the
            // offline result comes from the refused redirect and not from a failed connection.
            EXPECT_EQ(server.requests().size(), 1u);
        }
    }
    // Checked once after the loop, so the zero covers all ten combinations.
    EXPECT_EQ(plain.connections(), 0) << "the plain server was reached";

    // Staying on TLS, even to another port, is still followed.
    HttpsServer target(pki, [](Exchange& ex) { ex.reply(200, R"({"arrived":true})"); });
    // The handler refers to target, which is declared first and so outlives this server. Both have
    // certificates from the trusted CA, so the second handshake succeeds as well.
    HttpsServer hop(pki, [&](Exchange& ex) {
        ex.reply(302, "", "Location: " + target.url("/api/nivro/routes") + "\r\n");
    });
    EXPECT_EQ(request_service(endpoint(hop), "GET", "/routes"), json({{"arrived", true}}));
}

TEST_F(ServiceRequestTest, FollowsTenRedirectsButNotEleven) {
    for (int hops : {10, 11}) {
        SCOPED_TRACE(hops);
        HttpsServer server(pki, [&](Exchange& ex) {
            // The hop number is the last path segment: "/api/nivro/hop/3" gives 3, and the answer
            // then points to hop 4.
            int n = std::stoi(ex.request().target.substr(ex.request().target.rfind('/') + 1));
            if (n < hops) {
                ex.reply(302, "", "Location: /api/nivro/hop/" + std::to_string(n + 1) + "\r\n");
            } else {
                ex.reply(200, R"({"arrived":true})");
            }
        });
        // Eleven TLS handshakes fit the head time-out only on a quiet machine; under the
        // sanitizers and load they take longer. The real limit is 15 s.
        json out = request_service(endpoint(server, 15s), "GET", "/hop/0");
        // With hops at 10, requests 0 to 9 are redirected and the eleventh request, number 10,
        // gets the 200. With hops at 11, request 10 is answered by an eleventh redirect, which
        // goes over the limit and ends as offline.
        if (hops == 10) {
            EXPECT_EQ(out, json({{"arrived", true}}));
        } else {
            EXPECT_EQ(out, json({{"ok", false}, {"offline", true}}));
        }
    }
}

TEST_F(ServiceRequestTest, StalledHeadIsUnreachableAndStalledBodyIsEmptySuccess) {
    // The pause is far longer than the client's 400 ms limit, so the client has to give up by
    // itself.
    HttpsServer stalled_head(pki, [](Exchange& ex) { ex.pause(10s); });
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(request_service(endpoint(stalled_head, 400ms), "GET", "/routes"),
              json({{"ok", false}, {"offline", true}}));
    // The bound is loose to tolerate a slow machine, yet half of the server's pause, so it still
    // proves that the client did not wait for the server.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);

    // The head arrives at once; a body that never ends is an empty success.
    HttpsServer stalled_body(pki, [](Exchange& ex) {
        // Three of ten promised bytes are sent. The status is already known to be 200 by then, so
        // the time-out in the body does not turn the result into offline.
        ex.send("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n[1,");
        ex.pause(10s);
    });
    EXPECT_EQ(request_service(endpoint(stalled_body, 1s), "GET", "/routes"), json({{"ok", true}}));

    // Head and body each get the whole limit: a late head followed by a late body still
    // passes through, although together they took longer than one limit.
    HttpsServer late_both(pki, [](Exchange& ex) {
        // Two waits of 1.2 s make 2.4 s, over the 2 s limit in sum but each within it. A single
        // deadline for the whole request would lose the body and give {"ok": true} instead of
        // [1,2].
        ex.pause(1200ms);
        ex.send("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n[1,");
        ex.pause(1200ms);
        ex.send("2]");
    });
    EXPECT_EQ(request_service(endpoint(late_both, 2s), "GET", "/routes"), json::array({1, 2}));
}

// Each case fails before an HTTP answer exists, at another stage: forming the address, resolving
// the name, connecting, or the TLS handshake. The caller gets the same offline value for all of
// them.
TEST_F(ServiceRequestTest, TransportFailuresAreUnreachable) {
    const json offline = {{"ok", false}, {"offline", true}};
    test::TempDir other;
    // A second CA in its own folder. Its server works normally, but the client is given only
    // pki.ca_pem and so has no reason to accept the certificate.
    test::TestPki foreign = test::make_test_pki(other.path());
    HttpsServer untrusted(foreign, [](Exchange& ex) { ex.reply(200, "[]"); });
    test::SilentListener silent;

    struct Case {
        const char* name;
        ServiceEndpoint endpoint;
    };
    // The silent port needs its time-out to end, hence just 500 ms there. The top-level name
    // "invalid" is reserved and does not resolve in public DNS.
    const std::vector<Case> cases = {
        {"untrusted certificate", {untrusted.url("/api/nivro"), pki.ca_pem, 3s}},
        {"refused port", {"https://127.0.0.1:" + std::to_string(test::unused_port()) + "/api/nivro",
                          pki.ca_pem, 3s}},
        {"unresolvable host", {"https://nivro-no-such-host.invalid/api/nivro", pki.ca_pem, 3s}},
        {"port that never speaks TLS",
         {"https://127.0.0.1:" + std::to_string(silent.port()) + "/api/nivro", pki.ca_pem, 500ms}},
        {"address that cannot be formed", {"not a url", pki.ca_pem, 3s}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(request_service(c.endpoint, "GET", "/routes"), offline);
    }
    // The handshake failed before a request was written, so nothing about the request reached the
    // server with the foreign certificate.
    EXPECT_EQ(untrusted.requests().size(), 0u);
}

TEST_F(ServiceRequestTest, SendsTheRequestAsTheServiceExpects) {
    HttpsServer server(pki, [](Exchange& ex) { ex.reply(200, "{}"); });
    // request_service returns only when it is done, so the three calls are recorded in this order
    // and can be checked by index below.
    request_service(endpoint(server), "POST", "/connect", json{{"route", "Стокгольм"}});
    request_service(endpoint(server), "GET", "/config?route=SE&procs=League of Legends.exe,a\"b");
    request_service(endpoint(server), "PUT", "/connect");

    auto seen = server.requests();
    // An ASSERT, because the indexing below would read past the end of a shorter vector.
    ASSERT_EQ(seen.size(), 3u);
    const auto& post = seen[0];
    EXPECT_EQ(post.method, "POST");
    EXPECT_EQ(post.target, "/api/nivro/connect");
    EXPECT_EQ(post.version, "HTTP/1.1");
    EXPECT_EQ(post.headers.at("user-agent"), "NIVRO/0.1");
    EXPECT_EQ(post.headers.at("accept"), "*/*");
    EXPECT_EQ(post.headers.at("content-type"), "application/json");
    EXPECT_EQ(post.body, R"({"route":"Стокгольм"})");
    EXPECT_EQ(post.headers.count("cookie"), 0u);
    // Without Accept-Encoding the server is not invited to compress the body.
    EXPECT_EQ(post.headers.count("accept-encoding"), 0u);
    EXPECT_EQ(post.headers.count("expect"), 0u);

    const auto& get = seen[1];
    EXPECT_EQ(get.method, "GET");
    // Characters not allowed in a URL are percent-encoded, the space as %20 and the quote as %22,
    // while the separators ?, =, & and the comma stay as they are.
    EXPECT_EQ(get.target, "/api/nivro/config?route=SE&procs=League%20of%20Legends.exe,a%22b");
    EXPECT_EQ(get.headers.count("content-type"), 0u);
    EXPECT_TRUE(get.body.empty());

    // Any method but GET is a POST; without a body there is no Content-Type either.
    const auto& other = seen[2];
    EXPECT_EQ(other.method, "POST");
    EXPECT_EQ(other.headers.count("content-type"), 0u);
    EXPECT_TRUE(other.body.empty());

    // Every request opens its own connection.
    EXPECT_EQ(server.connections(), 3);
    EXPECT_NE(seen[0].connection, seen[1].connection);
}

TEST_F(ServiceRequestTest, GetIgnoresTheBody) {
    HttpsServer server(pki, [](Exchange& ex) { ex.reply(200, "{}"); });
    // The same body is sent with a POST in the test above; here the method alone decides that both
    // the body and its Content-Type are left out.
    request_service(endpoint(server), "GET", "/routes", json{{"route", "SE"}});
    auto seen = server.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_TRUE(seen[0].body.empty());
    EXPECT_EQ(seen[0].headers.count("content-type"), 0u);
}

TEST_F(ServiceRequestTest, CancelAbandonsTheRequestInFlight) {
    HttpsServer server(pki, [](Exchange& ex) { ex.pause(10s); });
    // Written by the canceller thread while the request reads it through the pointer, so it has to
    // be atomic and to outlive the request.
    std::atomic<bool> cancel{false};
    // The time-out is as long as the server's pause, so only the cancel flag can end the request
    // within the 5 s checked below.
    ServiceEndpoint ep = endpoint(server, 10s);
    ep.cancel = &cancel;
    std::thread canceller([&] {
        // Gives the request time to get under way, so the flag is raised during the wait for the
        // head.
        std::this_thread::sleep_for(300ms);
        cancel = true;
    });
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(request_service(ep, "GET", "/routes"), json({{"ok", false}, {"offline", true}}));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    // Needed before cancel goes out of scope; destroying a thread that was not joined would also
    // terminate the test program.
    canceller.join();
}

// The parsed trust store is kept between requests; it must follow its file and never let
// one request's success vouch for the next.
TEST_F(ServiceRequestTest, TrustFollowsTheCaFileAndEachRequestVerifiesAfresh) {
    const json offline = {{"ok", false}, {"offline", true}};
    const json served = json::array();
    test::TempDir other;
    test::TestPki foreign = test::make_test_pki(other.path());
    HttpsServer ours(pki, [](Exchange& ex) { ex.reply(200, "[]"); });
    HttpsServer theirs(foreign, [](Exchange& ex) { ex.reply(200, "[]"); });

    auto text_of = [](const std::filesystem::path& p) {
        std::ifstream in(p, std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    };
    const std::string our_ca = text_of(pki.ca_pem), their_ca = text_of(foreign.ca_pem);
    const auto trust = dir.path() / "trust.pem";
    // A new file put in place (new inode) and a file rewritten where it is (same inode).
    auto replace = [&](const std::string& pem) {
        // The temporary stream is closed at the end of this statement, so the text is complete on
        // disk before the rename.
        std::ofstream(dir.path() / "next.pem", std::ios::binary) << pem;
        std::filesystem::rename(dir.path() / "next.pem", trust);
    };
    auto rewrite = [&](const std::string& pem) {
        // Truncating keeps the same file, so the change can be noticed only by what belongs to it,
        // such as its size, times or content, not by its identity.
        std::ofstream(trust, std::ios::binary | std::ios::trunc) << pem;
    };
    auto ask = [&](const HttpsServer& server) {
        return request_service({server.url("/api/nivro"), trust, 3s}, "GET", "/routes");
    };

    struct Step {
        const char* name;
        std::function<void()> change;
        json from_ours, from_theirs;
    };
    // The order matters, since each step starts from the file and the kept store the previous one
    // left. Two PEM texts one after the other make a file with two CAs, so both servers are
    // accepted. An unusable or missing file must give offline rather than fall back to the store
    // parsed before.
    const std::vector<Step> steps = {
        {"our CA", [&] { replace(our_ca); }, served, offline},
        {"replaced by theirs", [&] { replace(their_ca); }, offline, served},
        {"rewritten in place with ours", [&] { rewrite(our_ca); }, served, offline},
        {"both", [&] { rewrite(our_ca + their_ca); }, served, served},
        {"no certificate in it", [&] { rewrite("not a certificate\n"); }, offline, offline},
        {"gone", [&] { std::filesystem::remove(trust); }, offline, offline},
        {"back again", [&] { replace(our_ca); }, served, offline},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.name);
        step.change();
        // Twice each, trusted server first: a success must not carry over.
        for (int i = 0; i < 2; ++i) {
            EXPECT_EQ(ask(ours), step.from_ours);
            EXPECT_EQ(ask(theirs), step.from_theirs);
        }
    }

    // Requests from several threads share the store at once.
    std::vector<std::thread> threads;
    std::atomic<int> right{0};
    // The last step left our CA in the file. Four threads of three rounds give 12 right answers,
    // and a round counts only when our server is accepted and the other refused.
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 3; ++i) {
                if (ask(ours) == served && ask(theirs) == offline) ++right;
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(right.load(), 12);
}

}  // namespace
}  // namespace nivro
