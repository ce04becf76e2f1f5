// The tunnel service's pipe protocol: what each client line becomes, the lines the
// service writes, and the byte stream cut into lines.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tunnel_service/line_protocol.h"

namespace nivro::tunnel_service {
namespace {

using nlohmann::json;
using Kind = TunnelRequest::Kind;

// `depth` arrays inside a start's configuration, the line itself and "config" counting too.
std::string start_nested(std::size_t depth) {
    return R"({"request":"start","killswitch":false,"config":{"x":)" + std::string(depth - 2, '[') +
           std::string(depth - 2, ']') + "}}";
}

TEST(TunnelLineProtocol, RequestsAndTheAnswersToLinesThatAreNone) {
    struct Case {
        const char* name;
        std::string line;
        std::optional<Kind> kind;  // a request, or else
        std::string error;         // the answer's error
        bool close;
    };
    const std::vector<Case> cases = {
        {"stop", R"({"request":"stop"})", Kind::stop, "", false},
        {"status", R"({"request":"status"})", Kind::status, "", false},
        {"status with members of a later version", R"({"request":"status","since":3})",
         Kind::status, "", false},
        {"kill-switch on", R"({"request":"killswitch","on":true})", Kind::killswitch, "", false},
        {"start without a route", R"({"request":"start","config":{},"killswitch":false})",
         Kind::start, "", false},
        {"figures: answers", R"({"request":"figures","figure":"answers"})", Kind::figures, "",
         false},
        {"figures: delay", R"({"request":"figures","figure":"delay"})", Kind::figures, "", false},
        {"figures: traffic", R"({"request":"figures","figure":"traffic"})", Kind::figures, "",
         false},
        {"figures without figure", R"({"request":"figures"})", std::nullopt, "bad_member: figure",
         true},
        {"a figure of no name", R"({"request":"figures","figure":"connections"})", std::nullopt,
         "bad_member: figure", true},
        {"figure not a string", R"({"request":"figures","figure":["delay"]})", std::nullopt,
         "bad_member: figure", true},
        {"delay_url not a string",
         R"({"request":"start","config":{},"killswitch":true,"delay_url":7})", std::nullopt,
         "bad_member: delay_url", true},
        {"empty line", "", std::nullopt, "bad_request", true},
        {"a NUL byte after the object", std::string(R"({"request":"stop"})") + '\0' + "[[[",
         std::nullopt, "bad_request", true},
        {"a NUL byte alone after it", std::string(R"({"request":"stop"})") + '\0', std::nullopt,
         "bad_request", true},
        {"not JSON", "stop", std::nullopt, "bad_request", true},
        {"cut JSON", R"({"request":"stop")", std::nullopt, "bad_request", true},
        {"two objects", R"({"request":"stop"}{"request":"stop"})", std::nullopt, "bad_request",
         true},
        {"array", R"([{"request":"stop"}])", std::nullopt, "bad_request", true},
        {"string", R"("stop")", std::nullopt, "bad_request", true},
        {"no request", R"({"config":{}})", std::nullopt, "bad_request", true},
        {"request not a string", R"({"request":["stop"]})", std::nullopt, "bad_request", true},
        {"invalid UTF-8", "{\"request\":\"stop\",\"x\":\"\xC3\x28\"}", std::nullopt, "bad_request",
         true},
        {"lone surrogate", R"({"request":"stop","x":"\ud800"})", std::nullopt, "bad_request", true},
        {"unknown request", R"({"request":"reboot"})", std::nullopt, "unknown_request", true},
        {"names are case-sensitive", R"({"request":"Stop"})", std::nullopt, "unknown_request",
         true},
        {"start without config", R"({"request":"start","killswitch":true})", std::nullopt,
         "bad_member: config", true},
        {"config not an object", R"({"request":"start","config":"{}","killswitch":true})",
         std::nullopt, "bad_member: config", true},
        {"config null", R"({"request":"start","config":null,"killswitch":true})", std::nullopt,
         "bad_member: config", true},
        {"start without kill-switch", R"({"request":"start","config":{}})", std::nullopt,
         "bad_member: killswitch", true},
        {"kill-switch not a bool", R"({"request":"start","config":{},"killswitch":1})",
         std::nullopt, "bad_member: killswitch", true},
        {"route not a string",
         R"({"request":"start","config":{},"killswitch":true,"route":["SE"]})", std::nullopt,
         "bad_member: route", true},
        {"kill-switch request without on", R"({"request":"killswitch"})", std::nullopt,
         "bad_member: on", true},
        {"on not a bool", R"({"request":"killswitch","on":"true"})", std::nullopt, "bad_member: on",
         true},
        {"refused configuration", R"({"request":"start","config":{"log":{"output":"C:\\x"}},
          "killswitch":true})",
         std::nullopt, "config_refused: log.output", false},
        {"refused before its kill-switch is looked at",
         R"({"request":"start","config":{"experimental":{}},"killswitch":true})", std::nullopt,
         "config_refused: experimental", false},
        {"over-long", std::string(max_line_bytes + 1, ' '), std::nullopt, "line_too_long", true},
        // Parsed, then judged by the configuration policy, which knows no "x".
        {"as deep as allowed", start_nested(max_nesting), std::nullopt, "config_refused: x", false},
        {"deeper", start_nested(max_nesting + 1), std::nullopt, "bad_request", true},
        {"a line of brackets", std::string(max_line_bytes, '['), std::nullopt, "bad_request", true},
        {"brackets in strings are text",
         R"({"request":"status","x":")" + std::string(1000, '[') + "\"}", Kind::status, "", false},
        {"escaped quote keeps the string open",
         R"({"request":"status","x":"\"[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[["})",
         Kind::status, "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ParsedLine parsed = parse_request_line(c.line);
        EXPECT_EQ(parsed.close, c.close);
        if (c.kind) {
            ASSERT_TRUE(parsed.request.has_value()) << parsed.answer.dump();
            EXPECT_EQ(parsed.request->kind, *c.kind);
            EXPECT_TRUE(parsed.answer.is_null());
        } else {
            EXPECT_FALSE(parsed.request.has_value());
            EXPECT_EQ(parsed.answer, json({{"version", 1}, {"ok", false}, {"error", c.error}}));
        }
    }
}

TEST(TunnelLineProtocol, StartAndKillSwitchCarryTheirMembers) {
    const json config = {{"inbounds", json::array({{{"type", "tun"}}})},
                         {"outbounds", json::array({{{"type", "direct"}, {"tag", "direct"}}})}};
    ParsedLine parsed = parse_request_line(
        json({{"request", "start"}, {"config", config}, {"killswitch", true}, {"route", "DE"}})
            .dump());
    ASSERT_TRUE(parsed.request.has_value());
    EXPECT_EQ(parsed.request->config, config);
    EXPECT_TRUE(parsed.request->killswitch);
    EXPECT_EQ(parsed.request->route, "DE");
    EXPECT_EQ(parsed.request->delay_url, "");

    parsed = parse_request_line(json({{"request", "start"},
                                      {"config", config},
                                      {"killswitch", false},
                                      {"delay_url", "https://api.nivro.test/api/nivro/routes"}})
                                    .dump());
    ASSERT_TRUE(parsed.request.has_value());
    EXPECT_EQ(parsed.request->delay_url, "https://api.nivro.test/api/nivro/routes");

    for (const auto& [name, figure] : {std::pair{"answers", TunnelRequest::Figure::answers},
                                       std::pair{"delay", TunnelRequest::Figure::delay},
                                       std::pair{"traffic", TunnelRequest::Figure::traffic}}) {
        parsed = parse_request_line(json({{"request", "figures"}, {"figure", name}}).dump());
        ASSERT_TRUE(parsed.request.has_value()) << name;
        EXPECT_EQ(parsed.request->figure, figure) << name;
    }

    parsed = parse_request_line(R"({"request":"killswitch","on":false})");
    ASSERT_TRUE(parsed.request.has_value());
    EXPECT_FALSE(parsed.request->killswitch);
    parsed = parse_request_line(R"({"request":"killswitch","on":true})");
    ASSERT_TRUE(parsed.request.has_value());
    EXPECT_TRUE(parsed.request->killswitch);

    // Exactly max_line_bytes is still a line.
    std::string padded = R"({"request":"status"})";
    padded.resize(max_line_bytes, ' ');
    EXPECT_TRUE(parse_request_line(padded).request.has_value());
}

// The service's engine fetches that URL as SYSTEM (through the tunnel's proxy outbound):
// only a plain https address is taken, and a start that names another starts nothing.
TEST(TunnelLineProtocol, TheDelayTestsTargetIsAPlainHttpsAddress) {
    struct Case {
        std::string url;
        bool accepted;
    };
    const std::vector<Case> cases = {
        {"https://api.nivro.test/api/nivro/routes", true},
        {"https://127.0.0.1:8443/api/nivro/routes", true},
        {"https://api.nivro.test", true},
        {"https://api.nivro.test/", true},
        {"https://a-b.c0.test:65535/x%2Fy/~z_.-!$&()*+,;=:", true},
        {"https://" + std::string(63, 'a') + ".test/", true},
        {"http://api.nivro.test/routes", false},
        {"HTTPS://api.nivro.test/routes", false},
        {"file:///C:/Windows/win.ini", false},
        {"https:///routes", false},
        {"https://user:pass@api.nivro.test/routes", false},
        {"https://api.nivro.test@evil.test/", false},
        {"https://api.nivro.test/a@b", false},
        {"https://[::1]/routes", false},
        {"https://api.nivro.test./routes", false},
        {"https://-api.nivro.test/", false},
        {"https://api..test/", false},
        {"https://" + std::string(64, 'a') + ".test/", false},
        {"https://api.nivro.test:/routes", false},
        {"https://api.nivro.test:0/routes", false},
        {"https://api.nivro.test:65536/routes", false},
        {"https://api.nivro.test:08443/routes", false},
        {"https://api.nivro.test:1x/routes", false},
        {"https://api.nivro.test/routes?x=1", false},
        {"https://api.nivro.test/routes#x", false},
        {"https://api.nivro.test\\\\evil.test/", false},
        {"https://api.nivro.test/a b", false},
        {"https://api.nivro.test/%zz", false},
        {"https://api.nivro.test/%4", false},
        {"https://api.nivr\\u00f6.test/", false},
        {"https://api.nivro.test/\\u00e4", false},
        {"https://api.nivro.test/\\n", false},
        {"https://api.nivro.test/" + std::string(2048, 'x'), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        // Written into the line as JSON text, so "\\u00f6" arrives as the letter itself.
        const std::string line =
            R"({"request":"start","config":{},"killswitch":false,"delay_url":")" + c.url + "\"}";
        ParsedLine parsed = parse_request_line(line);
        if (c.accepted) {
            ASSERT_TRUE(parsed.request.has_value()) << parsed.answer.dump();
            EXPECT_EQ(parsed.request->kind, Kind::start);
        } else {
            EXPECT_FALSE(parsed.request.has_value());
            EXPECT_EQ(parsed.answer,
                      json({{"version", 1}, {"ok", false}, {"error", "bad_member: delay_url"}}));
            EXPECT_TRUE(parsed.close);
        }
    }
}

TEST(TunnelLineProtocol, ServiceLinesAsTheClientReadsThem) {
    EXPECT_EQ(error_line("tunnel_in_use"),
              "{\"error\":\"tunnel_in_use\",\"ok\":false,\"version\":1}\n");
    EXPECT_EQ(ok_line(), "{\"ok\":true,\"version\":1}\n");

    const std::string ok = ok_line({{"state", "on"}, {"ok", false}, {"version", 7}});
    ASSERT_EQ(ok.back(), '\n');
    auto read = parse_service_line(std::string_view(ok).substr(0, ok.size() - 1));
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(*read, json({{"version", 1}, {"ok", true}, {"state", "on"}}));

    const std::string event = event_line("tunnel_ended", {{"code", 3}});
    read = parse_service_line(std::string_view(event).substr(0, event.size() - 1));
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(*read, json({{"version", 1}, {"event", "tunnel_ended"}, {"data", {{"code", 3}}}}));

    // One line each, whatever the texts hold; invalid UTF-8 from a caller is replaced.
    const std::string odd = error_line("a\nb\"\xFF");
    EXPECT_EQ(odd.find('\n'), odd.size() - 1);
    EXPECT_TRUE(parse_service_line(odd.substr(0, odd.size() - 1)).has_value());

    for (const char* other :
         {R"({"version":2,"ok":true})", R"({"ok":true})", R"({"version":"1","ok":true})",
          R"([{"version":1}])", R"({"version":1)", "", "\"version\""}) {
        EXPECT_FALSE(parse_service_line(other).has_value()) << other;
    }
    EXPECT_FALSE(parse_service_line(R"({"version":1,"x":)" + std::string(100000, '[')).has_value());
}

std::vector<std::string> take_all(LineReader& reader) {
    std::vector<std::string> lines;
    while (auto line = reader.next_line()) lines.push_back(*line);
    return lines;
}

TEST(TunnelLineReader, LinesHoweverTheStreamIsCut) {
    using Lines = std::vector<std::string>;
    LineReader reader;
    reader.feed("{\"request\":\"stop\"}\nb\r\n\r\n\na\rb\nunfinished");
    EXPECT_EQ(take_all(reader), (Lines{"{\"request\":\"stop\"}", "b", "", "", "a\rb"}));
    reader.feed(" still");
    EXPECT_EQ(take_all(reader), Lines{});
    reader.feed("\r");
    EXPECT_EQ(take_all(reader), Lines{});
    reader.feed("\nlast\n");
    EXPECT_EQ(take_all(reader), (Lines{"unfinished still", "last"}));
    EXPECT_FALSE(reader.over_long());

    // A stream of lines of many lengths, fed in pieces of many sizes, lines taken after
    // every piece, comes out as it went in.
    Lines sent;
    std::string stream;
    for (std::size_t i = 0; i < 2000; ++i) {
        std::string line((i * 7919) % 300, static_cast<char>('a' + i % 26));
        sent.push_back(line);
        stream += line + (i % 3 == 0 ? "\r\n" : "\n");
    }
    LineReader pieces;
    Lines got;
    for (std::size_t at = 0, i = 0; at < stream.size(); ++i) {
        const std::size_t size = std::min<std::size_t>((i * 104729) % 700 + 1, stream.size() - at);
        pieces.feed(std::string_view(stream).substr(at, size));
        at += size;
        for (auto& line : take_all(pieces)) got.push_back(std::move(line));
    }
    EXPECT_EQ(got, sent);
    EXPECT_FALSE(pieces.over_long());
}

TEST(TunnelLineReader, AnOverLongLineEndsTheStream) {
    const std::string longest(max_line_bytes, 'x');

    LineReader complete;
    complete.feed("{}\n" + longest + "y\nnext\n");
    EXPECT_EQ(complete.next_line(), "{}");
    EXPECT_FALSE(complete.next_line().has_value());
    EXPECT_TRUE(complete.over_long());
    complete.feed("more\n");
    EXPECT_FALSE(complete.next_line().has_value());

    // An unfinished line is too long as soon as it passes the limit, without its "\n".
    LineReader unfinished;
    unfinished.feed(longest);
    EXPECT_FALSE(unfinished.next_line().has_value());
    EXPECT_FALSE(unfinished.over_long());
    unfinished.feed("x");
    EXPECT_TRUE(unfinished.over_long());
    EXPECT_FALSE(unfinished.next_line().has_value());

    // Also when it follows lines fed with it that are not yet taken.
    LineReader behind;
    behind.feed("a\nb\n" + longest + "x");
    EXPECT_EQ(behind.next_line(), "a");
    EXPECT_EQ(behind.next_line(), "b");
    EXPECT_FALSE(behind.next_line().has_value());
    EXPECT_TRUE(behind.over_long());

    // The longest line passes.
    LineReader exact;
    exact.feed(longest);
    exact.feed("\n");
    auto line = exact.next_line();
    ASSERT_TRUE(line.has_value());
    EXPECT_EQ(line->size(), max_line_bytes);
    EXPECT_FALSE(exact.over_long());
}

}  // namespace
}  // namespace nivro::tunnel_service
