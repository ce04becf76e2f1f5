#pragma once

#include <cstddef>

namespace nivro::platform {

// Fills `out` from the system's cryptographic random source; false when it gave nothing.
bool random_bytes(unsigned char* out, std::size_t size);

}  // namespace nivro::platform
