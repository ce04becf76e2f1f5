/*
 * Starts the service with port 0 and polls a file for the port it really got.
 */
#include "dev_service.h"

namespace nivro::e2e {

using namespace std::chrono_literals;

DevService::DevService(const std::filesystem::path& folder, const Environment& env,
                       const std::filesystem::path& log)
    : folder_(folder) {
    auto port_file = folder / "port";
    process_ = Child({built_program(DEVSERVICE_EXE), "--port", "0", "--dir", folder.string(), "--port-file",
                      port_file.string(), "--delay-file", delay_file().string()},
                     env, log);
    wait_until(15s, [&] {
        std::string text = read_text(port_file);
        // Without its final newline the number may be half written, "43" of "43121", so it is left
        // for the next poll.
        if (!text.empty() && text.back() == '\n') port_ = std::stoi(text);
        // An early exit ends the wait with port_ still 0, so up() is false.
        return port_ > 0 || !process_.running();
    });
}

}  // namespace nivro::e2e
