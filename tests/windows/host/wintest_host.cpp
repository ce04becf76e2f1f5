// nivro-wintest-host --start STATE_DIR | --stop STATE_DIR
//
// The Service API stand-ins for the Windows suite, run natively beside Wine. --start
// makes a test PKI in STATE_DIR/pki, starts the servers in a background process and
// returns once STATE_DIR/state names their ports; --stop ends that process.
//
// The trusted server answers below /api/nivro/TAG/, where TAG names the test: every
// request is logged as one JSON line to STATE_DIR/requests.log with its tag, and every
// CONNECT of the proxy to STATE_DIR/proxy.log. A second proxy asks for Basic credentials
// ("nivro", "s3cret:p@ss"): its tunnels go to STATE_DIR/auth-proxy.log, and each request
// it refused as a line "refused".
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "support/connect_proxy.h"
#include "support/https_server.h"
#include "tun_config.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;
using nivro::test::Exchange;

// Builds a whole response as raw text. The length is in bytes, not letters, which matters for the
// Cyrillic city names: each of their letters takes two bytes in UTF-8.
std::string answer(int status, const std::string& body, const std::string& type = "application/json") {
    return "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Type: " + type +
           "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

const json& routes() {
    // Parsed once, on first use, and shared by reference. The JSON type sorts object keys, so the
    // dumped text differs from this one: "extra" comes out as {"a":2,"z":1}.
    static const json value = json::parse(
        R"([{"id":"SE","name":"Sweden","city":"Стокгольм","ping":24,"best":true,"extra":{"z":1,"a":2}},
            {"id":"DE","name":"Germany","city":"Франкфурт","ping":28},
            {"id":"NL","name":"Netherlands","city":"Амстердам","ping":31,"load":[3,2,1]},
            {"id":"FR","name":"France","city":"Париж","ping":35},
            {"id":"TR","name":"Turkey","city":"Стамбул","ping":42}])");
    return value;
}

// Raw answers by name, for the outcome table of the Windows suite.
const std::map<std::string, std::string>& canned() {
    // The keys are the NAME in /raw/NAME, and serve sends the text untouched, so broken framing
    // reaches the client as written. "cut-off" promises 100 bytes and gives 4; "chunked" joins
    // "[1," and "2]" into [1,2]; "big" is 100001 bytes, from 50000 digits, 49999 commas and two
    // brackets.
    static const std::map<std::string, std::string> table = {
        {"routes", answer(200, routes().dump())},
        {"object-ok-false", answer(200, R"({"ok":false,"error":"nope"})")},
        {"string", answer(201, R"("text")")},
        {"number", answer(200, "42.5")},
        {"true", answer(200, "true")},
        {"null", answer(299, "null")},
        {"204", "HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n"},
        {"empty-200", answer(200, "")},
        {"non-json-200", answer(200, "<html>hi</html>", "text/html")},
        {"cut-off", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\nConnection: close\r\n\r\n[1,2"},
        {"chunked",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n"
         "3\r\n[1,\r\n2\r\n2]\r\n0\r\n\r\n"},
        {"big", answer(200, json(std::vector<int>(50000, 7)).dump())},
        {"304", "HTTP/1.1 304 Not Modified\r\nConnection: close\r\n\r\n"},
        {"404", answer(404, R"({"error":"secret","offline":true})")},
        {"500", answer(500, "oops")},
        {"503", answer(503, R"({"ok":true})")},
        // Status lines the client cannot read; each followed by a JSON body.
        {"version-x-303",
         "HTTP/x 303 See Other\r\nContent-Length: 3\r\nConnection: close\r\n\r\n[1]"},
        {"version-x-200", "HTTP/x 200 OK\r\nContent-Length: 3\r\nConnection: close\r\n\r\n[1]"},
        {"version-2", "HTTP/2 200 OK\r\nContent-Length: 3\r\nConnection: close\r\n\r\n[1]"},
        {"lower-name", "http/1.1 200 OK\r\nContent-Length: 3\r\nConnection: close\r\n\r\n[1]"},
        {"code-1000-stray-cr", "HTTP/2 1000\rK\r\n\r\n[ttn!g"},
        {"code-letters", "HTTP/1.1 abc OK\r\nContent-Length: 3\r\nConnection: close\r\n\r\n[1]"},
        {"code-099", "HTTP/1.1 099 Low\r\nContent-Length: 3\r\nConnection: close\r\n\r\n[1]"},
        {"code-2000", "HTTP/1.1 2000 OK\r\nContent-Length: 3\r\nConnection: close\r\n\r\n[1]"},
    };
    return table;
}

// The lock keeps lines whole when requests are handled at the same time.
class Log {
public:
    explicit Log(fs::path path) : path_(std::move(path)) {}
    void write(const json& line) {
        std::lock_guard guard(mutex_);
        // The file is opened for each line and closed on return, so a finished line is on disk for
        // the test to read while the host is still running.
        std::ofstream out(path_, std::ios::app);
        // A request may carry bytes that are not valid UTF-8, on which dump would throw; they are
        // replaced instead. Line breaks inside values are escaped, so an entry stays on one line.
        out << line.dump(-1, ' ', false, json::error_handler_t::replace) << '\n';
    }

private:
    std::mutex mutex_;
    fs::path path_;
};

// The target is cut down in steps: host, then prefix and tag, then query.
// "/api/nivro/t1/routes?x=1" gives the tag "t1" and the path "/routes", which picks the answer.
void serve(Exchange& ex, Log& log) {
    const auto& req = ex.request();
    const std::string prefix = "/api/nivro/";
    std::string tag;
    std::string rest = req.target;
    // A server takes a target in absolute form too (Wine sends one through a proxy's tunnel).
    bool absolute_form = false;
    // A target that begins with "/" may hold "://" in its query, so the first character is checked
    // as well.
    if (size_t scheme = rest.find("://"); scheme != std::string::npos && rest.front() != '/') {
        size_t path = rest.find('/', scheme + 3);
        rest = path == std::string::npos ? "/" : rest.substr(path);
        absolute_form = true;
    }
    // Kept before the prefix is cut, so the log shows the full path with its tag and query.
    const std::string origin_form = rest;
    if (rest.rfind(prefix, 0) == 0) {
        size_t slash = rest.find('/', prefix.size());
        // "/api/nivro/t1" with no further slash is all tag and is answered as "/". A target
        // outside the prefix keeps an empty tag and its whole path.
        tag = rest.substr(prefix.size(), slash == std::string::npos ? std::string::npos : slash - prefix.size());
        rest = slash == std::string::npos ? "/" : rest.substr(slash);
    }
    // Logged before any answer, so requests that are stalled or cut short below leave their line
    // too.
    log.write({{"tag", tag},
               {"method", req.method},
               {"target", origin_form},
               {"absolute_form", absolute_form},
               {"version", req.version},
               {"headers", req.headers},
               {"body", req.body},
               {"connection", req.connection}});

    std::string path = rest.substr(0, rest.find('?'));
    // Below "/tun/" the service answers as below the tag, with a configuration of its own.
    const bool tun = path.rfind("/tun/", 0) == 0;
    // Removes "/tun" but keeps the slash after it: "/tun/config" becomes "/config", and only that
    // path looks at the flag.
    if (tun) path.erase(0, 4);
    // Gives part i of the path, counted from 0, or an empty string if there are too few. For
    // "/hop/3/1" the parts are "hop", "3" and "1". After the last slash find returns npos, and
    // substr then takes the rest.
    auto segment = [&](size_t i) {
        size_t start = 0;
        for (size_t n = 0; n <= i; ++n) {
            start = path.find('/', start);
            if (start == std::string::npos) return std::string();
            ++start;
        }
        return path.substr(start, path.find('/', start) - start);
    };

    if (path == "/routes") {
        ex.reply(200, routes().dump());
    } else if (path == "/config") {
        ex.reply(200, tun ? std::string(wintest_tun_config)
                          : R"({"outbounds":[{"type":"direct","tag":"out"}],"log":{"level":"warn"},"inbounds":[]})");
    } else if (path == "/connect") {
        ex.reply(200, R"({"route":"DE","ping":12,"was":80})");
    } else if (segment(0) == "raw" && canned().count(segment(1))) {
        ex.send(canned().at(segment(1)));
    } else if (segment(0) == "hop") {
        // Both parts must be numbers, as stoi throws otherwise. "/hop/3/0" redirects to 3/1, 3/2
        // and 3/3 and arrives there, so the first number is the count of redirects. The tag is
        // kept in each Location, which logs every hop under the same test.
        int limit = std::stoi(segment(1));
        int n = std::stoi(segment(2));
        if (n < limit) {
            ex.reply(302, "", "Location: /api/nivro/" + tag + "/hop/" + std::to_string(limit) + "/" +
                                  std::to_string(n + 1) + "\r\n");
        } else {
            ex.reply(200, R"({"arrived":true})");
        }
    } else if (path == "/stall-head") {
        // Nothing is sent before the pause, so the client waits without even a status line. The
        // next case sends the head and 3 of its 10 promised bytes.
        ex.pause(120s);
    } else if (path == "/stall-body") {
        ex.send("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n[1,");
        ex.pause(120s);
    } else if (path == "/drip") {
        // A body that keeps coming, a byte at a time, for longer than any limit.
        if (!ex.send("HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n[")) return;
        // 1200 steps of 100 ms make about two minutes and 1201 bytes of the promised 100000, so
        // the body is never complete. A failed send means the client has gone, and the handler
        // ends early.
        for (int i = 0; i < 1200; ++i) {
            ex.pause(100ms);
            if (!ex.send("1")) return;
        }
    } else {
        ex.reply(200, "{}");
    }
}

int run(const fs::path& state_dir) {
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGTERM);
    sigaddset(&stop_signals, SIGINT);
    // Threads inherit the signal mask, so this must come before the servers are made. The signals
    // then stay pending until the loop below collects them, instead of ending the process on the
    // spot.
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

    auto pki = nivro::test::make_test_pki(state_dir / "pki");
    auto foreign = nivro::test::make_test_pki(state_dir / "foreign-pki");
    // Declared before the server whose handler uses it, so it is destroyed after that server.
    Log requests(state_dir / "requests.log");
    nivro::test::HttpsServer trusted(pki, [&](Exchange& ex) { serve(ex, requests); });
    nivro::test::HttpsServer untrusted(foreign, [](Exchange& ex) { ex.reply(200, "[]"); });
    nivro::test::SilentListener silent;
    nivro::test::ConnectProxy proxy;
    // In Basic credentials the first colon ends the user name, so the password may contain one
    // itself.
    nivro::test::ConnectProxy auth_proxy("nivro:s3cret:p@ss");

    {
        // start waits for the file "state" to appear and reads it at once. Writing under another
        // name, closing and then renaming means it can never find a half-written list of ports.
        fs::path tmp = state_dir / "state.tmp";
        std::ofstream out(tmp);
        out << "https_port=" << trusted.port() << "\nforeign_port=" << untrusted.port()
            << "\nsilent_port=" << silent.port() << "\nproxy_port=" << proxy.port()
            << "\nauth_proxy_port=" << auth_proxy.port()
            << "\nunused_port=" << nivro::test::unused_port() << "\n";
        out.close();
        fs::rename(tmp, state_dir / "state");
    }

    // A forgotten host does not outlive a test session by much.
    const auto give_up = std::chrono::steady_clock::now() + 30min;
    // The proxies return all they have seen so far, so these counts mark what is already in the
    // files. With 2 logged and 5 targets, entries 2 to 4 are added.
    size_t logged = 0;
    size_t auth_logged = 0;
    int refusals_logged = 0;
    timespec tick{0, 50'000'000};
    while (std::chrono::steady_clock::now() < give_up) {
        // Waits up to 50 ms for a stop signal, which also sets the pace of the log copying. A
        // timeout returns -1 and the loop goes on; a signal leaves it, and the servers are shut
        // down by their destructors.
        if (sigtimedwait(&stop_signals, nullptr, &tick) > 0) break;
        auto targets = proxy.targets();
        if (targets.size() > logged) {
            std::ofstream out(state_dir / "proxy.log", std::ios::app);
            for (; logged < targets.size(); ++logged) out << targets[logged] << '\n';
        }
        auto auth_targets = auth_proxy.targets();
        const int refusals = auth_proxy.refusals();
        if (auth_targets.size() > auth_logged || refusals > refusals_logged) {
            std::ofstream out(state_dir / "auth-proxy.log", std::ios::app);
            // Refusals found in one round are written ahead of that round's tunnels, whatever
            // order they came in.
            for (; refusals_logged < refusals; ++refusals_logged) out << "refused\n";
            for (; auth_logged < auth_targets.size(); ++auth_logged)
                out << auth_targets[auth_logged] << '\n';
        }
    }
    return 0;
}

int start(const fs::path& state_dir) {
    fs::create_directories(state_dir);
    // An old "state" would end the wait below at once with dead ports, and the logs are only
    // appended to, so lines of an earlier run would mix with the new ones.
    for (const char* stale : {"state", "requests.log", "proxy.log", "auth-proxy.log"})
        fs::remove(state_dir / stale);
    pid_t pid = fork();
    if (pid < 0) return 1;
    if (pid == 0) {
        // A session of its own keeps the host running when the terminal or shell that started it
        // goes away.
        setsid();
        int log = open((state_dir / "host.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        int null = open("/dev/null", O_RDONLY | O_CLOEXEC);
        // The standard streams are replaced so that the host does not hold the caller's output
        // open; a script reading the output of --start would otherwise wait for the host to end.
        dup2(null, 0);
        dup2(log, 1);
        dup2(log, 2);
        std::ofstream(state_dir / "pid") << getpid() << '\n';
        try {
            // _exit skips the exit handlers and buffered output that the child copied from its
            // parent. By then run has returned and its servers are already gone.
            _exit(run(state_dir));
        } catch (const std::exception& e) {
            std::cerr << "host failed: " << e.what() << '\n';
            _exit(1);
        }
    }
    // 400 rounds of 50 ms allow about 20 seconds for the keys to be made and the servers to start.
    for (int i = 0; i < 400; ++i) {
        if (fs::exists(state_dir / "state")) {
            std::cout << std::ifstream(state_dir / "state").rdbuf();
            return 0;
        }
        int status = 0;
        // WNOHANG only looks: if the child has already ended, there is no use in waiting out the
        // rest of the time.
        if (waitpid(pid, &status, WNOHANG) == pid) break;
        std::this_thread::sleep_for(50ms);
    }
    std::cerr << "the host did not come up; see " << (state_dir / "host.log") << '\n';
    kill(pid, SIGKILL);
    return 1;
}

int stop(const fs::path& state_dir) {
    pid_t pid = 0;
    std::ifstream(state_dir / "pid") >> pid;
    // A missing or unreadable pid file leaves 0, which means nothing to stop and counts as
    // success. The check also matters because kill treats 0 and negative numbers as groups of
    // processes.
    if (pid <= 0) return 0;
    fs::remove(state_dir / "pid");
    if (kill(pid, SIGTERM) != 0) return 0;
    // Signal 0 sends nothing and only tells whether the process exists. It gets about 5 seconds to
    // end by itself before it is killed.
    for (int i = 0; i < 100 && kill(pid, 0) == 0; ++i) std::this_thread::sleep_for(50ms);
    if (kill(pid, 0) == 0) kill(pid, SIGKILL);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::strcmp(argv[1], "--start") == 0) return start(fs::absolute(argv[2]));
    if (argc == 3 && std::strcmp(argv[1], "--stop") == 0) return stop(fs::absolute(argv[2]));
    std::cerr << "usage: nivro-wintest-host --start STATE_DIR | --stop STATE_DIR\n";
    return 64;
}
