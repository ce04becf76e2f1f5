#include <sys/random.h>

#include <cerrno>

#include "platform/random_bytes.h"

namespace nivro::platform {

bool random_bytes(unsigned char* out, std::size_t size) {
    while (size > 0) {
        const ssize_t got = ::getrandom(out, size, 0);
        if (got < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        out += got;
        size -= static_cast<std::size_t>(got);
    }
    return true;
}

}  // namespace nivro::platform
