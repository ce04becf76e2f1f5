#pragma once

#include <filesystem>
#include <string_view>

namespace nivro::platform {

// Creates or truncates `path` and writes `bytes` in full. On POSIX the file is
// readable and writable by its owner alone (0600), also when it already existed,
// because it may hold credentials. False when any step fails; the file may then be
// missing, empty or partly written.
bool write_private_file(const std::filesystem::path& path, std::string_view bytes);

}  // namespace nivro::platform
