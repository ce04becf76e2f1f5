#pragma once

#include <chrono>
#include <filesystem>
#include <string>

namespace nivro::platform {

// Whether a process started from `engine` gets the network-administrator rights that a
// TUN interface needs: this process runs as root (Linux) or elevated (Windows), or the
// file carries cap_net_admin in both its permitted and effective file capabilities and
// nobody but its owner may execute it (Linux: capabilities that every user could use are
// not rights to run on; asking again makes the file its owner's alone).
bool engine_has_network_rights(const std::filesystem::path& engine);

// The file capabilities alone, as the kernel will apply them at the next start.
bool file_has_network_admin(const std::filesystem::path& engine);

// How a request for the engine's rights ended.
struct RightsGrant {
    enum class Outcome { granted, refused, unavailable, failed };
    Outcome outcome = Outcome::failed;
    std::string detail;  // why it failed
};

// Linux: checks that `engine` is a regular file (not a link) owned by this user or root
// and writable by nobody else, makes it executable by its owner alone (mode 0700), then
// asks `pkexec` to run setcap on it with the network capabilities, waiting at most
// `limit`, and checks that they hold afterwards.
// Windows: always unavailable (the tunnel service holds the rights there).
RightsGrant grant_network_rights(const std::filesystem::path& engine,
                                 const std::filesystem::path& pkexec,
                                 std::chrono::milliseconds limit);

}  // namespace nivro::platform
