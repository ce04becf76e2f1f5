// nivro-xclient close WINDOW   sends the window manager's close request (WM_DELETE_WINDOW)
// nivro-xclient popups         prints how many popup (override-redirect) windows are mapped
//                              and the geometry "x y w h" of the largest, if any
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string_view>

namespace {

struct DisplayClose {
    void operator()(Display* d) const { XCloseDisplay(d); }
};

// Returns 0 once the request is sent; whether the window then closes is up to its program.
int send_close(Display* dpy, Window w) {
    XEvent ev{};
    ev.xclient.type = ClientMessage;
    ev.xclient.window = w;
    ev.xclient.message_type = XInternAtom(dpy, "WM_PROTOCOLS", False);
    // With format 32 Xlib reads the data as longs, which is why the atom is stored in data.l.
    ev.xclient.format = 32;
    ev.xclient.data.l[0] = static_cast<long>(XInternAtom(dpy, "WM_DELETE_WINDOW", False));
    ev.xclient.data.l[1] = CurrentTime;
    XSendEvent(dpy, w, False, NoEventMask, &ev);
    // Waits until the server has handled the request, so a bad window id is reported before 0 is
    // returned.
    XSync(dpy, False);
    return 0;
}

int count_popups(Display* dpy) {
    Window root = DefaultRootWindow(dpy), parent = 0, *children = nullptr;
    unsigned int n = 0;
    if (!XQueryTree(dpy, root, &root, &parent, &children, &n)) return 1;
    int popups = 0;
    // Zeroed, so its area is 0 and the first window counted, at least 5 by 5, replaces it.
    XWindowAttributes largest{};
    for (unsigned int i = 0; i < n; ++i) {
        XWindowAttributes a;
        // Looks at the root's direct children, so x and y are relative to the root window. On
        // equal areas the earlier one is kept.
        if (XGetWindowAttributes(dpy, children[i], &a) && a.override_redirect && a.map_state == IsViewable &&
            a.width > 4 && a.height > 4) {
            ++popups;
            if (a.width * a.height > largest.width * largest.height) largest = a;
        }
    }
    if (children) XFree(children);
    if (popups > 0) {
        std::printf("%d %d %d %d %d\n", popups, largest.x, largest.y, largest.width, largest.height);
    } else {
        std::printf("0\n");
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::unique_ptr<Display, DisplayClose> dpy(XOpenDisplay(nullptr));
    if (!dpy) return 2;
    const std::string_view op = argc > 1 ? argv[1] : "";
    // Base 0 accepts the window id in decimal or as 0x-prefixed hex.
    if (op == "close" && argc == 3) return send_close(dpy.get(), std::strtoul(argv[2], nullptr, 0));
    if (op == "popups") return count_popups(dpy.get());
    std::fprintf(stderr, "usage: nivro-xclient close WINDOW | popups\n");
    return 64;
}
