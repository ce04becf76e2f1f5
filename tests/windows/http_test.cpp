// The request operation on WinHTTP against the loopback services: the four outcomes,
// the two time limits, redirects, transport failures, the request's form, proxies.
#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "core/service_request.h"
#include "platform/proxy_win32.h"
#include "platform/text_win32.h"
#include "support/wintest.h"

namespace nivro::wintest {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

const json offline = {{"ok", false}, {"offline", true}};

ServiceEndpoint endpoint(const std::string& base, std::chrono::milliseconds timeout = 5s) {
    return ServiceEndpoint{base, std::nullopt, timeout};
}

// No proxy variable of the machine's leaks into a case.
void clear_proxies(ScopedEnv& env) {
    for (const wchar_t* name : {L"ALL_PROXY", L"all_proxy", L"HTTP_PROXY", L"http_proxy", L"HTTPS_PROXY",
                                L"https_proxy", L"NO_PROXY", L"no_proxy"}) {
        env.set(name, std::nullopt);
    }
}

class Http : public ::testing::Test {
protected:
    void SetUp() override { clear_proxies(env); }
    ScopedEnv env;
};

TEST_F(Http, MapsEveryAnswerToOneOfFourOutcomes) {
    NIVRO_REQUIRE_HOST(host);
    const json routes = json::parse(
        R"([{"id":"SE","name":"Sweden","city":"Стокгольм","ping":24,"best":true,"extra":{"z":1,"a":2}},
            {"id":"DE","name":"Germany","city":"Франкфурт","ping":28},
            {"id":"NL","name":"Netherlands","city":"Амстердам","ping":31,"load":[3,2,1]},
            {"id":"FR","name":"France","city":"Париж","ping":35},
            {"id":"TR","name":"Turkey","city":"Стамбул","ping":42}])");
    const std::vector<std::pair<std::string, json>> cases = {
        {"routes", routes},
        {"object-ok-false", {{"ok", false}, {"error", "nope"}}},
        {"string", "text"},
        {"number", 42.5},
        {"true", true},
        {"null", nullptr},
        {"204", {{"ok", true}}},
        {"empty-200", {{"ok", true}}},
        {"non-json-200", {{"ok", true}}},
        {"cut-off", {{"ok", true}}},
        {"chunked", json::array({1, 2})},
        {"big", json(std::vector<int>(50000, 7))},
        {"304", {{"ok", false}, {"status", 304}}},
        {"404", {{"ok", false}, {"status", 404}}},
        {"500", {{"ok", false}, {"status", 500}}},
        {"503", {{"ok", false}, {"status", 503}}},
    };
    const std::string tag = test_tag();
    for (const auto& [name, expected] : cases) {
        SCOPED_TRACE(name);
        json out = request_service(endpoint(host.base(tag)), "GET", "/raw/" + name);
        EXPECT_EQ(out, expected);
        if (name == "routes") {
            EXPECT_EQ(out.dump(), routes.dump()) << "the array keeps its order";
        }
    }
}

TEST_F(Http, StatusLineTheClientCannotReadIsUnreachable) {
    NIVRO_REQUIRE_HOST(host);
    const std::string tag = test_tag();
    for (const char* name : {"version-x-303", "version-x-200", "version-2", "lower-name",
                             "code-1000-stray-cr", "code-letters", "code-099", "code-2000"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(request_service(endpoint(host.base(tag)), "GET", std::string("/raw/") + name),
                  offline);
    }
}

TEST_F(Http, FollowsTenRedirectsButNotEleven) {
    NIVRO_REQUIRE_HOST(host);
    const std::string tag = test_tag();
    EXPECT_EQ(request_service(endpoint(host.base(tag)), "GET", "/hop/10/0"), json({{"arrived", true}}));
    EXPECT_EQ(request_service(endpoint(host.base(tag)), "GET", "/hop/11/0"), offline);
}

TEST_F(Http, TheCallerBoundsTheHeadAndTheBody) {
    NIVRO_REQUIRE_HOST(host);
    const std::string tag = test_tag();
    struct Case {
        const char* path;
        json expected;
    };
    // A head that never comes, a body that stalls, a body that drips for ever: each
    // wait ends at its limit.
    for (const Case& c : {Case{"/stall-head", offline}, Case{"/stall-body", {{"ok", true}}},
                          Case{"/drip", {{"ok", true}}}}) {
        SCOPED_TRACE(c.path);
        auto start = Clock::now();
        EXPECT_EQ(request_service(endpoint(host.base(tag), 1s), "GET", c.path), c.expected);
        auto took = Clock::now() - start;
        EXPECT_GE(took, 900ms);
        EXPECT_LT(took, 4s);
    }
}

TEST_F(Http, TransportFailuresAreUnreachable) {
    NIVRO_REQUIRE_HOST(host);
    const std::string tag = test_tag();
    const std::string port = std::to_string(host.https_port);
    struct Case {
        const char* name;
        std::string base;
        std::chrono::milliseconds timeout;
    };
    const std::vector<Case> cases = {
        {"untrusted certificate", "https://localhost:" + std::to_string(host.foreign_port) + "/api/nivro/" + tag, 3s},
        {"refused port", "https://localhost:" + std::to_string(host.unused_port) + "/api/nivro", 3s},
        {"unresolvable host", "https://nivro-no-such-host.invalid/api/nivro", 3s},
        {"port that never speaks TLS", "https://localhost:" + std::to_string(host.silent_port) + "/api/nivro", 1s},
        {"address that cannot be formed", "not a url", 3s},
        {"plain HTTP to a TLS port", "http://localhost:" + port + "/api/nivro/" + tag, 3s},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto start = Clock::now();
        EXPECT_EQ(request_service(endpoint(c.base, c.timeout), "GET", "/routes"), offline);
        EXPECT_LT(Clock::now() - start, c.timeout + 3s);
    }
    EXPECT_TRUE(host.requests(tag).empty()) << "a request reached the service";
}

TEST_F(Http, CertificateForTheAddressItself) {
    NIVRO_REQUIRE_HOST(host);
    if (under_wine()) GTEST_SKIP() << "Wine does not match a certificate's IP address entries";
    EXPECT_EQ(request_service(endpoint(host.base(test_tag(), "127.0.0.1")), "GET", "/routes").size(), 5u);
}

TEST_F(Http, SendsTheRequestAsTheServiceExpects) {
    NIVRO_REQUIRE_HOST(host);
    const std::string tag = test_tag();
    request_service(endpoint(host.base(tag)), "POST", "/connect", json{{"route", "Стокгольм"}});
    request_service(endpoint(host.base(tag)), "GET", "/config?route=SE&procs=League of Legends.exe,a\"b");
    request_service(endpoint(host.base(tag)), "PUT", "/connect");
    request_service(endpoint(host.base(tag)), "GET", "/routes", json{{"route", "SE"}});

    auto seen = host.requests(tag);
    ASSERT_EQ(seen.size(), 4u);
    const auto& post = seen[0];
    EXPECT_EQ(post["method"], "POST");
    EXPECT_EQ(post["target"], "/api/nivro/" + tag + "/connect");
    EXPECT_EQ(post["version"], "HTTP/1.1");
    EXPECT_EQ(post["headers"]["user-agent"], "NIVRO/0.1");
    EXPECT_EQ(post["headers"]["accept"], "*/*");
    EXPECT_EQ(post["headers"]["content-type"], "application/json");
    EXPECT_EQ(post["body"], R"({"route":"Стокгольм"})");
    for (const char* absent : {"cookie", "accept-encoding", "cache-control", "pragma", "expect"}) {
        EXPECT_FALSE(post["headers"].contains(absent)) << absent;
    }

    const auto& get = seen[1];
    EXPECT_EQ(get["method"], "GET");
    EXPECT_EQ(get["target"], "/api/nivro/" + tag + "/config?route=SE&procs=League%20of%20Legends.exe,a%22b");
    EXPECT_FALSE(get["headers"].contains("content-type"));
    EXPECT_EQ(get["body"], "");

    // Any method but GET is a POST; without a body there is no Content-Type either.
    EXPECT_EQ(seen[2]["method"], "POST");
    EXPECT_FALSE(seen[2]["headers"].contains("content-type"));
    EXPECT_EQ(seen[2]["body"], "");
    // A GET sends no body even when given one.
    EXPECT_EQ(seen[3]["method"], "GET");
    EXPECT_EQ(seen[3]["body"], "");

    // Every request opens its own connection.
    std::set<int> connections;
    for (const auto& r : seen) connections.insert(r["connection"].get<int>());
    EXPECT_EQ(connections.size(), 4u);
}

TEST_F(Http, CancelAbandonsTheRequestInFlight) {
    NIVRO_REQUIRE_HOST(host);
    std::atomic<bool> cancel{false};
    ServiceEndpoint ep = endpoint(host.base(test_tag()), 10s);
    ep.cancel = &cancel;
    std::thread canceller([&] {
        std::this_thread::sleep_for(300ms);
        cancel = true;
    });
    auto start = Clock::now();
    EXPECT_EQ(request_service(ep, "GET", "/stall-head"), offline);
    EXPECT_LT(Clock::now() - start, 3s);
    canceller.join();
}

TEST_F(Http, ChoosesTheProxyFromTheEnvironment) {
    NIVRO_REQUIRE_HOST(host);
    const std::wstring proxy = L"http://127.0.0.1:" + std::to_wstring(host.proxy_port);
    const std::wstring dead = L"http://127.0.0.1:" + std::to_wstring(host.unused_port);
    const std::string target = "localhost:" + std::to_string(host.https_port);
    struct Case {
        std::vector<std::pair<const wchar_t*, std::wstring>> vars;
        bool through_proxy;
        bool reachable = true;
    };
    const std::vector<Case> cases = {
        {{{L"HTTPS_PROXY", proxy}}, true},
        {{{L"https_proxy", proxy}}, true},
        {{{L"ALL_PROXY", proxy}}, true},
        {{{L"all_proxy", proxy}}, true},
        {{{L"HTTPS_PROXY", L"127.0.0.1:" + std::to_wstring(host.proxy_port)}}, true},
        {{{L"HTTP_PROXY", proxy}}, false},  // not for an https address
        {{{L"https_proxy", proxy}, {L"ALL_PROXY", dead}}, true},
        {{{L"HTTPS_PROXY", proxy}, {L"NO_PROXY", L"localhost"}}, false},
        {{{L"HTTPS_PROXY", proxy}, {L"no_proxy", L"example.invalid, .localhost,"}}, false},
        {{{L"ALL_PROXY", proxy}, {L"no_proxy", L"*"}}, false},
        {{{L"HTTPS_PROXY", proxy}, {L"NO_PROXY", L"example.invalid,host"}}, true},
        {{{L"HTTPS_PROXY", dead}}, false, false},
        // WinHTTP speaks to no SOCKS or TLS proxy; it is not gone around either.
        {{{L"ALL_PROXY", L"socks5://127.0.0.1:" + std::to_wstring(host.proxy_port)}}, false, false},
        {{{L"HTTPS_PROXY", L"https://127.0.0.1:" + std::to_wstring(host.proxy_port)}}, false, false},
    };
    const std::string tag = test_tag();
    for (const auto& c : cases) {
        ScopedEnv vars;
        std::string trace;
        for (const auto& [name, value] : c.vars) {
            vars.set(name, value);
            trace += platform::narrow(name) + "=" + platform::narrow(value) + " ";
        }
        SCOPED_TRACE(trace);
        const size_t before = host.proxy_log().size();
        json out = request_service(endpoint(host.base(tag), 3s), "GET", "/routes");
        if (c.reachable) {
            EXPECT_EQ(out.size(), 5u) << out.dump();
        } else {
            EXPECT_EQ(out, offline);
        }
        // The proxy's log is written within 50 ms of a tunnel.
        std::this_thread::sleep_for(150ms);
        auto log = host.proxy_log();
        if (c.through_proxy) {
            ASSERT_EQ(log.size(), before + 1);
            EXPECT_EQ(log.back(), target);
        } else {
            EXPECT_EQ(log.size(), before);
        }
    }
}

// One request through the proxy that asks for credentials, with `userinfo` (percent-encoded)
// in its URL: the outcome and what the proxy logged meanwhile.
std::pair<json, std::vector<std::string>> through_auth_proxy(const HostState& host,
                                                             const std::string& tag,
                                                             const std::wstring& userinfo) {
    ScopedEnv vars;
    vars.set(L"HTTPS_PROXY",
             L"http://" + userinfo + L"127.0.0.1:" + std::to_wstring(host.auth_proxy_port));
    const size_t before = host.auth_proxy_log().size();
    json out = request_service(endpoint(host.base(tag), 3s), "GET", "/routes");
    // The proxy's log is written within 50 ms of a tunnel or a refusal.
    std::this_thread::sleep_for(150ms);
    auto log = host.auth_proxy_log();
    return {out,
            std::vector<std::string>(log.begin() + static_cast<std::ptrdiff_t>(before), log.end())};
}

TEST_F(Http, CredentialsInTheProxyUrlGoToTheProxy) {
    NIVRO_REQUIRE_HOST(host);
    if (under_wine()) {
        GTEST_SKIP()
            << "Wine never answers a proxy's challenge to CONNECT: it goes on to TLS whatever the "
               "proxy said, so no credentials can reach it (refusals are checked below)";
    }
    const std::string tag = test_tag();
    auto [out, added] = through_auth_proxy(host, tag, L"nivro:s3cret%3Ap%40ss@");
    EXPECT_EQ(out.size(), 5u) << out.dump();
    EXPECT_EQ(added.back(), "localhost:" + std::to_string(host.https_port));
    EXPECT_EQ(host.requests(tag).size(), 1u);
}

TEST_F(Http, ProxyThatRefusesTheCredentialsIsUnreachable) {
    NIVRO_REQUIRE_HOST(host);
    const std::string tag = test_tag();
    for (const wchar_t* userinfo : {L"nivro:wrong@", L""}) {
        SCOPED_TRACE(platform::narrow(userinfo));
        auto [out, added] = through_auth_proxy(host, tag, userinfo);
        // The proxy's refusal is not the service's answer.
        EXPECT_EQ(out, offline);
        EXPECT_FALSE(added.empty()) << "the proxy was not asked";
        for (const auto& line : added) EXPECT_EQ(line, "refused");
    }
    EXPECT_TRUE(host.requests(tag).empty());
}

}  // namespace
}  // namespace nivro::wintest

namespace nivro::wintest {
namespace {

// The forms of the variables that the loopback proxy cannot show.
TEST(ProxyChoice, FormsOfTheVariables) {
    using Kind = platform::ProxyChoice::Kind;
    struct Case {
        const wchar_t* proxy;
        const wchar_t* no_proxy;
        const char* host;
        Kind kind;
        const wchar_t* host_port;
    };
    const Case cases[] = {
        {L"http://user:secret@proxy.example:3128/", nullptr, "api.example", Kind::named, L"proxy.example:3128"},
        {L"HTTP://Proxy.Example:8080", nullptr, "api.example", Kind::named, L"Proxy.Example:8080"},
        {L"proxy.example", nullptr, "api.example", Kind::named, L"proxy.example:1080"},
        {L"http://[::1]:8080", nullptr, "api.example", Kind::named, L"[::1]:8080"},
        {L"http://[::1]", nullptr, "api.example", Kind::named, L"[::1]:1080"},
        {L"socks5h://proxy.example:1080", nullptr, "api.example", Kind::unsupported, L""},
        {L"http://", nullptr, "api.example", Kind::unsupported, L""},
        {L"proxy.example:1", L"example", "api.example", Kind::direct, L""},
        {L"proxy.example:1", L"api.example", "API.Example", Kind::direct, L""},
        {L"proxy.example:1", L".api.example", "api.example", Kind::direct, L""},
        {L"proxy.example:1", L"other.example, api.example", "v2.api.example", Kind::direct, L""},
        {L"proxy.example:1", L"xample", "api.example", Kind::named, L"proxy.example:1"},
        {L"proxy.example:1", L"", "api.example", Kind::named, L"proxy.example:1"},
        {L"", nullptr, "api.example", Kind::direct, L""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(platform::narrow(c.proxy) + " / " + (c.no_proxy ? platform::narrow(c.no_proxy) : "-"));
        ScopedEnv env;
        clear_proxies(env);
        env.set(L"HTTPS_PROXY", c.proxy);
        env.set(L"NO_PROXY", c.no_proxy ? std::optional<std::wstring>(c.no_proxy) : std::nullopt);
        auto choice = platform::choose_proxy("https", c.host);
        EXPECT_EQ(choice.kind, c.kind);
        EXPECT_EQ(choice.host_port, c.host_port);
    }
}

TEST(ProxyChoice, UserAndPasswordOfTheUrl) {
    struct Case {
        const wchar_t* proxy;
        std::optional<std::wstring> user;
        const wchar_t* password;
        const wchar_t* host_port;
    };
    const Case cases[] = {
        {L"http://user:secret@proxy.example:3128/", L"user", L"secret", L"proxy.example:3128"},
        {L"http://nivro%20user:p%40ss%3Aw%C3%B6rd%2@proxy.example", L"nivro user", L"p@ss:wörd%2",
         L"proxy.example:1080"},
        {L"only-user@proxy.example:8080", L"only-user", L"", L"proxy.example:8080"},
        {L"http://a:b@c@proxy.example:1", L"a", L"b@c", L"proxy.example:1"},
        {L"http://@proxy.example:1", std::nullopt, L"", L"proxy.example:1"},
        {L"http://proxy.example:1/x@y", std::nullopt, L"", L"proxy.example:1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(platform::narrow(c.proxy));
        ScopedEnv env;
        clear_proxies(env);
        env.set(L"HTTPS_PROXY", c.proxy);
        auto choice = platform::choose_proxy("https", "api.example");
        EXPECT_EQ(choice.kind, platform::ProxyChoice::Kind::named);
        EXPECT_EQ(choice.host_port, c.host_port);
        EXPECT_EQ(choice.user, c.user);
        EXPECT_EQ(choice.password, c.password);
    }
}

}  // namespace
}  // namespace nivro::wintest
