// nivro-standin-engine: takes the tunnel engine's place in tests and benchmarks.
//
// Every process of it appends one JSON line to the record file and then waits to be
// killed. The record file is $NIVRO_STANDIN_RECORD, else the executable's own path
// followed by ".record". A line holds "pid", "ppid", "role", "argv", "cwd", "fds" (the
// descriptors it was started with) and "probe" (the value of $NIVRO_STANDIN_PROBE, to
// show that the environment was passed on).
//
// Behaviour for tests, chosen by the environment:
//   NIVRO_STANDIN_EXIT=N         record, then exit at once with status N
//   NIVRO_STANDIN_EXIT_AFTER_MS=T  with NIVRO_STANDIN_EXIT: exit T ms after the start instead
//   NIVRO_STANDIN_SAY_ERR=T      write the line T to the error stream just before that exit
//   NIVRO_STANDIN_EXIT_IF_CONFIG=T  with NIVRO_STANDIN_EXIT: only when the configuration
//                                file ("run -c FILE") holds the text T
//   NIVRO_STANDIN_FLOOD=1        write to the standard output without pause until killed
//   NIVRO_STANDIN_IGNORE_TERM=1  ignore SIGTERM, SIGINT and SIGHUP
//   NIVRO_STANDIN_FORK=1         also fork a process of the same image ("forked") that waits too
//   NIVRO_STANDIN_DETACH=1       fork; the started process exits at once and its orphan
//                                ("detached") records and waits
//   NIVRO_STANDIN_WITHHOLD_STARTED=1  never say that it is up (as a configuration whose log
//                                level hides INFO)
//   NIVRO_STANDIN_STARTED_AFTER_MS=T  come up (serve the web API, say so) T ms after the start,
//                                as the real engine does when its tun start retries
//   NIVRO_STANDIN_HANG_START=1   never come up: no web API, no word that it is up
//   NIVRO_STANDIN_VERSION=V      "version" names V instead of 1.13.2; "-" writes nothing
//                                readable, "hang" never answers
//
// "version" answers as the real engine does (its name and version, then what it was built
// with) and exits 0; it records nothing and ignores the other switches.
// Once up, it logs the real engine's "INFO[0000] sing-box started (0.00s)" when the
// configuration's "log" lets that through (not disabled, no output file, level info or more
// verbose). An exit asked for at once comes before that (an engine that fails has not come up);
// one after NIVRO_STANDIN_EXIT_AFTER_MS comes after it, unless the start is later still.
//
// Like the real engine where rights matter: run on a configuration ("run -c FILE") that
// cannot be parsed, it says so and exits 1; one with an inbound of type "tun" makes it
// create that TUN interface (named by "interface_name") and hold it until it ends, or say
// why it cannot (no CAP_NET_ADMIN: "operation not permitted") and exit 1. It never adds
// addresses or routes.
//
// One with "experimental.clash_api.external_controller" makes it serve the engine's web
// API there before it says that it is up, or fail as the real one does when it cannot
// listen (see clash_api.cpp, also for that API's test switches).
#include <dirent.h>
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "clash_api.h"
#include "engine_log.h"
#include "platform/paths.h"

namespace {

using nlohmann::json;

bool env_on(const char* name) {
    const char* v = std::getenv(name);
    return v && *v && std::string(v) != "0";
}

std::vector<int> open_descriptors() {
    std::vector<int> fds;
    std::unique_ptr<DIR, int (*)(DIR*)> dir(opendir("/proc/self/fd"), closedir);
    if (!dir) return fds;
    const int own = dirfd(dir.get());
    while (dirent* entry = readdir(dir.get())) {
        if (entry->d_name[0] == '.') continue;
        int fd = std::atoi(entry->d_name);
        if (fd != own) fds.push_back(fd);
    }
    return fds;
}

std::filesystem::path record_path() {
    if (const char* p = std::getenv("NIVRO_STANDIN_RECORD"); p && *p) return p;
    auto exe = nivro::platform::executable_path().value_or("nivro-standin-engine");
    return exe.string() + ".record";
}

void record(const char* role, int argc, char** argv) {
    json line;
    line["pid"] = static_cast<long>(getpid());
    line["ppid"] = static_cast<long>(getppid());
    line["role"] = role;
    line["argv"] = json::array();
    for (int i = 0; i < argc; ++i) line["argv"].push_back(argv[i]);
    std::error_code ec;
    line["cwd"] = std::filesystem::current_path(ec).string();
    line["fds"] = open_descriptors();
    const char* probe = std::getenv("NIVRO_STANDIN_PROBE");
    line["probe"] = probe ? json(probe) : json(nullptr);
    std::string text = line.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";

    // One write on an append-only descriptor, so lines of several processes never mix.
    int fd = open(record_path().c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return;
    (void)!write(fd, text.data(), text.size());
    close(fd);
}

// Whether the exit asked for applies to this run.
bool exit_applies(int argc, char** argv) {
    const char* wanted = std::getenv("NIVRO_STANDIN_EXIT_IF_CONFIG");
    if (!wanted || !*wanted) return true;
    if (argc < 4) return false;
    std::ifstream in(argv[3], std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return text.find(wanted) != std::string::npos;
}

[[noreturn]] void fatal(const std::string& text) {
    std::string line = "FATAL[0000] " + text + "\n";
    (void)!write(STDERR_FILENO, line.data(), line.size());
    std::exit(1);
}

std::string lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// The TUN interface of the inbound; its descriptor stays open (and the interface with it)
// for the life of the process.
void create_tun(const json& inbound) {
    const std::string tag = inbound.value("tag", std::string("tun"));
    const std::string name =
        inbound.contains("interface_name") && inbound["interface_name"].is_string()
            ? inbound["interface_name"].get<std::string>()
            : std::string();
    const auto refuse = [&](int error) {
        fatal("start service: initialize inbound/tun[" + tag +
              "]: configure tun interface: " + lower(std::strerror(error)));
    };
    int fd = open("/dev/net/tun", O_RDWR | O_CLOEXEC);
    if (fd < 0) refuse(errno);
    ifreq request{};
    request.ifr_flags = IFF_TUN | IFF_NO_PI;
    std::strncpy(request.ifr_name, name.c_str(), IFNAMSIZ - 1);
    if (ioctl(fd, TUNSETIFF, &request) != 0) refuse(errno);
}

// The configuration of "run -c FILE"; null when there is none to read.
json read_config(int argc, char** argv) {
    if (argc < 4 || std::string(argv[1]) != "run" || std::string(argv[2]) != "-c") return nullptr;
    std::ifstream in(argv[3], std::ios::binary);
    if (!in) return nullptr;
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    json config = json::parse(text, nullptr, false);
    if (config.is_discarded()) fatal(std::string("decode config at ") + argv[3] + ": invalid JSON");
    return config;
}

// What the configuration asks of the system, as the real engine does it at its start.
void start_inbounds(const json& config) {
    if (!config.is_object() || !config.contains("inbounds") || !config["inbounds"].is_array())
        return;
    for (const auto& inbound : config["inbounds"]) {
        if (inbound.is_object() && inbound.value("type", std::string()) == "tun")
            create_tun(inbound);
    }
}

long env_ms(const char* name) {
    const char* v = std::getenv(name);
    return v && *v ? std::atol(v) : 0;
}

[[noreturn]] void wait_for_kill() {
    for (;;) pause();
}

// The real engine's `version` output (cmd/sing-box/cmd_version.go).
int answer_version() {
    const char* wanted = std::getenv("NIVRO_STANDIN_VERSION");
    const std::string version = wanted && *wanted ? wanted : "1.13.2";
    if (version == "hang") wait_for_kill();
    const std::string text = version == "-"
                                 ? std::string("flag provided but not defined: -version\n")
                                 : "sing-box version " + version +
                                       "\n\nEnvironment: go1.25.5 linux/amd64\n"
                                       "Tags: with_gvisor,with_quic,with_utls,with_clash_api\n"
                                       "Revision: 0000000000000000000000000000000000000000\n"
                                       "CGO: disabled\n";
    (void)!write(STDOUT_FILENO, text.data(), text.size());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 2 && std::string(argv[1]) == "version") return answer_version();
    if (env_on("NIVRO_STANDIN_IGNORE_TERM")) {
        signal(SIGTERM, SIG_IGN);
        signal(SIGINT, SIG_IGN);
        signal(SIGHUP, SIG_IGN);
    }
    if (env_on("NIVRO_STANDIN_DETACH")) {
        pid_t pid = fork();
        if (pid != 0) return pid < 0 ? 1 : 0;
        setsid();
        record("detached", argc, argv);
        wait_for_kill();
    }
    record("main", argc, argv);
    const json config = read_config(argc, argv);
    start_inbounds(config);
    const char* code = std::getenv("NIVRO_STANDIN_EXIT");
    const bool exits = code && *code && exit_applies(argc, argv);
    const long exit_after = env_ms("NIVRO_STANDIN_EXIT_AFTER_MS");
    const long up_after = env_ms("NIVRO_STANDIN_STARTED_AFTER_MS");
    const bool comes_up = !env_on("NIVRO_STANDIN_HANG_START") &&
                          (!exits || (exit_after > 0 && up_after < exit_after));
    // Forked before the API's threads and listener exist: the copy holds neither.
    if (!exits && env_on("NIVRO_STANDIN_FORK") && fork() == 0) {
        record("forked", argc, argv);
        wait_for_kill();
    }
    if (comes_up) {
        if (up_after > 0) usleep(static_cast<useconds_t>(up_after) * 1000);
        if (auto error = nivro::standin::start_clash_api(config)) fatal(*error);
        if (!env_on("NIVRO_STANDIN_WITHHOLD_STARTED") && nivro::standin::log_shows_info(config)) {
            char up[64];
            const int n = std::snprintf(up, sizeof up, "INFO[%04ld] sing-box started (%.2fs)\n",
                                        up_after / 1000, static_cast<double>(up_after) / 1000);
            (void)!write(STDOUT_FILENO, up, static_cast<size_t>(n));
        }
    }
    if (exits) {
        const long slept = comes_up ? up_after : 0;
        if (exit_after > slept) usleep(static_cast<useconds_t>(exit_after - slept) * 1000);
        if (const char* say = std::getenv("NIVRO_STANDIN_SAY_ERR"); say && *say) {
            std::string line = std::string(say) + "\n";
            (void)!write(STDERR_FILENO, line.data(), line.size());
        }
        return std::atoi(code);
    }
    if (env_on("NIVRO_STANDIN_FLOOD")) {
        // Numbered, so a reader can tell that the lines keep coming.
        for (unsigned long long n = 0;; ++n) {
            std::string line = "flood line " + std::to_string(n) + " of the stand-in engine\n";
            (void)!write(STDOUT_FILENO, line.data(), line.size());
        }
    }
    wait_for_kill();
}
