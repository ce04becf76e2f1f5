#include <dirent.h>
#include <fcntl.h>
#include <locale.h>
#include <sys/stat.h>
#include <unistd.h>
#include <wctype.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string_view>
#include <type_traits>
#include <unordered_map>

#include "platform/running_processes.h"

namespace nivro::platform {
namespace {

struct DirCloser {
    void operator()(DIR* dir) const { closedir(dir); }
};

struct LocaleFreer {
    void operator()(locale_t locale) const { freelocale(locale); }
};

class Descriptor {
  public:
    explicit Descriptor(int fd) : fd_(fd) {}
    ~Descriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return fd_; }

  private:
    int fd_;
};

// glibc's built-in C.UTF-8 carries the Unicode case tables whatever locale the user runs
// under, so "ТАНКИ.EXE" and "танки.exe" compare equal everywhere.
locale_t unicode_ctype() {
    static const std::unique_ptr<std::remove_pointer_t<locale_t>, LocaleFreer> locale(
        newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t{}));
    return locale.get();
}

// Length of the well-formed UTF-8 sequence at `i` (its code point in `cp`), or 0.
std::size_t decode(std::string_view s, std::size_t i, char32_t& cp) {
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char lead = byte(i);
    std::size_t len = 0;
    char32_t min = 0;
    if (lead < 0x80) {
        cp = lead;
        return 1;
    } else if ((lead & 0xE0) == 0xC0) {
        len = 2, cp = lead & 0x1F, min = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
        len = 3, cp = lead & 0x0F, min = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
        len = 4, cp = lead & 0x07, min = 0x10000;
    } else {
        return 0;
    }
    if (i + len > s.size()) return 0;
    for (std::size_t k = 1; k < len; ++k) {
        if ((byte(i + k) & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (byte(i + k) & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
    return len;
}

void encode(char32_t cp, std::string& out) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// Upper case, code point by code point, into `out`. Bytes that are not UTF-8 are kept as
// they are: they can only ever equal the same bytes.
void fold(std::string_view text, std::string& out) {
    const locale_t locale = unicode_ctype();
    out.clear();
    for (std::size_t i = 0; i < text.size();) {
        char32_t cp = 0;
        const std::size_t len = decode(text, i, cp);
        if (len == 0) {
            out += text[i++];
            continue;
        }
        if (cp < 0x80) {
            out += static_cast<char>(cp >= 'a' && cp <= 'z' ? cp - ('a' - 'A') : cp);
        } else {
            encode(locale ? static_cast<char32_t>(towupper_l(static_cast<wint_t>(cp), locale)) : cp,
                   out);
        }
        i += len;
    }
}

std::string_view base_name(std::string_view path, std::string_view separators) {
    const auto cut = path.find_last_of(separators);
    return cut == std::string_view::npos ? path : path.substr(cut + 1);
}

// "PID/<file>", relative to /proc, in a buffer of the caller's.
const char* proc_path(char (&buffer)[64], std::string_view pid, std::string_view file) {
    if (pid.size() + 1 + file.size() >= sizeof buffer) return "";
    char* end = std::copy(pid.begin(), pid.end(), buffer);
    *end++ = '/';
    *std::copy(file.begin(), file.end(), end) = '\0';
    return buffer;
}

// The executable's file name as the kernel resolved it at start (links followed), in
// `buffer`.
std::string_view executable_name(int proc_fd, std::string_view pid, char (&buffer)[4096]) {
    char path[64];
    const ssize_t n = readlinkat(proc_fd, proc_path(path, pid, "exe"), buffer, sizeof buffer);
    if (n <= 0 || static_cast<std::size_t>(n) == sizeof buffer) return {};
    std::string_view target(buffer, static_cast<std::size_t>(n));
    // The kernel's mark for a file replaced or removed since the start.
    constexpr std::string_view deleted = " (deleted)";
    if (target.ends_with(deleted)) target.remove_suffix(deleted.size());
    return base_name(target, "/");
}

// argv[0]'s last part, in `buffer` or `long_arg`. Wine puts the Windows path of the program
// there.
std::string_view first_argument_name(int proc_fd, std::string_view pid, char (&buffer)[4096],
                                     std::string& long_arg) {
    char path[64];
    Descriptor fd(openat(proc_fd, proc_path(path, pid, "cmdline"), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) return {};
    long_arg.clear();
    // A first argument longer than this is no image name worth reading to its end.
    while (long_arg.size() < 65536) {
        const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        // A process that rewrote its command line may leave no NUL before the end.
        if (n == 0) return base_name(long_arg, "/\\");
        if (n < 0) return {};
        const auto size = static_cast<std::size_t>(n);
        const auto* nul = static_cast<const char*>(std::memchr(buffer, '\0', size));
        if (nul && long_arg.empty()) {
            return base_name(std::string_view(buffer, static_cast<std::size_t>(nul - buffer)),
                             "/\\");
        }
        if (nul) {
            long_arg.append(buffer, static_cast<std::size_t>(nul - buffer));
            return base_name(long_arg, "/\\");
        }
        long_arg.append(buffer, size);
    }
    return {};
}

}  // namespace

std::optional<std::vector<std::string>> running_images(const std::vector<std::string>& images) {
    // Folded name -> the first given name that folds to it.
    std::unordered_map<std::string, std::size_t> wanted;
    std::string key;
    for (std::size_t i = 0; i < images.size(); ++i) {
        if (images[i].empty()) continue;
        fold(images[i], key);
        wanted.try_emplace(key, i);
    }
    std::vector<bool> found(images.size(), false);
    std::size_t left = wanted.size();

    std::unique_ptr<DIR, DirCloser> proc(opendir("/proc"));
    if (!proc) return std::nullopt;
    const int proc_fd = dirfd(proc.get());
    const uid_t me = getuid();
    // The given name that `name` stands for, if it is still looked for.
    const auto look_up = [&](std::string_view name) -> std::optional<std::size_t> {
        if (name.empty()) return std::nullopt;
        fold(name, key);
        auto it = wanted.find(key);
        if (it == wanted.end() || found[it->second]) return std::nullopt;
        return it->second;
    };
    char exe_buffer[4096];
    char arg_buffer[4096];
    std::string long_arg;
    while (left > 0) {
        const dirent* entry = readdir(proc.get());
        if (!entry) break;
        const std::string_view pid = entry->d_name;
        if (pid.front() < '0' || pid.front() > '9') continue;
        // No executable: a kernel thread or a process that has ended; another user's
        // process too, unless we may look into it (root).
        const std::string_view exe = executable_name(proc_fd, pid, exe_buffer);
        if (exe.empty()) continue;
        const std::string_view arg = first_argument_name(proc_fd, pid, arg_buffer, long_arg);
        const auto by_exe = look_up(exe);
        const auto by_arg = arg != exe ? look_up(arg) : std::nullopt;
        if (!by_exe && !by_arg) continue;
        // Whose it is, asked only for a match: every system call on /proc costs.
        struct stat st {};
        if (fstatat(proc_fd, entry->d_name, &st, 0) != 0 || st.st_uid != me) continue;
        for (const auto& match : {by_exe, by_arg}) {
            if (match && !found[*match]) {
                found[*match] = true;
                --left;
            }
        }
    }

    std::vector<std::string> running;
    for (std::size_t i = 0; i < images.size(); ++i) {
        if (found[i]) running.push_back(images[i]);
    }
    return running;
}

}  // namespace nivro::platform
