#pragma once

#include <filesystem>
#include <string_view>

namespace nivro::platform {

// Creates or truncates `path` and writes `bytes` in full. The file is readable and
// writable by its owner alone, also when it already existed, because it may hold
// credentials: mode 0600 on POSIX; on Windows an access list of its own, not inherited,
// that lets in only the current user and SYSTEM. False when any step fails; the file may then be
// missing, empty or partly written.
bool write_private_file(const std::filesystem::path& path, std::string_view bytes);

}  // namespace nivro::platform
