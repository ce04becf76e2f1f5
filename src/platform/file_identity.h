#pragma once

#include <compare>
#include <cstdint>
#include <filesystem>
#include <optional>

namespace nivro::platform {

// What tells one file's content from a replacement at the same path: the file itself (its
// volume and number), its size and its last write. Equal values mean the same file unchanged.
struct FileIdentity {
    std::uint64_t volume = 0;
    std::uint64_t index = 0;
    std::uint64_t size = 0;
    std::int64_t written = 0;  // in the system's own units
    bool operator==(const FileIdentity&) const = default;
};

// Nothing when there is no such file (links followed) or it cannot be asked.
std::optional<FileIdentity> file_identity(const std::filesystem::path& path);

}  // namespace nivro::platform
