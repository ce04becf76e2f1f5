// One get_routes against a loopback HTTPS service next to the same request made by the
// curl command-line tool, in the same run and interleaved:
//   in-process  request_service, as a command body runs it
//   invoke      the nivro-invoke program (a process start, like curl's)
//   curl        curl -s --http1.1 with our user agent, Accept and trust store
// Usage: nivro-request-bench [N]   (default 200 rounds)
#include <cstdio>

#include "bench_support.h"
#include "core/service_request.h"

int main(int argc, char** argv) {
    using namespace nivro;
    const int rounds = bench::iterations(argc, argv, 200);
    test::TempDir dir;
    auto pki = test::make_test_pki(dir.path() / "pki");
    bench::ServiceProcess service(pki);
    auto bundle = bench::trust_bundle(pki, dir.path());
    ServiceEndpoint endpoint{service.base_url(), pki.ca_pem};

    const std::vector<std::string> invoke_args = {"--service", service.base_url(), "--ca",
                                                  pki.ca_pem.string(), "get_routes"};
    const auto curl_args = bench::curl_request(bundle, service.base_url() + "/routes");

    // The same bytes each way, or the comparison means nothing.
    const auto expected = nlohmann::json::parse(bench::routes_body());
    auto ours = request_service(endpoint, "GET", "/routes");
    auto via_invoke = test::run_program(test::invoke_program(), invoke_args, dir.path());
    auto via_curl = test::run_program("/usr/bin/curl", curl_args, dir.path());
    if (ours != expected || nlohmann::json::parse(via_invoke.out, nullptr, false) != expected ||
        via_curl.out != bench::routes_body()) {
        std::fprintf(stderr, "answers differ:\n%s\n%s%s\n", ours.dump().c_str(),
                     via_invoke.out.c_str(), via_curl.out.c_str());
        return 1;
    }

    std::vector<double> in_process, invoke, curl;
    for (int i = 0; i < rounds; ++i) {
        auto t = bench::Clock::now();
        request_service(endpoint, "GET", "/routes");
        in_process.push_back(bench::ms_since(t));
        t = bench::Clock::now();
        test::run_program(test::invoke_program(), invoke_args, dir.path());
        invoke.push_back(bench::ms_since(t));
        t = bench::Clock::now();
        test::run_program("/usr/bin/curl", curl_args, dir.path());
        curl.push_back(bench::ms_since(t));
    }
    double m_in = bench::median(in_process), m_inv = bench::median(invoke),
           m_curl = bench::median(curl);
    std::printf("get_routes, %d rounds, medians in ms\n", rounds);
    std::printf("  in-process request   %8.3f   ratio to curl %.2f\n", m_in, m_in / m_curl);
    std::printf("  nivro-invoke process %8.3f   ratio to curl %.2f\n", m_inv, m_inv / m_curl);
    std::printf("  curl process         %8.3f\n", m_curl);
    return 0;
}
