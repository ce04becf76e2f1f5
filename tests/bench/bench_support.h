// Shared by the tunnel benchmarks: a loopback service in a process of its own (so
// that this process's descriptors and children are ours alone), timing and medians.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/core_commands.h"
#include "support/https_server.h"
#include "support/test_pki.h"
#include "unit/tunnel_test_support.h"

namespace nivro::bench {

using Clock = std::chrono::steady_clock;

inline double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

inline double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    std::size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

inline const char* routes_body() {
    return R"([{"id":"SE","name":"Sweden","city":"Stockholm","ping":24,"best":true},)"
           R"({"id":"DE","name":"Germany","city":"Frankfurt","ping":28},)"
           R"({"id":"NL","name":"Netherlands","city":"Amsterdam","ping":31},)"
           R"({"id":"FR","name":"France","city":"Paris","ping":35},)"
           R"({"id":"TR","name":"Turkey","city":"Istanbul","ping":42}])";
}

inline const char* config_body() {
    return R"({"log":{"level":"warn"},"inbounds":[{"type":"tun","tag":"tun-in","address":["172.19.0.1/30"],)"
           R"("auto_route":true,"strict_route":true}],"outbounds":[{"type":"vless","tag":"proxy",)"
           R"("server":"se1.example","server_port":443,"uuid":"00000000-0000-4000-8000-000000000000"},)"
           R"({"type":"direct","tag":"direct"}],"route":{"final":"proxy","auto_detect_interface":true}})";
}

// The Service API on loopback, served from a child process: GET /routes, GET /config,
// POST /connect. Ends with this object.
class ServiceProcess {
  public:
    explicit ServiceProcess(const test::TestPki& pki) {
        int ready[2];
        int hold[2];
        if (::pipe(ready) != 0 || ::pipe(hold) != 0) std::abort();
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(ready[0]);
            ::close(hold[1]);
            {
                test::HttpsServer server(pki, [](test::Exchange& ex) {
                    const std::string& target = ex.request().target;
                    if (target == "/api/nivro/routes") {
                        ex.reply(200, routes_body());
                    } else if (target.rfind("/api/nivro/config?", 0) == 0) {
                        ex.reply(200, config_body());
                    } else if (target == "/api/nivro/connect") {
                        ex.reply(200, R"({"route":"SE","ping":31,"was":94})");
                    } else {
                        ex.reply(404, "");
                    }
                });
                int port = server.port();
                (void)!::write(ready[1], &port, sizeof port);
                char c;
                while (::read(hold[0], &c, 1) > 0) {
                }
            }
            ::_exit(0);
        }
        ::close(ready[1]);
        ::close(hold[0]);
        hold_fd_ = hold[1];
        if (::read(ready[0], &port_, sizeof port_) != sizeof port_) std::abort();
        ::close(ready[0]);
    }
    ~ServiceProcess() {
        ::close(hold_fd_);
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }
    ServiceProcess(const ServiceProcess&) = delete;
    ServiceProcess& operator=(const ServiceProcess&) = delete;

    std::string base_url() const {
        return "https://127.0.0.1:" + std::to_string(port_) + "/api/nivro";
    }

  private:
    pid_t pid_ = -1;
    int hold_fd_ = -1;
    int port_ = 0;
};

// The core as the command worker runs it: a loopback service, the stand-in engine in a
// program folder of its own (recording nothing), and the command bodies over them.
struct CoreRig {
    test::TempDir dir;
    test::TestPki pki = test::make_test_pki(dir.path() / "pki");
    ServiceProcess service{pki};
    test::EngineFolder folder;
    test::ScopedEnv no_record{"NIVRO_STANDIN_RECORD", "/dev/null"};
    CoreConfig config = [this] {
        CoreConfig c;
        c.service = ServiceEndpoint{service.base_url(), pki.ca_pem};
        c.program_dir = folder.dir();
        c.engine_image = folder.image();
        return c;
    }();
    AppState state;
    CommandBodies bodies = make_command_bodies(config, state);
};

// The system's trust store with the test CA added: what our client trusts, for curl.
inline std::filesystem::path trust_bundle(const test::TestPki& pki,
                                          const std::filesystem::path& dir) {
    auto path = dir / "bundle.pem";
    std::ofstream out(path, std::ios::binary);
    out << test::read_file("/etc/ssl/certs/ca-certificates.crt") << test::read_file(pki.ca_pem);
    return path;
}

// curl's arguments for the request our client makes: HTTP/1.1, our user agent and Accept,
// our trust store; `extra` (a POST body, say) goes before the address.
inline std::vector<std::string> curl_request(const std::filesystem::path& bundle, const std::string& url,
                                             const std::vector<std::string>& extra = {}) {
    std::vector<std::string> args = {"-s", "--http1.1", "-A", "NIVRO/0.1", "-H", "Accept: */*",
                                     "--cacert", bundle.string()};
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back(url);
    return args;
}

inline int open_descriptors() {
    int n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
    return n - 1;  // the iterator's own
}

inline int iterations(int argc, char** argv, int fallback) {
    return argc > 1 ? std::max(1, std::atoi(argv[1])) : fallback;
}

}  // namespace nivro::bench
