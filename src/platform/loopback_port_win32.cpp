/*
 * Gets a free loopback port from Winsock by binding a short-lived socket, starting and releasing
 * the library within the one call.
 */
#include <winsock2.h>
#include <ws2tcpip.h>

#include "platform/loopback_port.h"

namespace nivro::platform {

std::optional<std::uint16_t> free_loopback_port() {
    WSADATA data;
    if (WSAStartup(MAKEWORD(2, 2), &data) != 0) return std::nullopt;
    std::optional<std::uint16_t> port;
    SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (s != INVALID_SOCKET) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        int size = sizeof address;
        if (::bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
            ::getsockname(s, reinterpret_cast<sockaddr*>(&address), &size) == 0)
            port = ntohs(address.sin_port);
        closesocket(s);
    }
    // Pairs with the successful WSAStartup whether or not a socket was made; port is still empty
    // if a step failed.
    WSACleanup();
    return port;
}

}  // namespace nivro::platform
