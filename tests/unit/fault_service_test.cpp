// The request operation against a service that misbehaves: connections dropped
// mid-answer, endless bodies, broken text, absurd nesting, answers dripped byte by byte.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>

#include "core/service_request.h"
#include "platform/http.h"
#include "support/https_server.h"

namespace nivro {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using test::Exchange;
using test::HttpsServer;

// Runs request_service against a local TLS server whose handler misbehaves in a chosen way, and
// compares the JSON that comes back. The outcome turns on how far the answer got: without a
// complete final head the service counts as offline, while a 200 head with a body that is cut, too
// large, too deep or not JSON gives a bare success. A usable body is returned as parsed. Where the
// result alone would not show how the client gave up, the tests also measure time, peak memory or
// the bytes the server managed to send.
const json offline = {{"ok", false}, {"offline", true}};
// The result does not say why a body was dropped, so a case that expects it has to make sure that
// only one thing is wrong with the answer.
const json empty_success = {{"ok", true}};

class FaultServiceTest : public ::testing::Test {
protected:
    test::TempDir dir;
    // Written into a folder inside dir, so dir has to be declared first.
    test::TestPki pki = test::make_test_pki(dir.path() / "pki");

    // Builds a new endpoint for each call. Tests that measure time pass their own time-out, chosen
    // well away from the bound they check.
    json get(const HttpsServer& server, std::chrono::milliseconds timeout = 5s) {
        ServiceEndpoint endpoint{server.url("/api/nivro"), pki.ca_pem, timeout};
        return request_service(endpoint, "GET", "/routes");
    }
};

// The bridge writes every result as JSON text: that must work for whatever came back.
void expect_writable(const json& value) { EXPECT_NO_THROW((void)value.dump()); }

TEST_F(FaultServiceTest, ConnectionDroppedMidAnswer) {
    struct Case {
        const char* name;
        std::string sent;  // bytes written before the connection goes
        json expected;
    };
    // The blank line after the head is the border: Content-Length: 2 without it is offline, with
    // it and no body an empty success. The body [1,2] is valid JSON, but 5 of 9 announced bytes
    // make it incomplete, so it must not be returned. A 503 keeps its status even when its body is
    // cut.
    const std::vector<Case> cases = {
        {"nothing at all", "", offline},
        {"mid status line", "HTTP/1.1 20", offline},
        {"after the status line", "HTTP/1.1 200 OK\r\n", offline},
        {"mid header", "HTTP/1.1 200 OK\r\nContent-Len", offline},
        {"before the blank line", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n", offline},
        {"interim answer only", "HTTP/1.1 100 Continue\r\n\r\n", offline},
        {"redirect head only", "HTTP/1.1 302 Found\r\nLocation: /api/nivro/x\r\n", offline},
        {"mid body with a length", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n[1,2,3",
         empty_success},
        {"length announced, nothing sent", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n",
         empty_success},
        {"body shorter than announced but valid JSON",
         "HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\n[1,2]", empty_success},
        {"mid chunk", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\n[1,", empty_success},
        {"chunks without the last one",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\n[1,2]\r\n", empty_success},
        {"failure status, body cut", "HTTP/1.1 503 X\r\nContent-Length: 50\r\n\r\n{\"e", json{{"ok", false}, {"status", 503}}},
    };
    // Each case ends in two ways: the handler returns and the connection closes in order, or it is
    // reset, which the client sees as an error. Both must give the same result.
    for (bool reset : {false, true}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (reset ? ", reset" : ", TLS close"));
            HttpsServer server(pki, [&](Exchange& ex) {
                ex.send(c.sent);
                if (reset) {
                    ex.pause(50ms);  // let the bytes leave before the reset discards them
                    ex.reset();
                }
            });
            // A dropped connection is noticed at once, not when the time-out runs out
            // (a cut redirect head is still followed: up to 11 connections).
            auto start = std::chrono::steady_clock::now();
            // The time-out is twice the bound checked below, so a client that sat it out would
            // fail the test.
            json out = get(server, 20s);
            EXPECT_EQ(out, c.expected);
            EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
        }
    }
}

// Peak resident memory since the last reset, in MiB.
long peak_rss_mib() {
    // The value follows the six characters of "VmHWM:" and is in kB; stol skips the blanks before
    // it and stops at the unit, so 204800 kB gives 200. Without such a line the result is -1.
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6)) / 1024;
    }
    return -1;
}

// Writing 5 sets the peak back to the memory in use now. The temporary stream is closed at the end
// of the statement, so the reset has happened when the function returns.
void reset_peak_rss() { std::ofstream("/proc/self/clear_refs") << "5"; }

// The test for __has_feature is nested, because a compiler that lacks it could not parse the call
// in the same condition.
bool under_address_sanitizer() {
#if defined(__SANITIZE_ADDRESS__)
    return true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
    return true;
#else
    return false;
#endif
#else
    return false;
#endif
}

TEST_F(FaultServiceTest, GigabyteBodyIsRefusedWithBoundedMemory) {
    constexpr std::size_t gigabyte = std::size_t{1} << 30;
    // A JSON array of zeros, so every prefix looks like the start of a real answer.
    const std::string chunk = [] {
        // The text is 16 bytes long and is added 65536 times, which makes exactly 1 MiB.
        std::string s;
        while (s.size() < (1u << 20)) s += "0,0,0,0,0,0,0,0,";
        return s;
    }();
    // ASan keeps freed blocks in quarantine and adds its shadow; the plain build
    // should hold little more than the body limit.
    const long allowed_mib = under_address_sanitizer() ? 400 : 150;

    for (bool chunked : {false, true}) {
        SCOPED_TRACE(chunked ? "chunked, no length" : "1 GiB announced");
        // Counts the payload handed to the connection, without the opening bracket or the chunk
        // framing. It shows how early the client hung up, since a failed send ends the handler.
        std::size_t streamed = 0;
        HttpsServer server(pki, [&](Exchange& ex) {
            std::string head = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n";
            head += chunked ? "Transfer-Encoding: chunked\r\n\r\n"
                            : "Content-Length: " + std::to_string(gigabyte) + "\r\n\r\n";
            if (!ex.send(head)) return;
            while (streamed < gigabyte) {
                std::string piece = streamed == 0 ? "[" + chunk : chunk;
                if (chunked) {
                    char size_line[32];
                    // The chunk size is in hexadecimal and counts the piece alone: 100001 for the
                    // first, which has the bracket, then 100000.
                    std::snprintf(size_line, sizeof size_line, "%zx\r\n", piece.size());
                    piece = size_line + piece + "\r\n";
                }
                if (!ex.send(piece)) return;
                streamed += chunk.size();
            }
        });
        const long before = peak_rss_mib();
        reset_peak_rss();
        json out = get(server, 15s);
        const long peak = peak_rss_mib();
        EXPECT_EQ(out, empty_success);
        EXPECT_LT(peak - before, allowed_mib) << "peak " << peak << " MiB, before " << before;
        RecordProperty(chunked ? "chunked_peak_growth_mib" : "announced_peak_growth_mib",
                       static_cast<int>(peak - before));
        // The client gives up at its limit; the service never got to send it all.
        EXPECT_LT(streamed, gigabyte / 4);
    }
}

TEST_F(FaultServiceTest, EndlessHeadIsUnreachable) {
    // Each line is a well-formed header of 1012 bytes and the closing blank line is never sent, so
    // only a limit on the head can end this before the time-out. The head never completes, hence
    // offline and not an empty success.
    const std::string line = "X-Filler: " + std::string(1000, 'a') + "\r\n";
    std::size_t streamed = 0;
    HttpsServer server(pki, [&](Exchange& ex) {
        if (!ex.send("HTTP/1.1 200 OK\r\n")) return;
        while (streamed < (std::size_t{1} << 30) && ex.send(line)) streamed += line.size();
    });
    const long before = peak_rss_mib();
    reset_peak_rss();
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(get(server, 20s), offline);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);  // refused, not timed out
    EXPECT_LT(peak_rss_mib() - before, under_address_sanitizer() ? 200 : 50);
    EXPECT_LT(streamed, std::size_t{64} << 20);
}

TEST_F(FaultServiceTest, BodyLimitIsExact) {
    // Taken from a default request, so the test follows the limit when it changes. The two quotes
    // count towards the size: a body of exactly the limit comes back as a string two bytes
    // shorter, and one byte more loses the whole body.
    const std::size_t limit = platform::HttpRequest{}.max_body_bytes;
    // One JSON string filling the body to the byte.
    auto body_of = [](std::size_t size) { return "\"" + std::string(size - 2, 'a') + "\""; };
    for (std::size_t size : {limit, limit + 1}) {
        SCOPED_TRACE(size);
        const std::string body = body_of(size);
        HttpsServer server(pki, [&](Exchange& ex) { ex.reply(200, body); });
        json out = get(server, 15s);
        if (size <= limit) {
            EXPECT_TRUE(out.is_string() && out.get_ref<const std::string&>().size() == size - 2);
        } else {
            EXPECT_EQ(out, empty_success);
        }
    }
}

TEST_F(FaultServiceTest, BrokenTextIsNotJson) {
    struct Case {
        const char* name;
        std::string body;
        json expected;
    };
    // Invalid UTF-8 and lone surrogates spoil the whole body, while a leading byte order mark is
    // skipped. An escaped NUL is legal and kept, but a raw one must not pass for the end of the
    // text. Bodies with a raw NUL give their length, since a plain literal would be cut there.
    const std::vector<Case> cases = {
        {"invalid byte in a string", "{\"error\":\"\xff\xfe\"}", empty_success},
        {"overlong encoding", "[\"\xc0\xaf\"]", empty_success},
        {"encoded surrogate", "[\"\xed\xa0\x80\"]", empty_success},
        {"truncated sequence", "[\"\xe2\x82\"]", empty_success},
        {"lone high surrogate escape", R"(["\ud800"])", empty_success},
        {"lone low surrogate escape", R"(["\udc00x"])", empty_success},
        {"byte order mark", "\xef\xbb\xbf[1]", json::array({1})},
        {"invalid byte outside strings", "[1]\xff", empty_success},
        {"NUL escape", R"(["a\u0000b"])", json::array({std::string("a\0b", 3)})},
        {"raw NUL", std::string("[1,\0 2]", 7), empty_success},
        {"value, NUL, then anything", std::string("{\"outbounds\":[]}\0<html>", 23), empty_success},
        {"number, NUL, then anything", std::string("9999\0[[", 7), empty_success},
        {"paired surrogates", R"(["\ud83d\ude00"])", json::array({"\xf0\x9f\x98\x80"})},
        {"Cyrillic", "[\"Стокгольм\"]", json::array({"Стокгольм"})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HttpsServer server(pki, [&](Exchange& ex) { ex.reply(200, c.body); });
        json out = get(server);
        EXPECT_EQ(out, c.expected);
        // dump throws on invalid UTF-8, so this also shows that no broken byte got into the
        // result.
        expect_writable(out);
    }
}

// With depth 3, '[' gives [[[]]]; with depth 2, '{' gives {"a":{"a":1}}. An object needs a value
// at its centre, so 1 is put there when no core is given.
std::string nested(char open, char close, int depth, const std::string& core = "") {
    std::string prefix = open == '{' ? "{\"a\":" : std::string(1, open);
    std::string text;
    text.reserve(depth * (prefix.size() + 1) + core.size());
    for (int i = 0; i < depth; ++i) text += prefix;
    text += core.empty() && open == '{' ? "1" : core;
    text.append(static_cast<std::size_t>(depth), close);
    return text;
}

TEST_F(FaultServiceTest, DeepNestingIsRefusedBeforeItCanOverflowTheStack) {
    struct Case {
        std::string name;
        std::string body;
        bool passed_through;
    };
    // The last case has an escaped quote between its two runs of brackets. A depth count that took
    // it for the end of the string would count the 5000 braces after it.
    const std::vector<Case> cases = {
        {"arrays at the limit", nested('[', ']', max_json_depth), true},
        {"objects at the limit", nested('{', '}', max_json_depth), true},
        {"arrays one past the limit", nested('[', ']', max_json_depth + 1), false},
        {"objects one past the limit", nested('{', '}', max_json_depth + 1), false},
        {"a million arrays", nested('[', ']', 1'000'000), false},
        {"a million unclosed arrays", std::string(1'000'000, '['), false},
        {"brackets inside a string do not count",
         "[\"" + std::string(5000, '[') + "\\\"" + std::string(5000, '{') + "\"]", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HttpsServer server(pki, [&](Exchange& ex) { ex.reply(200, c.body); });
        json out = get(server);
        if (c.passed_through) {
            // Comparing, writing and copying walk the value level by level, so the depth limit has
            // to leave enough stack for these as well as for the parse.
            EXPECT_EQ(out, json::parse(c.body));
            EXPECT_EQ(out.dump(), json::parse(c.body).dump());
            json copy = out;  // a copy recurses too
            EXPECT_EQ(copy, out);
        } else {
            EXPECT_EQ(out, empty_success);
        }
    }
}

TEST_F(FaultServiceTest, ByteByByteDripIsBoundedByTheTwoTimeouts) {
    // The city name takes two bytes a letter, so sending single bytes also splits characters
    // between reads.
    const std::string body = R"([{"id":"SE","name":"Sweden","city":"Стокгольм","ping":24}])";
    const std::string answer = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                               std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
    const std::size_t head_size = answer.size() - body.size();

    struct Case {
        const char* name;
        std::chrono::milliseconds head_gap;  // pause before each byte of the head
        std::chrono::milliseconds body_gap;  // and of the body
        json expected;
    };
    // Time-out 1.5 s for each wait; the head is about 100 bytes, the body about 70.
    const std::vector<Case> cases = {
        {"quick drip arrives whole", 5ms, 5ms, json::parse(body)},
        {"head slower than its time-out", 40ms, 0ms, offline},
        {"body slower than its time-out", 0ms, 40ms, empty_success},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HttpsServer server(pki, [&](Exchange& ex) {
            for (std::size_t i = 0; i < answer.size(); ++i) {
                // At 40 ms a byte, the head of 90 bytes takes 3.6 s and the body of 67 bytes about
                // 2.7 s, both beyond 1.5 s, though no single gap comes near it. A timer restarted
                // at each byte would never fire. At 5 ms the whole answer needs about 0.8 s.
                ex.pause(i < head_size ? c.head_gap : c.body_gap);
                if (!ex.send(answer.substr(i, 1))) return;
            }
        });
        auto start = std::chrono::steady_clock::now();
        json out = get(server, 1500ms);
        auto took = std::chrono::steady_clock::now() - start;
        EXPECT_EQ(out, c.expected);
        // Each wait has its own limit, not one per byte: at most the two limits.
        EXPECT_LT(took, 3s + 1500ms);
    }
}

}  // namespace
}  // namespace nivro
