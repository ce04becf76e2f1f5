// One connect (in-process, as the command worker runs it; no engine running before)
// next to its parts done bare: curl's GET /config, curl's POST /connect and one start
// of the stand-in engine, in the same run and interleaved. The nivro-invoke program's
// connect (a process start included) is shown too.
// Usage: nivro-connect-overhead-bench [N]   (default 100 rounds)
#include <cstdio>

#include "bench_support.h"
#include "core/core_commands.h"

// Runs every variant once per round, so that a change in machine load falls on all of them alike,
// and compares medians at the end. One untimed connect comes first and ends the program with 1
// unless it brings the service's answer. Each connect must find no engine running, so whatever a
// step started is ended after its clock has been read and before the next connect. The in-process
// calls, curl and nivro-invoke share one CoreRig, hence the same service and engine.
int main(int argc, char** argv) {
    using namespace nivro;
    const int rounds = bench::iterations(argc, argv, 100);
    bench::CoreRig rig;
    auto& dir = rig.dir;
    auto& pki = rig.pki;
    auto& service = rig.service;
    auto& folder = rig.folder;
    auto& bodies = rig.bodies;
    auto bundle = bench::trust_bundle(pki, dir.path());

    // The space in the second name is written %20 because this string goes into the URL as it
    // stands; the JSON arguments below carry the plain space.
    const auto curl_get = bench::curl_request(
        bundle, service.base_url() + "/config?route=SE&procs=cs2.exe,League%20of%20Legends.exe");
    const auto curl_post =
        bench::curl_request(bundle, service.base_url() + "/connect",
                            {"-H", "Content-Type: application/json", "--data-binary", R"({"route":"SE"})"});
    const std::vector<std::string> invoke_args = {
        "--service",     service.base_url(),
        "--ca",          pki.ca_pem.string(),
        "--program-dir", folder.dir().string(),
        "--engine",      folder.image(),
        "connect",       R"({"procs":["cs2.exe","League of Legends.exe"]})"};
    const nlohmann::json args = {
        {"procs", nlohmann::json::array({"cs2.exe", "League of Legends.exe"})}};

    // Ping 31 is what the service process answers to POST /connect, so this value shows that the
    // connect went through to it. The loop drops its results, which leaves this as the one check.
    auto first = std::get<nlohmann::json>(dispatch(bodies, "connect", args));
    if (first.value("ok", false) != true || first.value("ping", 0) != 31) {
        std::fprintf(stderr, "connect failed: %s\n", first.dump().c_str());
        return 1;
    }
    dispatch(bodies, "disconnect", nlohmann::json::object());

    std::vector<double> connect, get, post, start, bare_sum, invoke;
    for (int i = 0; i < rounds; ++i) {
        auto t = bench::Clock::now();
        dispatch(bodies, "connect", args);
        connect.push_back(bench::ms_since(t));
        dispatch(bodies, "disconnect", nlohmann::json::object());

        t = bench::Clock::now();
        test::run_program("/usr/bin/curl", curl_get, dir.path());
        get.push_back(bench::ms_since(t));
        t = bench::Clock::now();
        test::run_program("/usr/bin/curl", curl_post, dir.path());
        post.push_back(bench::ms_since(t));
        t = bench::Clock::now();
        auto child = platform::start_process(folder.engine(), {"run", "-c", "x"}, folder.dir());
        start.push_back(bench::ms_since(t));
        // Summed per round, since a median of sums is not the sum of medians: get 1, 5, 2 and post
        // 5, 1, 2 have medians 2 + 2 = 4, but the sums 6, 6, 4 have median 6.
        bare_sum.push_back(get.back() + post.back() + start.back());
        if (auto* c = std::get_if<platform::ChildProcess>(&child)) {
            platform::kill_process(*c);
            platform::wait_process(*c);
        }

        t = bench::Clock::now();
        test::run_program(test::invoke_program(), invoke_args, dir.path());
        invoke.push_back(bench::ms_since(t));
        // The engine behind nivro-invoke's connect has no handle in this process, so it is found
        // by its executable.
        platform::kill_by_executable(folder.engine());
        test::reap_children();
    }
    double m_connect = bench::median(connect), m_sum = bench::median(bare_sum);
    std::printf("connect, %d rounds, medians in ms\n", rounds);
    std::printf("  connect in-process         %8.3f   ratio to the bare sum %.2f\n", m_connect,
                m_connect / m_sum);
    std::printf("  nivro-invoke connect       %8.3f   ratio to the bare sum %.2f\n",
                bench::median(invoke), bench::median(invoke) / m_sum);
    std::printf("  bare sum (median of sums)  %8.3f\n", m_sum);
    std::printf("    curl GET /config         %8.3f\n", bench::median(get));
    std::printf("    curl POST /connect       %8.3f\n", bench::median(post));
    std::printf("    stand-in engine start    %8.3f\n", bench::median(start));
    return 0;
}
