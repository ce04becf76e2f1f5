// Proxies come from ALL_PROXY, HTTP_PROXY, HTTPS_PROXY and NO_PROXY, in either case.
#include <gtest/gtest.h>

#include <cstdlib>

#include "core/service_request.h"
#include "support/connect_proxy.h"
#include "support/https_server.h"

namespace nivro {
namespace {

using nlohmann::json;

// Both spellings are listed, because one left out would let the machine's own proxy settings into
// the tests.
const char* const proxy_vars[] = {"ALL_PROXY", "all_proxy",   "HTTP_PROXY", "http_proxy",
                                  "HTTPS_PROXY", "https_proxy", "NO_PROXY",   "no_proxy"};

// Clears every proxy variable for the test's duration and puts the old values back.
class ProxyEnvironment {
public:
    ProxyEnvironment() {
        for (const char* name : proxy_vars) {
            // The value is copied before the variable is cleared, as the pointer from getenv need
            // not stay valid after that.
            if (const char* v = std::getenv(name)) saved_.emplace_back(name, v);
            unsetenv(name);
        }
    }
    ~ProxyEnvironment() {
        // Clears everything first: a variable the test has set but that did not exist before is
        // not in the saved list and would otherwise stay behind.
        for (const char* name : proxy_vars) unsetenv(name);
        for (auto& [name, value] : saved_) setenv(name.c_str(), value.c_str(), 1);
    }

private:
    std::vector<std::pair<std::string, std::string>> saved_;
};

TEST(ServiceProxy, ChoosesTheProxyFromTheEnvironment) {
    test::TempDir dir;
    auto pki = test::make_test_pki(dir.path());
    test::HttpsServer server(pki, [](test::Exchange& ex) { ex.reply(200, R"(["via"])"); });
    // Host and port as a client names them to a proxy when it asks for a tunnel.
    const std::string target = "127.0.0.1:" + std::to_string(server.port());

    struct Case {
        std::vector<std::pair<const char*, bool>> vars;  // name, true = the proxy's URL
        // The text for the variable marked false; null in rows that have none.
        const char* no_proxy_value;
        bool through_proxy;
    };
    // Besides the choice of variable, the rows cover the exceptions: NO_PROXY naming the host or
    // "*" leads past the proxy, while an unrelated name such as "example.invalid" changes nothing.
    const std::vector<Case> cases = {
        {{{"HTTPS_PROXY", true}}, nullptr, true},
        {{{"https_proxy", true}}, nullptr, true},
        {{{"ALL_PROXY", true}}, nullptr, true},
        {{{"all_proxy", true}}, nullptr, true},
        {{{"HTTP_PROXY", true}}, nullptr, false},  // not for an https address
        {{{"HTTPS_PROXY", true}, {"NO_PROXY", false}}, "127.0.0.1", false},
        {{{"ALL_PROXY", true}, {"no_proxy", false}}, "*", false},
        {{{"HTTPS_PROXY", true}, {"NO_PROXY", false}}, "example.invalid", true},
    };
    for (const auto& c : cases) {
        // A fresh environment and proxy for each row, so neither variables nor recorded targets
        // carry over to the next.
        ProxyEnvironment env;
        test::ConnectProxy proxy;
        std::string trace;
        for (auto& [name, is_proxy] : c.vars) {
            setenv(name, is_proxy ? proxy.url().c_str() : c.no_proxy_value, 1);
            trace += std::string(name) + " ";
        }
        SCOPED_TRACE(trace);
        ServiceEndpoint ep{server.url("/api/nivro"), pki.ca_pem, std::chrono::seconds(5)};
        // The answer is the same by either route, so only the proxy's list of targets shows which
        // one was taken.
        EXPECT_EQ(request_service(ep, "GET", "/routes"), json::array({"via"}));
        if (c.through_proxy) {
            EXPECT_EQ(proxy.targets(), std::vector<std::string>{target});
        } else {
            EXPECT_TRUE(proxy.targets().empty());
        }
    }
}

TEST(ServiceProxy, CredentialsInTheProxyUrlGoToTheProxy) {
    test::TempDir dir;
    auto pki = test::make_test_pki(dir.path());
    test::HttpsServer server(pki, [](test::Exchange& ex) { ex.reply(200, R"(["via"])"); });
    const std::string target = "127.0.0.1:" + std::to_string(server.port());

    struct Case {
        const char* userinfo;  // as written in the URL, percent-encoded
        bool admitted;
    };
    // In the first row "%3A" and "%40" stand for a colon and an at sign inside the password, so
    // the proxy admits it only if the client decodes them before sending. The last row sends no
    // credentials at all.
    const std::vector<Case> cases = {
        {"nivro:s3cret%3Ap%40ss@", true},
        {"nivro:wrong@", false},
        {"", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.userinfo);
        ProxyEnvironment env;
        test::ConnectProxy proxy("nivro:s3cret:p@ss");
        // Each non-empty userinfo brings its own "@", so the empty one leaves a plain address.
        const std::string url =
            "http://" + std::string(c.userinfo) + "127.0.0.1:" + std::to_string(proxy.port());
        setenv("HTTPS_PROXY", url.c_str(), 1);
        ServiceEndpoint ep{server.url("/api/nivro"), pki.ca_pem, std::chrono::seconds(5)};
        json out = request_service(ep, "GET", "/routes");
        if (c.admitted) {
            EXPECT_EQ(out, json::array({"via"}));
            EXPECT_EQ(proxy.targets(), std::vector<std::string>{target});
        } else {
            // The proxy's refusal is not the service's answer.
            EXPECT_EQ(out, json({{"ok", false}, {"offline", true}}));
            EXPECT_TRUE(proxy.targets().empty());
            // Shows that the request did go to the proxy and was turned away there, not that it
            // failed on the way.
            EXPECT_GE(proxy.refusals(), 1);
        }
    }
    // The server is shared by the three rows, so one request in total means that neither refused
    // row reached it by going around the proxy.
    EXPECT_EQ(server.requests().size(), 1u);
}

}  // namespace
}  // namespace nivro
