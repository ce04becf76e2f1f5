#pragma once

#include <optional>
#include <string>
#include <vector>

namespace nivro::platform {

// Which of `images` (process image names such as "cs2.exe", UTF-8) name a running process
// of the current user, in the given order, each once (names that match alike count once,
// the first spelling kept). One scan of the system's process list per call.
//   Windows: the image name of each process in the current user's session, ignoring case.
//   Elsewhere: each process owned by our user id, by the base name of its executable and
//   of its first command-line argument split on both '/' and '\' (a program under Wine
//   shows its Windows path there), ignoring case.
// Nothing when the process list cannot be read.
std::optional<std::vector<std::string>> running_images(const std::vector<std::string>& images);

}  // namespace nivro::platform
