#pragma once

#include <unistd.h>

#include <utility>

namespace nivro::platform {

// Owns a file descriptor; -1 is none.
struct Fd {
    int fd = -1;
    Fd() = default;
    explicit Fd(int f) : fd(f) {}
    Fd(Fd&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
    Fd& operator=(Fd&& o) noexcept {
        if (this != &o) {
            reset();
            fd = std::exchange(o.fd, -1);
        }
        return *this;
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { reset(); }
    void reset() {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
    // Close errors can report a failed write (for example on network file systems).
    bool close() {
        const int f = std::exchange(fd, -1);
        return f < 0 || ::close(f) == 0;
    }
    explicit operator bool() const { return fd >= 0; }
};

}  // namespace nivro::platform
