// The development Service API: HTTPS on 127.0.0.1 with a CA of its own, for running
// and testing NIVRO without the real service.
#include <pthread.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <mutex>
#include <string>
#include <string_view>

#include "dev_ca.h"
#include "dev_server.h"
#include "engine_config.h"

namespace {

using namespace nivro::devservice;

// Goes to stdout when asked for with --help, and to stderr when the arguments are wrong.
void usage(std::FILE* to) {
    std::fprintf(to,
                 "usage: nivro-devservice [--port N] [--dir FOLDER] [--port-file FILE] [--delay-file FILE]\n"
                 "  --port N          port on 127.0.0.1 (default %d; 0 picks a free one)\n"
                 "  --dir FOLDER      where the development CA and certificate are kept\n"
                 "                    (default %s); clients trust FOLDER/ca.pem\n"
                 "  --port-file FILE  write the port there once the service listens\n"
                 "  --delay-file FILE each answer first waits the milliseconds written there\n",
                 NIVRO_DEVSERVICE_DEFAULT_PORT, NIVRO_DEVSERVICE_DEFAULT_DIR);
}

// Accepts one to five decimal digits and no sign or space. Five digits cannot overflow an int, so
// the range is checked once at the end: "70000" is read in full, then refused. On failure `port`
// keeps its old value.
bool read_port(std::string_view text, int& port) {
    if (text.empty() || text.size() > 5) return false;
    int value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + (c - '0');
    }
    if (value > 65535) return false;
    port = value;
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    int port = NIVRO_DEVSERVICE_DEFAULT_PORT;
    std::filesystem::path folder = NIVRO_DEVSERVICE_DEFAULT_DIR;
    std::filesystem::path port_file;
    std::filesystem::path delay_file;
    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i];
        bool has_value = i + 1 < argc;
        // An option without its value matches none of the branches below and ends in the usage
        // text with exit status 2.
        if (arg == "--help" || arg == "-h") {
            usage(stdout);
            return 0;
        } else if (arg == "--port" && has_value && read_port(argv[i + 1], port)) {
            // read_port ran in the condition and has already stored the number, so only its
            // argument is left to skip. A bad number makes the condition false and falls through
            // to the usage text.
            ++i;
        } else if (arg == "--dir" && has_value) {
            folder = argv[++i];
        } else if (arg == "--port-file" && has_value) {
            port_file = argv[++i];
        } else if (arg == "--delay-file" && has_value) {
            delay_file = argv[++i];
        } else {
            usage(stderr);
            return 2;
        }
    }

    // Every thread started from here on inherits the blocked set, so only sigwait
    // below sees these signals.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    sigaddset(&stop_signals, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
    // Writing to a connection the client has closed then returns an error instead of ending the
    // process.
    std::signal(SIGPIPE, SIG_IGN);

    auto identity = load_or_create_identity(folder);
    // Failures while starting exit with 1, which sets them apart from the 2 for wrong arguments.
    if (auto* problem = std::get_if<std::string>(&identity)) {
        std::cerr << "nivro-devservice: " << *problem << '\n';
        return 1;
    }
    auto& id = std::get<ServerIdentity>(identity);

    std::string key = make_proxy_key();
    // An empty key means that none could be made; starting anyway would hand out configurations
    // without one.
    if (key.empty()) {
        std::cerr << "nivro-devservice: no randomness for the proxy key\n";
        return 1;
    }

    // Declared before `started` so that it outlives the server, whose threads lock it for each log
    // line.
    std::mutex log_lock;
    auto started = DevServer::start(id, port, std::move(key), [&log_lock](const std::string& line) {
        std::lock_guard hold(log_lock);
        std::cerr << line << std::endl;
    }, delay_file);
    if (auto* problem = std::get_if<std::string>(&started)) {
        std::cerr << "nivro-devservice: " << *problem << '\n';
        return 1;
    }
    auto& server = *std::get<std::unique_ptr<DevServer>>(started);

    {
        // The server is already answering, so request lines may arrive now; the lock keeps this
        // message in one piece.
        std::lock_guard hold(log_lock);
        std::error_code ec;
        // If the absolute path cannot be found, the path is shown as it was given.
        auto ca_shown = std::filesystem::absolute(id.ca_file, ec);
        std::cerr << "nivro-devservice: " << (id.created ? "made" : "reusing")
                  << " the development CA " << (ec ? id.ca_file : ca_shown).string() << '\n'
                  << "nivro-devservice: serving https://127.0.0.1:" << server.port()
                  << "/api/nivro (Ctrl+C stops)" << std::endl;
    }
    if (!port_file.empty()) {
        // Written whole then renamed: a script polling for it never reads half a number.
        auto temp = port_file;
        // The temporary file sits beside the target, so the rename stays within one file system
        // and replaces the target in one step.
        temp += ".tmp";
        std::error_code ec;
        {
            // The inner block closes the file before the rename. The explicit flush brings out
            // write errors, such as a full disk, that would otherwise pass unnoticed when the
            // stream is destroyed.
            std::ofstream out(temp, std::ios::trunc);
            out << server.port() << '\n';
            if (!out.flush()) ec = std::make_error_code(std::errc::io_error);
        }
        if (!ec) std::filesystem::rename(temp, port_file, ec);
        if (ec) {
            std::cerr << "nivro-devservice: cannot write " << port_file.string() << '\n';
            // Leaving here destroys `started`, which stops the server and joins its thread.
            return 1;
        }
    }

    int signal = 0;
    // Blocks the main thread until one of the three signals arrives; the requests are served on
    // other threads meanwhile.
    sigwait(&stop_signals, &signal);
    // Must come before taking log_lock: stop() waits for requests in progress, and those need the
    // lock to write their own lines.
    server.stop();
    std::lock_guard hold(log_lock);
    std::cerr << "nivro-devservice: stopped" << std::endl;
    return 0;
}
