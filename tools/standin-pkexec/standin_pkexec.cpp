// nivro-standin-pkexec: takes pkexec's place in tests.
//
// It appends its arguments as one JSON array line to its own path followed by ".record"
// (never to a file the caller names: a copy may run set-user-ID root), then plays the
// user's answer, chosen by the environment:
//   NIVRO_STANDIN_PKEXEC_EXIT=N  exit with status N without running anything (126: the user
//                                dismissed the dialog, 127: no authentication agent)
//   NIVRO_STANDIN_PKEXEC_SAY=T   with it, write the line T to the error stream first
// Otherwise it runs the program (an absolute path, as pkexec requires of what polkit
// allows) with root's rights when it has them (a set-user-ID root copy), so the kernel
// decides whether what it runs works.
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>

#include "platform/paths.h"

int main(int argc, char** argv) {
    nlohmann::json line = nlohmann::json::array();
    for (int i = 1; i < argc; ++i) line.push_back(argv[i]);
    const std::string text = line.dump() + "\n";
    if (auto self = nivro::platform::executable_path()) {
        int fd = open((self->string() + ".record").c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
        if (fd >= 0) {
            (void)!write(fd, text.data(), text.size());
            close(fd);
        }
    }
    if (const char* code = std::getenv("NIVRO_STANDIN_PKEXEC_EXIT"); code && *code) {
        if (const char* say = std::getenv("NIVRO_STANDIN_PKEXEC_SAY"); say && *say) {
            const std::string said = std::string(say) + "\n";
            (void)!write(STDERR_FILENO, said.data(), said.size());
        }
        return std::atoi(code);
    }
    if (argc < 2 || argv[1][0] != '/') {
        const std::string said = "pkexec: the program must be given by its full path\n";
        (void)!write(STDERR_FILENO, said.data(), said.size());
        return 127;
    }
    if (geteuid() == 0 && setresgid(0, 0, 0) == 0) (void)!setresuid(0, 0, 0);
    execv(argv[1], argv + 1);
    return 127;
}
