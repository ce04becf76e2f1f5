#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/fd_posix.h"
#include "platform/private_file.h"

namespace nivro::platform {

bool write_private_file(const std::filesystem::path& path, std::string_view bytes) {
    // The mode is given at creation so the content is never readable by others, not
    // even for a moment; an existing file is narrowed before it is truncated and written.
    // O_NONBLOCK only keeps a FIFO in its place from blocking the open.
    constexpr int flags = O_WRONLY | O_CREAT | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
    Fd file(::open(path.c_str(), flags, 0600));
    if (file.fd < 0 && (errno == EACCES || errno == EPERM)) {
        // Another account's owner-only file, left by an earlier user of the same program
        // folder. Where the folder lets this user remove it, a new one takes its place;
        // unlink removes a link rather than its target, and O_EXCL with O_NOFOLLOW
        // creates only a new file, never one reached through a link.
        if (::unlink(path.c_str()) == 0 || errno == ENOENT) {
            file.fd = ::open(path.c_str(), flags | O_EXCL | O_NOFOLLOW, 0600);
        }
    }
    if (file.fd < 0) return false;
    struct stat st {};
    if (::fstat(file.fd, &st) != 0 || !S_ISREG(st.st_mode)) return false;
    if ((st.st_mode & 07777) != 0600 && ::fchmod(file.fd, 0600) != 0) return false;
    if (::ftruncate(file.fd, 0) != 0) return false;
    while (!bytes.empty()) {
        ssize_t n = ::write(file.fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return file.close();
}

}  // namespace nivro::platform
