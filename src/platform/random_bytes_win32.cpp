#include <windows.h>
#include <bcrypt.h>

#include "platform/random_bytes.h"

namespace nivro::platform {

bool random_bytes(unsigned char* out, std::size_t size) {
    return BCryptGenRandom(nullptr, out, static_cast<ULONG>(size), BCRYPT_USE_SYSTEM_PREFERRED_RNG) >= 0;
}

}  // namespace nivro::platform
