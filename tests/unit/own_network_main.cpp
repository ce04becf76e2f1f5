// Each unit test runs in a network namespace of its own when the system allows it: stand-in
// engines create real TUN interfaces (as root they may), and those must never reach the
// machine's own namespace, nor clash between tests that run at once.
#include <gtest/gtest.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string_view>

namespace {

bool bring_loopback_up() {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    ifreq request{};
    std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    bool ok = ::ioctl(fd, SIOCGIFFLAGS, &request) == 0;
    if (ok) {
        request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP | IFF_RUNNING);
        ok = ::ioctl(fd, SIOCSIFFLAGS, &request) == 0;
    }
    ::close(fd);
    return ok;
}

}  // namespace

int main(int argc, char** argv) {
    bool listing = false;
    for (int i = 1; i < argc; ++i) listing = listing || std::string_view(argv[i]) == "--gtest_list_tests";
    // Before any thread exists: a namespace is taken by the calling thread only.
    if (!listing && (::unshare(CLONE_NEWNET) != 0 || !bring_loopback_up()))
        std::fprintf(stderr, "unit: no private network namespace here (%s)\n", std::strerror(errno));
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
