/*
 * Checks the Service API by calling Api::handle directly, with no sockets or TLS involved. The get
 * and post helpers prefix the API base; expect_well_formed_engine_config checks the shape of a
 * returned configuration, while proxy_outbound and process_rules pull out the parts that say where
 * traffic goes. The tests cover the route list, configurations, connecting, and the choice between
 * 404 and 405. They compare against route_table itself where they can, so that changed figures
 * need no change here, but the set of ids and some hosts are written out.
 */
#include "api.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "route_table.h"

namespace nivro::devservice {
namespace {

using nlohmann::json;

// Must equal the ids of route_table exactly: the list test compares both sets, so a route added or
// removed there needs the same change here.
const std::set<std::string> ids_with_flags = {"DE", "FI", "FR", "UK", "NL", "PL", "SE", "TR"};

// `query` is given raw and without its "?", just as the server passes it on.
ApiReply get(const Api& api, const std::string& path, const std::string& query = "") {
    return api.handle({"GET", std::string(api_base) + path, query, ""});
}

ApiReply post(const Api& api, const std::string& path, const std::string& body) {
    return api.handle({"POST", std::string(api_base) + path, "", body});
}

// What the engine itself insists on before it runs: typed, uniquely tagged in- and
// outbounds, and every routing decision naming an outbound that exists.
void expect_well_formed_engine_config(const json& config) {
    // A failed ASSERT leaves only this helper; the calling test goes on with its next line. ASSERT
    // also needs a function that returns void, which is why nothing is returned here.
    ASSERT_TRUE(config.is_object());
    // contains() goes first because operator[] on a const object requires the key to exist.
    ASSERT_TRUE(config.contains("inbounds") && config["inbounds"].is_array());
    ASSERT_TRUE(config.contains("outbounds") && config["outbounds"].is_array());
    // `tags` spans both lists, so an inbound and an outbound may not share a tag either.
    // `outbound_tags` holds just the names that routing may point to.
    std::set<std::string> tags, outbound_tags;
    for (const auto& in : config["inbounds"]) {
        ASSERT_TRUE(in["type"].is_string());
        ASSERT_TRUE(tags.insert(in["tag"].get<std::string>()).second);
    }
    for (const auto& out : config["outbounds"]) {
        ASSERT_TRUE(out["type"].is_string());
        ASSERT_TRUE(tags.insert(out["tag"].get<std::string>()).second);
        outbound_tags.insert(out["tag"].get<std::string>());
    }
    // Relies on the tun being the first inbound.
    const auto& tun = config["inbounds"][0];
    EXPECT_EQ(tun["type"], "tun");
    EXPECT_TRUE(tun["address"].is_array() && !tun["address"].empty());
    EXPECT_EQ(tun["auto_route"], true);
    ASSERT_TRUE(config["route"].is_object());
    EXPECT_TRUE(outbound_tags.count(config["route"]["final"].get<std::string>()));
    for (const auto& rule : config["route"]["rules"]) {
        EXPECT_TRUE(outbound_tags.count(rule["outbound"].get<std::string>())) << rule.dump();
    }
    // The configuration goes to the engine as one JSON file: it must print.
    EXPECT_NO_THROW((void)config.dump());
}

// Returns the first outbound that is not "direct", as a reference into `config`, so the caller
// must keep that object alive. When there is none, the exception fails the running test.
const json& proxy_outbound(const json& config) {
    for (const auto& out : config["outbounds"]) {
        if (out["type"] != "direct") return out;
    }
    throw std::runtime_error("no proxy outbound");
}

// Joins the process names of all the rules into one array, in order, and checks on the way that
// each such rule points to the proxy. An empty array means that no process is singled out.
json process_rules(const json& config) {
    json names = json::array();
    for (const auto& rule : config["route"]["rules"]) {
        if (rule.contains("process_name")) {
            EXPECT_EQ(rule["outbound"], proxy_outbound(config)["tag"]);
            for (const auto& n : rule["process_name"]) names.push_back(n);
        }
    }
    return names;
}

// The route list needs unique ids, complete texts, positive pings and a single recommended route.
TEST(DevApiRoutes, ListsEightOrMoreFlaggedRoutesWithOneBest) {
    Api api("key");
    auto reply = get(api, "/routes");
    ASSERT_EQ(reply.status, 200);
    const json& list = reply.body;
    ASSERT_TRUE(list.is_array());
    EXPECT_GE(list.size(), 8u);
    std::set<std::string> seen;
    int best = 0;
    for (const auto& r : list) {
        ASSERT_TRUE(r["id"].is_string()) << r.dump();
        std::string id = r["id"];
        EXPECT_TRUE(ids_with_flags.count(id)) << id << " has no flag in the page";
        EXPECT_TRUE(seen.insert(id).second) << "duplicate " << id;
        EXPECT_TRUE(r["name"].is_string() && !r["name"].get<std::string>().empty());
        EXPECT_TRUE(r["city"].is_string() && !r["city"].get<std::string>().empty());
        EXPECT_TRUE(r["ping"].is_number_integer() && r["ping"].get<int>() > 0);
        // The key is left out for ordinary routes, so when present it must be true.
        if (r.contains("best")) {
            EXPECT_EQ(r["best"], true);
            ++best;
        }
        EXPECT_FALSE(r.contains("server")) << "server details stay in the configuration";
    }
    EXPECT_EQ(best, 1);
    // Together with the check inside the loop this demands that no expected id is missing.
    EXPECT_EQ(seen, ids_with_flags);
}

// With system=1 the default way out is the proxy itself, so no process rules are needed. The
// unusual key "k3y" shows that the password comes from the constructor and is not a constant.
TEST(DevApiConfig, WholeSystemForEveryRouteGoesThroughTheRouteServer) {
    Api api("k3y");
    for (const auto& route : route_table()) {
        SCOPED_TRACE(route.id);
        auto reply = get(api, "/config", "route=" + route.id + "&system=1");
        ASSERT_EQ(reply.status, 200);
        expect_well_formed_engine_config(reply.body);
        const json& proxy = proxy_outbound(reply.body);
        EXPECT_EQ(proxy["server"], route.server);
        EXPECT_EQ(proxy["password"], "k3y");
        EXPECT_EQ(reply.body["route"]["final"], proxy["tag"]);
        EXPECT_TRUE(process_rules(reply.body).empty());
    }
}

// Each case pairs a raw query with the names expected in the process rules, in the same order. In
// "a%2Cb.exe,c%26d.exe" only the bare comma separates, giving "a,b.exe" and "c&d.exe"; decoding
// before splitting would give three names.
TEST(DevApiConfig, ProcessListsAreSplitThenDecoded) {
    struct Case {
        const char* query;
        std::vector<std::string> names;
    };
    // The cases also cover a plus sign that stays a plus, a name in UTF-8 beyond ASCII, parameters
    // in another order, an explicit system=0 and an unknown parameter.
    const Case cases[] = {
        {"route=SE&procs=cs2.exe", {"cs2.exe"}},
        {"route=SE&procs=cs2.exe,csgo.exe", {"cs2.exe", "csgo.exe"}},
        {"route=DE&procs=League%20of%20Legends.exe,Discord.exe",
         {"League of Legends.exe", "Discord.exe"}},
        // An encoded comma or ampersand belongs to its name.
        {"route=SE&procs=a%2Cb.exe,c%26d.exe", {"a,b.exe", "c&d.exe"}},
        {"route=SE&procs=a+b.exe", {"a+b.exe"}},
        {"route=FI&procs=%D0%B8%D0%B3%D1%80%D0%B0.exe", {"\xD0\xB8\xD0\xB3\xD1\x80\xD0\xB0.exe"}},
        {"procs=x.exe&route=UK", {"x.exe"}},
        {"route=SE&procs=x.exe&system=0", {"x.exe"}},
        {"route=SE&procs=x.exe&extra=ignored", {"x.exe"}},
        // The network's modes change nothing in what the client's engine runs.
        {"route=SE&procs=x.exe&racing=1&bonding=1", {"x.exe"}},
        {"route=SE&procs=x.exe&racing=0&bonding=0", {"x.exe"}},
    };
    Api api("key");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query);
        auto reply = get(api, "/config", c.query);
        ASSERT_EQ(reply.status, 200) << reply.body.dump();
        expect_well_formed_engine_config(reply.body);
        EXPECT_EQ(process_rules(reply.body), json(c.names));
        // Only the named processes go through; the rest stays direct.
        EXPECT_NE(reply.body["route"]["final"], proxy_outbound(reply.body)["tag"]);
    }
}

// Covers the two ends of the selection: with system=1 the list is dropped and everything uses the
// proxy; with neither parameter the configuration is still complete, but its default avoids the
// proxy.
TEST(DevApiConfig, SystemWinsOverAListAndARouteAloneCarriesNothing) {
    Api api("key");
    auto both = get(api, "/config", "route=NL&system=1&procs=cs2.exe");
    ASSERT_EQ(both.status, 200);
    EXPECT_TRUE(process_rules(both.body).empty());
    EXPECT_EQ(both.body["route"]["final"], proxy_outbound(both.body)["tag"]);

    auto alone = get(api, "/config", "route=NL");
    ASSERT_EQ(alone.status, 200);
    expect_well_formed_engine_config(alone.body);
    EXPECT_EQ(proxy_outbound(alone.body)["server"], "nl.pop.nivro.invalid");
    EXPECT_TRUE(process_rules(alone.body).empty());
    EXPECT_NE(alone.body["route"]["final"], proxy_outbound(alone.body)["tag"]);
}

// These ids are readable but not in the table. "se" fails because matching is case-sensitive, and
// "SE%20" because it decodes to "SE" with a trailing space.
TEST(DevApiConfig, UnknownRoutesAreRefusedWithAnErrorAndNoOutbounds) {
    Api api("key");
    for (const char* query :
         {"route=XX&system=1", "route=se&system=1", "route=SE%20&procs=a.exe", "route=BEST"}) {
        SCOPED_TRACE(query);
        auto reply = get(api, "/config", query);
        EXPECT_EQ(reply.status, 200);
        // The extra parentheses keep the preprocessor from splitting the braced list at its comma.
        EXPECT_EQ(reply.body, (json{{"error", "unknown_route"}}));
    }
    // An encoded id is still that id.
    EXPECT_EQ(get(api, "/config", "route=S%45&system=1").status, 200);
    EXPECT_TRUE(get(api, "/config", "route=S%45&system=1").body.contains("outbounds"));
}

// Unlike an unknown id, these queries fail while being read. "%4" is cut short, "%G1" is not hex,
// "%FF" and the overlong "%C0%AE" are not valid UTF-8, "%0A" is a control character, and
// "a.exe,,b.exe" holds an empty name. The last id is 33 bytes long, one over the limit.
TEST(DevApiConfig, InputThatCannotBeReadIs400) {
    const char* queries[] = {
        "",
        "system=1",
        "route=",
        "route=%",
        "route=%4",
        "route=%G1",
        "route=%00SE",
        "route=SE&route=DE",
        "route=SE&system=2",
        "route=SE&system=",
        "route=SE&system=1&system=1",
        "route=SE&racing=2",
        "route=SE&racing=yes",
        "route=SE&racing=",
        "route=SE&racing=1&racing=1",
        "route=SE&bonding=true",
        "route=SE&bonding=0&bonding=1",
        "route=SE&procs=",
        "route=SE&procs=a.exe,",
        "route=SE&procs=,a.exe",
        "route=SE&procs=a.exe,,b.exe",
        "route=SE&procs=bad%zz.exe",
        "route=SE&procs=%FF.exe",
        "route=SE&procs=%C0%AE.exe",
        "route=SE&procs=line%0Abreak.exe",
        "route=SE&procs=a&procs=b",
        "route=AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA",
    };
    Api api("key");
    for (const char* query : queries) {
        SCOPED_TRACE(query);
        auto reply = get(api, "/config", query);
        EXPECT_EQ(reply.status, 400);
        EXPECT_EQ(reply.body["error"], "bad_request");
        // An error must not carry part of a configuration that a client could take for a usable
        // one.
        EXPECT_FALSE(reply.body.contains("outbounds"));
    }
}

// Tests both sides of each limit: 256 names pass and 257 fail, a name of 255 bytes passes and one
// of 256 fails.
TEST(DevApiConfig, ListsAndNamesAreBounded) {
    Api api("key");
    std::string many = "route=SE&procs=p0.exe";
    // p0 is already in the string, so the loop adds p1 to p255 and brings the list to 256 names.
    for (int i = 1; i < 256; ++i) many += ",p" + std::to_string(i) + ".exe";
    EXPECT_EQ(get(api, "/config", many).status, 200);
    EXPECT_EQ(get(api, "/config", many + ",one-more.exe").status, 400);
    EXPECT_EQ(get(api, "/config", "route=SE&procs=" + std::string(255, 'a')).status, 200);
    EXPECT_EQ(get(api, "/config", "route=SE&procs=" + std::string(256, 'a')).status, 400);
}

// Connecting must echo the id and give the table's ping together with a larger "was"; for SE that
// is 24 against 88.
TEST(DevApiConnect, ReportsTheRouteAndItsFigures) {
    Api api("key");
    for (const auto& route : route_table()) {
        SCOPED_TRACE(route.id);
        auto reply = post(api, "/connect", json{{"route", route.id}}.dump());
        ASSERT_EQ(reply.status, 200);
        EXPECT_EQ(reply.body["route"], route.id);
        ASSERT_TRUE(reply.body["ping"].is_number_integer());
        ASSERT_TRUE(reply.body["was"].is_number_integer());
        EXPECT_EQ(reply.body["ping"], route.ping);
        EXPECT_GT(reply.body["was"].get<int>(), reply.body["ping"].get<int>())
            << "the tunnel must look faster";
    }
    // Other members of the body are ignored, even ones that mean something to /config.
    auto extra = post(api, "/connect", R"({"route":"DE","system":true})");
    EXPECT_EQ(extra.status, 200);
    EXPECT_EQ(extra.body["route"], "DE");
}

// A readable but unknown id is refused with 200. The bodies below get 400 for different reasons:
// some are not JSON at all, such as the empty, unclosed and invalid UTF-8 ones; others are valid
// JSON but no object, or an object whose route is absent or not a string.
TEST(DevApiConnect, RefusalsAndUnreadableBodies) {
    Api api("key");
    auto unknown = post(api, "/connect", R"({"route":"XX"})");
    EXPECT_EQ(unknown.status, 200);
    EXPECT_EQ(unknown.body, (json{{"error", "unknown_route"}}));

    for (const char* body :
         {"", "not json", "[\"SE\"]", "\"SE\"", "{}", R"({"route":null})", R"({"route":7})",
          R"({"route":["SE"]})", "{\"route\":\"SE\"", "{\"route\":\"S\xFF\"}"}) {
        SCOPED_TRACE(body);
        auto reply = post(api, "/connect", body);
        EXPECT_EQ(reply.status, 400);
        EXPECT_EQ(reply.body["error"], "bad_request");
    }
}

// The path decides first: a known path with the wrong method is 405, and anything else is 404
// whatever the method. HEAD counts as GET. The encoded paths show that "%2F" and "%72" are not
// decoded before matching.
TEST(DevApiPaths, UnknownPathsAre404AndWrongMethods405) {
    Api api("key");
    struct Case {
        const char* method;
        std::string path;
        int status;
    };
    const std::string base = api_base;
    const Case cases[] = {
        {"GET", base + "/routes", 200},   {"HEAD", base + "/routes", 200},
        {"POST", base + "/routes", 405},  {"DELETE", base + "/config", 405},
        {"GET", base + "/connect", 405},  {"PUT", base + "/connect", 405},
        {"GET", base + "/routes/", 404},  {"GET", base + "/nothing", 404},
        {"GET", "/routes", 404},          {"GET", "/api/nivro%2Froutes", 404},
        {"GET", base + "/%72outes", 404}, {"GET", "/", 404},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.path);
        auto reply = api.handle({c.method, c.path, "", ""});
        EXPECT_EQ(reply.status, c.status);
        // Each refusal has to name its error as text, since clients read that member.
        if (c.status != 200) {
            EXPECT_TRUE(reply.body["error"].is_string());
        }
    }
}

}  // namespace
}  // namespace nivro::devservice
