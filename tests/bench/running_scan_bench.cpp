// One get_running scan of /proc with the catalog's 66 image names while this process has
// N sleeping children of its own (default 1000), each shown as Wine shows a Windows
// program (a Windows path in argv[0]) and none of them a catalog name, so that every
// process is read to the end. The same scan before the children start is shown too.
// Exits non-zero when the median scan with the children takes 20 ms or more.
// Usage: nivro-running-scan-bench [ROUNDS] [CHILDREN]   (default 200 rounds, 1000 children)
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench_support.h"
#include "core/running_command.h"
#include "platform/running_processes.h"

namespace {

using namespace nivro;

// Both the bare scan and the command body get this same list, so their timings compare. The
// children's names, game-0.exe and up, must stay out of it: main takes a match as a failure.
const std::vector<std::string> catalog = {"cs2.exe",
                                          "csgo.exe",
                                          "dota2.exe",
                                          "VALORANT-Win64-Shipping.exe",
                                          "TslGame.exe",
                                          "r5apex.exe",
                                          "r5apex_dx12.exe",
                                          "FortniteClient-Win64-Shipping.exe",
                                          "cod.exe",
                                          "GTA5.exe",
                                          "GTA5_Enhanced.exe",
                                          "RainbowSix.exe",
                                          "RainbowSix_Vulkan.exe",
                                          "League of Legends.exe",
                                          "Overwatch.exe",
                                          "RustClient.exe",
                                          "destiny2.exe",
                                          "Warframe.x64.exe",
                                          "Discovery.exe",
                                          "MarvelRivals.exe",
                                          "project8.exe",
                                          "NarakaBladepoint.exe",
                                          "aces.exe",
                                          "DeadByDaylight-Win64-Shipping.exe",
                                          "WorldOfTanks.exe",
                                          "wot.exe",
                                          "RobloxPlayerBeta.exe",
                                          "Minecraft.Windows.exe",
                                          "Standoff2.exe",
                                          "EscapeFromTarkov.exe",
                                          "GenshinImpact.exe",
                                          "StarRail.exe",
                                          "Client-Win64-Shipping.exe",
                                          "PathOfExile.exe",
                                          "PathOfExileSteam.exe",
                                          "TheDivision2.exe",
                                          "NewWorld.exe",
                                          "LOSTARK.exe",
                                          "SoTGame.exe",
                                          "HaloInfinite.exe",
                                          "BF2042.exe",
                                          "Paladins.exe",
                                          "Brawlhalla.exe",
                                          "HuntGame.exe",
                                          "SquadGame.exe",
                                          "HLL-Win64-Shipping.exe",
                                          "Chivalry2-Win64-Shipping.exe",
                                          "DeltaForceClient-Win64-Shipping.exe",
                                          "Once Human.exe",
                                          "WorldOfWarships64.exe",
                                          "Wow.exe",
                                          "Diablo IV.exe",
                                          "crossfire.exe",
                                          "L2.exe",
                                          "Discord.exe",
                                          "Telegram.exe",
                                          "obs64.exe",
                                          "steam.exe",
                                          "chrome.exe",
                                          "firefox.exe",
                                          "msedge.exe",
                                          "Spotify.exe",
                                          "Twitch.exe",
                                          "Zoom.exe",
                                          "ts3client_win64.exe",
                                          "WhatsApp.exe"};

// Owns the sleeping children and ends them on each return from main, early ones included. All are
// killed before the first wait, so they die side by side instead of one after another; the waits
// then collect them, leaving no zombies. The pids must be direct children not yet waited for.
struct Children {
    std::vector<pid_t> pids;
    ~Children() {
        for (pid_t pid : pids) ::kill(pid, SIGKILL);
        for (pid_t pid : pids) ::waitpid(pid, nullptr, 0);
    }
};

// Counts the processes listed in /proc at this moment, this one included. With own_only, the owner
// of the /proc entry must be the current user, and a process that ends between the listing and the
// stat is left out.
int count_processes(bool own_only) {
    int n = 0;
    const uid_t me = ::getuid();
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        // Process entries have names of digits only: "1234" is kept, "self" and "meminfo" are
        // skipped.
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        struct stat st {};
        if (own_only && (::stat(entry.path().c_str(), &st) != 0 || st.st_uid != me)) continue;
        ++n;
    }
    return n;
}

// Keeps the text before the third space, the three averages: "0.52 0.58 0.59 1/345 6789" has
// spaces at 4, 9 and 14, so the first 14 characters remain.
std::string load_average() {
    std::string text = test::read_file("/proc/loadavg");
    auto cut = text.find(' ', text.find(' ', text.find(' ') + 1) + 1);
    return text.substr(0, cut);
}

// Seconds and microseconds joined in milliseconds: 2 s and 500000 us give 2500.
double cpu_ms(const timeval& t) {
    return t.tv_sec * 1000.0 + t.tv_usec / 1000.0;
}

// Wall times, and the processor time this process spent per scan in user space and in the
// kernel: on a loaded machine the wall time is mostly waiting for a core.
struct Timing {
    // All in milliseconds. The first three describe single scans; user and sys are averages over
    // all rounds.
    double median, p95, max, user, sys;
};

// Times each call on its own, but reads the processor time once around the whole loop and divides
// it by the rounds. It needs at least one round, or there would be no last element and a division
// by zero. The scan's result is dropped, so callers check beforehand that it works.
template <typename Scan>
Timing time_scans(int rounds, Scan scan) {
    std::vector<double> ms;
    rusage before{}, after{};
    ::getrusage(RUSAGE_SELF, &before);
    for (int i = 0; i < rounds; ++i) {
        auto t = bench::Clock::now();
        scan();
        ms.push_back(bench::ms_since(t));
    }
    ::getrusage(RUSAGE_SELF, &after);
    std::vector<double> sorted = ms;
    std::sort(sorted.begin(), sorted.end());
    // The index stays inside the vector for any size from 1: 200 rounds give 190, one round gives
    // 0.
    return {bench::median(ms), sorted[sorted.size() * 95 / 100], sorted.back(),
            (cpu_ms(after.ru_utime) - cpu_ms(before.ru_utime)) / rounds,
            (cpu_ms(after.ru_stime) - cpu_ms(before.ru_stime)) / rounds};
}

// How long one trivial system call takes here, for scale.
double syscall_us() {
    constexpr int n = 200000;
    auto t = bench::Clock::now();
    // Called through syscall() so that every pass really enters the kernel.
    for (int i = 0; i < n; ++i) ::syscall(SYS_getppid);
    return bench::ms_since(t) * 1000.0 / n;
}

void print(const char* what, int all, int own, const Timing& t) {
    std::printf("  %5d processes (%5d ours)  %-12s %7.3f / %7.3f / %7.3f   cpu %6.3f + %6.3f\n",
                all, own, what, t.median, t.p95, t.max, t.user, t.sys);
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = bench::iterations(argc, argv, 200);
    const int wanted_children = argc > 2 ? std::max(1, std::atoi(argv[2])) : 1000;
    const std::string load_before = load_average();

    // The timed calls ignore their results, so a scan that cannot work at all has to be caught
    // here.
    auto check = platform::running_images(catalog);
    if (!check) {
        std::fprintf(stderr, "the scan failed\n");
        return 1;
    }
    const int before_all = count_processes(false), before_own = count_processes(true);
    const Timing bare = time_scans(rounds, [] { platform::running_images(catalog); });

    // Declared ahead of the forks, so that a return halfway through still ends those already
    // started.
    Children children;
    // The argument to sleep, in seconds: the measurements have to finish within that time, or
    // children start to leave the process list.
    std::string seconds = "1000";
    for (int i = 0; i < wanted_children; ++i) {
        std::string argv0 =
            "C:\\Games\\Stand-in " + std::to_string(i) + "\\game-" + std::to_string(i) + ".exe";
        char* child_argv[] = {argv0.data(), seconds.data(), nullptr};
        pid_t pid = ::fork();
        if (pid == 0) {
            // Gone with the benchmark, however it ends.
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            ::execv("/usr/bin/sleep", child_argv);
            ::_exit(127);
        }
        // When no more processes can be made, the run goes on with those it has; the printed
        // counts show how many there were.
        if (pid < 0) break;
        children.pids.push_back(pid);
    }
    // Every child has run its exec once its argv[0] shows.
    for (pid_t pid : children.pids) {
        // Until its exec a child still shows the benchmark's own arguments, which the prefix test
        // tells apart. A child whose exec failed never shows the prefix, so it ends the run after
        // 10000 sleeps of 1 ms, at least 10 s.
        const std::string cmdline = "/proc/" + std::to_string(pid) + "/cmdline";
        for (int waited = 0; test::read_file(cmdline).rfind("C:\\Games\\", 0) != 0; ++waited) {
            if (waited == 10000) {
                std::fprintf(stderr, "child %d did not start\n", static_cast<int>(pid));
                return 1;
            }
            ::usleep(1000);
        }
    }
    const int with_all = count_processes(false), with_own = count_processes(true);

    // An empty result is the only good one. A catalog program really running on this machine also
    // stops the benchmark here, as its match would change the work being timed.
    auto found = platform::running_images(catalog);
    if (!found || !found->empty()) {
        std::fprintf(stderr, "the scan found what does not run: %zu names\n",
                     found ? found->size() : 0);
        return 1;
    }
    const Timing loaded = time_scans(rounds, [] { platform::running_images(catalog); });
    // The same names and processes as the scan above, so the difference is what the command body
    // adds.
    const Timing command = time_scans(rounds, [] { get_running_command(catalog); });
    const std::string load_after = load_average();

    std::printf(
        "get_running over /proc, %zu names, %d rounds; wall ms median / p95 / max, "
        "cpu ms per scan user + system\n",
        catalog.size(), rounds);
    print("scan", before_all, before_own, bare);
    print("scan", with_all, with_own, loaded);
    print("command body", with_all, with_own, command);
    // Milliseconds become microseconds per process: a median of 15 ms over 1010 processes gives
    // 14.9 us.
    std::printf("  per process of ours (median scan): %.1f us; one getppid system call: %.2f us\n",
                1000.0 * loaded.median / with_own, syscall_us());
    std::printf("  load average before %s, after %s\n", load_before.c_str(), load_after.c_str());
    // Only the bare scan with the children decides, by its median: 19.9 passes, exactly 20.0
    // fails. The p95, the maximum and the command body are shown but not judged.
    return loaded.median < 20.0 ? 0 : 1;
}
