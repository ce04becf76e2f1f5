// nivro-shell-probe X Y IDLE_SECONDS [--then COMMAND] [--cpu SECONDS] -- PROGRAM ARGS...
// Starts PROGRAM and reports, on one line:
//   first_paint_ms: from just before the start to the first frame in which the screen pixel
//                   at X,Y shows the page's gold connect button fading in (polled every 2 ms);
//   cpu_pct:        with --cpu, the CPU time of PROGRAM and all its descendants over SECONDS,
//                   in percent of one core, taken after the idle time;
//   cpu_by:         the same by process name (name:percent, comma-separated);
//   pss_kb:         after IDLE_SECONDS more (and the CPU window), the summed PSS of PROGRAM and
//                   all its descendants;
//   processes:      how many processes that sum covers.
// --then runs COMMAND with sh right after the first paint (a click, a close), before the idle
// time. Then ends the whole process tree.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

struct DisplayClose {
    void operator()(Display* d) const { XCloseDisplay(d); }
};

std::map<pid_t, pid_t> parents() {
    std::map<pid_t, pid_t> out;
    std::unique_ptr<DIR, int (*)(DIR*)> proc(opendir("/proc"), closedir);
    while (dirent* e = readdir(proc.get())) {
        const pid_t pid = std::atoi(e->d_name);
        if (pid <= 0) continue;
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string line;
        if (!std::getline(stat, line)) continue;
        const auto close = line.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(line.substr(close + 2));
        char state;
        pid_t ppid;
        rest >> state >> ppid;
        out[pid] = ppid;
    }
    return out;
}

std::set<pid_t> tree_of(pid_t root) {
    std::set<pid_t> tree{root};
    auto all = parents();
    for (bool grew = true; grew;) {
        grew = false;
        for (auto [pid, ppid] : all) {
            if (tree.count(ppid) && !tree.count(pid)) {
                tree.insert(pid);
                grew = true;
            }
        }
    }
    return tree;
}

std::string comm_of(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
    std::string name;
    std::getline(in, name);
    return name;
}

// utime + stime in clock ticks.
long cpu_ticks(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return 0;
    const auto close = line.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream rest(line.substr(close + 2));
    std::string field;
    long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && rest >> field; ++i) {
        if (i == 14) utime = std::atol(field.c_str());
        if (i == 15) stime = std::atol(field.c_str());
    }
    return utime + stime;
}

std::map<pid_t, long> tree_ticks(pid_t root) {
    std::map<pid_t, long> out;
    for (pid_t p : tree_of(root)) out[p] = cpu_ticks(p);
    return out;
}

long pss_kb(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
    std::string key;
    long value = 0;
    while (in >> key) {
        if (key == "Pss:") {
            in >> value;
            return value;
        }
        std::string rest;
        std::getline(in, rest);
    }
    return 0;
}

// The gold button on its first frame: the view fades in, so a fifth of its colour over the
// navy background already counts; a blank window (white, black or navy) never does.
bool gold(unsigned long pixel) {
    const int r = (pixel >> 16) & 0xff, b = pixel & 0xff;
    return r >= 60 && r > b + 30;
}

}  // namespace

int main(int argc, char** argv) {
    std::string then;
    int cpu_seconds = 0;
    int program = 4;
    while (program + 1 < argc && std::string(argv[program]) != "--") {
        const std::string opt = argv[program];
        if (opt == "--then") {
            then = argv[program + 1];
        } else if (opt == "--cpu") {
            cpu_seconds = std::atoi(argv[program + 1]);
        } else {
            break;
        }
        program += 2;
    }
    if (argc < 5 || program + 1 >= argc || std::string(argv[program]) != "--") {
        std::fprintf(stderr,
                     "usage: nivro-shell-probe X Y IDLE_SECONDS [--then COMMAND] [--cpu SECONDS] "
                     "-- PROGRAM ARGS...\n");
        return 64;
    }
    const int x = std::atoi(argv[1]), y = std::atoi(argv[2]), idle = std::atoi(argv[3]);
    std::unique_ptr<Display, DisplayClose> dpy(XOpenDisplay(nullptr));
    if (!dpy) return 2;
    const Window root = DefaultRootWindow(dpy.get());

    const auto t0 = std::chrono::steady_clock::now();
    const pid_t child = fork();
    if (child == 0) {
        setpgid(0, 0);
        execvp(argv[program + 1], argv + program + 1);
        _exit(127);
    }
    double first_paint = -1;
    while (std::chrono::steady_clock::now() - t0 < std::chrono::seconds(60)) {
        XImage* img = XGetImage(dpy.get(), root, x, y, 1, 1, AllPlanes, ZPixmap);
        const bool painted = img && gold(XGetPixel(img, 0, 0));
        if (img) XDestroyImage(img);
        if (painted) {
            first_paint = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    if (!then.empty() && first_paint >= 0 && std::system(then.c_str()) != 0) {
        std::fprintf(stderr, "--then command failed\n");
    }
    std::this_thread::sleep_for(std::chrono::seconds(idle));
    std::string cpu;
    if (cpu_seconds > 0) {
        // A process that starts inside the window counts all its time; one that ends, none.
        auto before = tree_ticks(child);
        const auto c0 = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(std::chrono::seconds(cpu_seconds));
        auto after = tree_ticks(child);
        const double secs =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - c0).count();
        long ticks = 0;
        std::map<std::string, long> by_name;
        for (auto [pid, t] : after) {
            const long used = t - (before.count(pid) ? before[pid] : 0);
            ticks += used;
            by_name[comm_of(pid)] += used;
        }
        const double tick = 1.0 / static_cast<double>(sysconf(_SC_CLK_TCK));
        char text[64];
        std::snprintf(text, sizeof text, " cpu_pct=%.2f", 100.0 * static_cast<double>(ticks) * tick / secs);
        cpu = text;
        // Where it went, by process name (a tick is 10 ms: read small shares as such).
        cpu += " cpu_by=";
        bool first = true;
        for (auto [name, used] : by_name) {
            if (!used) continue;
            std::snprintf(text, sizeof text, "%s%s:%.2f", first ? "" : ",", name.c_str(),
                          100.0 * static_cast<double>(used) * tick / secs);
            cpu += text;
            first = false;
        }
    }
    long total = 0;
    auto tree = tree_of(child);
    for (pid_t p : tree) total += pss_kb(p);
    std::printf("first_paint_ms=%.0f%s pss_kb=%ld processes=%zu\n", first_paint, cpu.c_str(), total,
                tree.size());
    std::fflush(stdout);

    for (pid_t p : tree_of(child)) kill(p, SIGKILL);
    kill(-child, SIGKILL);
    waitpid(child, nullptr, 0);
    return first_paint < 0 ? 1 : 0;
}
