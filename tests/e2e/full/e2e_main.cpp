// Runs the end-to-end tests in a network namespace of their own when the system allows
// it (only loopback, no clash with ports or the single-instance socket of a NIVRO that
// runs on this machine), inside a private D-Bus session.
#include <gtest/gtest.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <vector>

namespace {

constexpr const char* inside_marker = "NIVRO_E2E_INSIDE";

bool loopback_up() {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    ifreq req{};
    std::strncpy(req.ifr_name, "lo", IFNAMSIZ - 1);
    bool ok = ::ioctl(fd, SIOCGIFFLAGS, &req) == 0;
    if (ok) {
        req.ifr_flags = static_cast<short>(req.ifr_flags | IFF_UP | IFF_RUNNING);
        ok = ::ioctl(fd, SIOCSIFFLAGS, &req) == 0;
    }
    ::close(fd);
    return ok;
}

}  // namespace

int main(int argc, char** argv) {
    bool listing = false;
    for (int i = 1; i < argc; ++i)
        listing = listing || std::string_view(argv[i]) == "--gtest_list_tests";

    if (!listing && !std::getenv(inside_marker)) {
        if (::unshare(CLONE_NEWNET) == 0 && loopback_up()) {
            std::fprintf(stderr, "e2e: running in a private network namespace (loopback only)\n");
        } else {
            std::fprintf(
                stderr,
                "e2e: no private network namespace here (%s); using the machine's loopback\n",
                std::strerror(errno));
        }
        ::setenv(inside_marker, "1", 1);
        std::vector<char*> args = {const_cast<char*>("dbus-run-session"), const_cast<char*>("--")};
        for (int i = 0; i < argc; ++i) args.push_back(argv[i]);
        args.push_back(nullptr);
        ::execvp(args[0], args.data());
        std::fprintf(stderr, "e2e: cannot run dbus-run-session: %s\n", std::strerror(errno));
        return 1;
    }

    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
