#pragma once

#include <cstdint>
#include <optional>

namespace nivro::platform {

// A TCP port on 127.0.0.1 that nothing listens on now, as the system picks one.
std::optional<std::uint16_t> free_loopback_port();

}  // namespace nivro::platform
