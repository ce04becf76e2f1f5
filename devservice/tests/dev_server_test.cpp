/*
 * Starts a real DevServer over HTTPS on loopback and talks to it through request_service, the
 * program's own client, so routing, TLS trust, refusals and logging are checked end to end.
 * Running owns the folder, identity, server and collected log lines, and each test makes its own.
 * The server's threads append to the lines while the test reads them, so both sides take the same
 * lock. A test that needs the complete log stops the server first.
 */
#include "dev_server.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "core/service_request.h"
#include "core/url.h"
#include "engine_config.h"
#include "temp_folder.h"

namespace nivro::devservice {
namespace {

using nlohmann::json;
using test::TempFolder;

// A running service on a free port, the identity in a temporary folder, and the log
// lines it wrote.
struct Running {
    // Declared first and so destroyed last: the identity's CA file lies in it and is read by each
    // client request.
    TempFolder folder;
    ServerIdentity identity;
    std::mutex lock;
    std::vector<std::string> lines;
    // Last, so it goes first: the server logs a request after its answer is sent, so its
    // threads may still write to `lines` when a test ends.
    std::unique_ptr<DevServer> server;

    Running() {
        identity = std::move(std::get<ServerIdentity>(load_or_create_identity(folder.path())));
        // Port 0 lets the system pick a free port, so tests can run side by side. The callback
        // captures this, so the object must stay where it was built; the mutex member already
        // rules out copying and moving.
        auto started = DevServer::start(identity, 0, "test-key", [this](const std::string& line) {
            std::lock_guard hold(lock);
            lines.push_back(line);
        });
        // Throwing from the constructor destroys the members built so far and fails the test with
        // the server's own message.
        if (auto* problem = std::get_if<std::string>(&started)) throw std::runtime_error(*problem);
        server = std::move(std::get<std::unique_ptr<DevServer>>(started));
    }

    // The program's own client, trusting the development CA as the dev build does.
    ServiceEndpoint endpoint() const {
        ServiceEndpoint e;
        e.base_url = "https://127.0.0.1:" + std::to_string(server->port()) + "/api/nivro";
        e.extra_ca = identity.ca_file;
        e.timeout = std::chrono::milliseconds(5000);
        return e;
    }

    // Returns a copy made under the lock, so callers can go through it while the server may still
    // be logging.
    std::vector<std::string> log() {
        std::lock_guard hold(lock);
        return lines;
    }
};

// Encodes each name first and joins with bare commas afterwards, the reverse of how the service
// splits and then decodes. A comma inside a name must travel as %2C, or it would be taken for a
// separator.
std::string procs_query(const std::vector<std::string>& names) {
    std::string out;
    for (const auto& n : names) {
        if (!out.empty()) out += ',';
        out += percent_encode_component(n);
    }
    return out;
}

TEST(DevServerHttps, TheProgramsClientReadsRoutesConfigAndConnect) {
    Running svc;
    auto e = svc.endpoint();

    json routes = request_service(e, "GET", "/routes");
    ASSERT_TRUE(routes.is_array()) << routes.dump();
    EXPECT_GE(routes.size(), 8u);

    // One plain name, one with spaces, one with both separators of the query and one outside
    // ASCII.
    std::vector<std::string> names = {"cs2.exe", "League of Legends.exe", "a,b&c.exe", "игра.exe"};
    json config = request_service(e, "GET", "/config?route=DE&procs=" + procs_query(names));
    ASSERT_TRUE(config.contains("outbounds")) << config.dump();
    EXPECT_EQ(config["route"]["rules"][0]["process_name"], json(names));

    json system = request_service(e, "GET", "/config?route=UK&system=1");
    ASSERT_TRUE(system.contains("outbounds"));
    EXPECT_EQ(system["outbounds"][0]["server"], "uk.pop.nivro.invalid");

    json report = request_service(e, "POST", "/connect", json{{"route", "FR"}});
    EXPECT_EQ(report["route"], "FR");
    EXPECT_TRUE(report["ping"].is_number_integer());
    EXPECT_TRUE(report["was"].is_number_integer());
}

// The client passes on the body of a 200, so unknown_route arrives intact, but reduces other
// statuses to ok and status; the service's "bad_request" text is not seen here.
TEST(DevServerHttps, RefusalsReachTheClientAsTheProgramReadsThem) {
    Running svc;
    auto e = svc.endpoint();
    EXPECT_EQ(request_service(e, "GET", "/config?route=XX&system=1"),
              (json{{"error", "unknown_route"}}));
    EXPECT_EQ(request_service(e, "GET", "/config?route=SE&procs=a%zz"),
              (json{{"ok", false}, {"status", 400}}));
    EXPECT_EQ(request_service(e, "GET", "/nothing"), (json{{"ok", false}, {"status", 404}}));
    // A JSON string is valid JSON but not an object. The call after it sends no JSON at all, and
    // both end as 400.
    EXPECT_EQ(request_service(e, "POST", "/connect", json("SE")),
              (json{{"ok", false}, {"status", 400}}));
    EXPECT_EQ(request_service(e, "POST", "/connect"), (json{{"ok", false}, {"status", 400}}));
}

TEST(DevServerHttps, AClientWithoutTheDevelopmentCaRefusesTheServer) {
    Running svc;
    auto e = svc.endpoint();
    // Without the CA the handshake fails before there is any HTTP answer, so the client reports
    // offline and has no status to give.
    e.extra_ca.reset();
    EXPECT_EQ(request_service(e, "GET", "/routes"), (json{{"ok", false}, {"offline", true}}));

    // A CA made by the same code but with another key must not do either: trust depends on the key
    // and not on how the certificate looks.
    TempFolder elsewhere;
    auto other = std::get<ServerIdentity>(load_or_create_identity(elsewhere.path()));
    e.extra_ca = other.ca_file;
    EXPECT_EQ(request_service(e, "GET", "/routes"), (json{{"ok", false}, {"offline", true}}));
}

TEST(DevServerHttps, EachRequestIsLoggedOnOneLine) {
    Running svc;
    auto e = svc.endpoint();
    request_service(e, "GET", "/routes");
    request_service(e, "GET", "/config?route=SE&procs=League%20of%20Legends.exe");
    request_service(e, "POST", "/connect", json{{"route", "XX"}});
    // A request is logged after its answer has been sent, so the third line might still be missing
    // if the log were read while the server ran.
    svc.server->stop();

    auto lines = svc.log();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_NE(lines[0].find("127.0.0.1 \"GET /api/nivro/routes\" 200 "), std::string::npos)
        << lines[0];
    // The target is logged as it was sent, with %20 left encoded, so spaces in a name do not break
    // up the quoted part.
    EXPECT_NE(
        lines[1].find("\"GET /api/nivro/config?route=SE&procs=League%20of%20Legends.exe\" 200 "),
        std::string::npos)
        << lines[1];
    EXPECT_NE(lines[2].find("\"POST /api/nivro/connect\" 200 "), std::string::npos) << lines[2];
    for (const auto& line : lines) {
        EXPECT_NE(line.find("\"NIVRO/0.1\""), std::string::npos) << line;
        EXPECT_EQ(line.find('\n'), std::string::npos);
    }
}

TEST(DevServerHttps, ATakenPortIsAnErrorNotASharedPort) {
    Running svc;
    // The log callback is null because this server is expected to fail at binding and never serve.
    auto second = DevServer::start(svc.identity, svc.server->port(), "k", nullptr);
    ASSERT_TRUE(std::holds_alternative<std::string>(second));
    EXPECT_NE(std::get<std::string>(second).find(std::to_string(svc.server->port())),
              std::string::npos);
    // The first one still answers.
    EXPECT_TRUE(request_service(svc.endpoint(), "GET", "/routes").is_array());
}

TEST(DevServerHttps, OversizedBodiesAreRefused) {
    Running svc;
    // The body is valid JSON with a known route, so only its size, a little over 102400 bytes, can
    // cause the refusal.
    json big = {{"route", "SE"}, {"pad", std::string(100 * 1024, 'x')}};
    EXPECT_EQ(request_service(svc.endpoint(), "POST", "/connect", big),
              (json{{"ok", false}, {"status", 413}}));
}

}  // namespace
}  // namespace nivro::devservice
