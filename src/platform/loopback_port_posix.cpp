/*
 * Finds a free port by binding a TCP socket to loopback and reading back the number the system
 * assigned.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "platform/fd_posix.h"
#include "platform/loopback_port.h"

namespace nivro::platform {

std::optional<std::uint16_t> free_loopback_port() {
    Fd socket_fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (socket_fd.fd < 0) return std::nullopt;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    // The zeroed sin_port makes bind pick an unused port; getsockname then overwrites address with
    // the one chosen.
    if (::bind(socket_fd.fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::getsockname(socket_fd.fd, reinterpret_cast<sockaddr*>(&address), &size) != 0)
        return std::nullopt;
    return ntohs(address.sin_port);
}

}  // namespace nivro::platform
