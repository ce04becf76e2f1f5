// Soak: connect/disconnect cycles in one process against a loopback service with the
// stand-in engine. Reports cycles per second, engines left running, unreaped
// children and this process's open descriptors before and after.
// Usage: nivro-soak-bench [CYCLES]   (default 1000)
#include <cstdio>

#include "bench_support.h"
#include "core/core_commands.h"

namespace {

// Processes of the current user running `image`.
int running(const std::string& image) {
    int n = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        std::error_code ec;
        auto exe = std::filesystem::read_symlink(entry.path() / "exe", ec);
        if (!ec && exe.filename().string().rfind(image, 0) == 0) ++n;
    }
    return n;
}

}  // namespace

int main(int argc, char** argv) {
    using namespace nivro;
    const int cycles = bench::iterations(argc, argv, 1000);
    bench::CoreRig rig;
    auto& folder = rig.folder;
    auto& bodies = rig.bodies;
    const nlohmann::json args = {{"route", "SE"}, {"procs", nlohmann::json::array({"cs2.exe"})}};

    const int fds_before = bench::open_descriptors();
    int failures = 0;
    int engines_while_connected = 0;
    auto start = bench::Clock::now();
    for (int i = 0; i < cycles; ++i) {
        auto result = std::get<nlohmann::json>(dispatch(bodies, "connect", args));
        if (result.value("tunnel", false) != true) ++failures;
        if (i % 100 == 0) engines_while_connected += running(folder.image());
        dispatch(bodies, "disconnect", nlohmann::json::object());
    }
    double seconds = bench::ms_since(start) / 1000;
    const int fds_after = bench::open_descriptors();

    std::printf("soak: %d connect/disconnect cycles in %.2f s: %.1f cycles/s\n", cycles, seconds,
                cycles / seconds);
    std::printf("  failed connects            %d\n", failures);
    std::printf("  engines seen when sampled  %d of %d samples\n", engines_while_connected,
                (cycles + 99) / 100);
    std::printf("  engines left running       %d\n", running(folder.image()));
    std::printf("  unreaped children          %zu\n", test::zombie_children().size());
    std::printf("  open descriptors           %d before, %d after\n", fds_before, fds_after);
    return failures == 0 && running(folder.image()) == 0 && test::zombie_children().empty() &&
                   fds_before == fds_after
               ? 0
               : 1;
}
