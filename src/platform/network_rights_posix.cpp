#include <fcntl.h>
#include <sys/capability.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <variant>

#include "platform/network_rights.h"
#include "platform/fd_posix.h"
#include "platform/process.h"

namespace nivro::platform {

namespace {

constexpr const char* setcap_program = "/usr/sbin/setcap";
// What the engine needs: the TUN interface and its routes, ports below 1024 for its
// inbounds, and raw sockets for its ICMP handling.
constexpr const char* engine_capabilities = "cap_net_admin,cap_net_bind_service,cap_net_raw+ep";

RightsGrant failed(std::string why) {
    return RightsGrant{RightsGrant::Outcome::failed, std::move(why)};
}

// Makes the file ready for rights, or says why it may not have them. A file that others
// may write, or that is a link, would let them swap in a program of theirs that then holds
// the rights; one that others may execute would give the rights to them too (file
// capabilities apply to whoever runs the file), so it becomes its owner's alone first.
// A change of mode keeps file capabilities; a write clears them.
std::optional<std::string> ready_for_rights(const std::filesystem::path& engine) {
    struct stat link {};
    if (::lstat(engine.c_str(), &link) != 0)
        return "the engine file cannot be read: " + std::string(std::strerror(errno));
    if (S_ISLNK(link.st_mode)) return std::string("the engine file is a symbolic link");
    if (!S_ISREG(link.st_mode)) return std::string("the engine is not a regular file");
    Fd file(::open(engine.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (file.fd < 0) return "the engine file cannot be opened: " + std::string(std::strerror(errno));
    struct stat opened {};
    if (::fstat(file.fd, &opened) != 0 || opened.st_dev != link.st_dev || opened.st_ino != link.st_ino)
        return std::string("the engine file changed while it was checked");
    if (opened.st_uid != ::getuid() && opened.st_uid != 0)
        return std::string("the engine file belongs to another user");
    if (opened.st_mode & (S_IWGRP | S_IWOTH))
        return std::string("the engine file is writable by other users");
    if ((opened.st_mode & 07777) != S_IRWXU && ::fchmod(file.fd, S_IRWXU) != 0)
        return "the engine file cannot be made executable by its owner alone: " + std::string(std::strerror(errno));
    return std::nullopt;
}

bool only_owner_may_execute(const std::filesystem::path& engine) {
    struct stat file {};
    return ::stat(engine.c_str(), &file) == 0 && (file.st_mode & (S_IXGRP | S_IXOTH)) == 0;
}

}  // namespace

bool file_has_network_admin(const std::filesystem::path& engine) {
    std::unique_ptr<std::remove_pointer_t<cap_t>, int (*)(void*)> caps(cap_get_file(engine.c_str()),
                                                                       cap_free);
    if (!caps) return false;
    cap_flag_value_t permitted = CAP_CLEAR, effective = CAP_CLEAR;
    if (cap_get_flag(caps.get(), CAP_NET_ADMIN, CAP_PERMITTED, &permitted) != 0 ||
        cap_get_flag(caps.get(), CAP_NET_ADMIN, CAP_EFFECTIVE, &effective) != 0)
        return false;
    return permitted == CAP_SET && effective == CAP_SET;
}

bool engine_has_network_rights(const std::filesystem::path& engine) {
    return ::geteuid() == 0 || (file_has_network_admin(engine) && only_owner_may_execute(engine));
}

RightsGrant grant_network_rights(const std::filesystem::path& engine,
                                 const std::filesystem::path& pkexec,
                                 std::chrono::milliseconds limit) {
    std::error_code ec;
    const auto path = std::filesystem::absolute(engine, ec);
    if (ec) return failed("the engine's folder cannot be read");
    if (auto why = ready_for_rights(path)) return failed(*why);

    // No shell: each argument reaches setcap as it is.
    auto started = start_watched_process(pkexec, {setcap_program, engine_capabilities, path.string()},
                                         path.parent_path(), {});
    if (auto* error = std::get_if<SystemError>(&started)) {
        if (error->code == ENOENT || error->code == EACCES)
            return RightsGrant{RightsGrant::Outcome::unavailable, error->text()};
        return failed(error->text());
    }
    auto& child = std::get<ChildProcess>(started);
    if (!child.wait_ended_until(std::chrono::steady_clock::now() + limit)) {
        kill_process(child);
        wait_process(child);
        return failed("no answer within " + std::to_string(limit.count() / 1000) + " s");
    }
    const auto end = wait_process(child);
    const std::string said = child.last_output_line();
    if (end && !end->signalled) {
        // pkexec's own statuses: the user dismissed the dialog, or nobody could ask.
        if (end->code == 126) return RightsGrant{RightsGrant::Outcome::refused, {}};
        if (end->code == 127) return RightsGrant{RightsGrant::Outcome::unavailable, said};
        if (end->code == 0) {
            if (file_has_network_admin(path)) return RightsGrant{RightsGrant::Outcome::granted, {}};
            return failed("the engine file does not hold the capabilities afterwards");
        }
    }
    if (!said.empty()) return failed(said);
    return failed(end ? end->text() : "exit status unknown");
}

}  // namespace nivro::platform
