// nivro-shell-probe X Y IDLE_SECONDS -- PROGRAM ARGS...
// Starts PROGRAM and reports, on one line:
//   first_paint_ms: from just before the start to the first frame in which the screen pixel
//                   at X,Y shows the page's gold connect button fading in (polled every 2 ms);
//   pss_kb:         after IDLE_SECONDS more, the summed PSS of PROGRAM and all its descendants;
//   processes:      how many processes that sum covers.
// Then ends the whole process tree.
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
    if (argc < 6 || std::string(argv[4]) != "--") {
        std::fprintf(stderr, "usage: nivro-shell-probe X Y IDLE_SECONDS -- PROGRAM ARGS...\n");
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
        execvp(argv[5], argv + 5);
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
    std::this_thread::sleep_for(std::chrono::seconds(idle));
    long total = 0;
    auto tree = tree_of(child);
    for (pid_t p : tree) total += pss_kb(p);
    std::printf("first_paint_ms=%.0f pss_kb=%ld processes=%zu\n", first_paint, total, tree.size());
    std::fflush(stdout);

    for (pid_t p : tree_of(child)) kill(p, SIGKILL);
    kill(-child, SIGKILL);
    waitpid(child, nullptr, 0);
    return first_paint < 0 ? 1 : 0;
}
