#include <fstream>

#include "platform/private_file.h"

namespace nivro::platform {

// The file inherits the program folder's access list; there is no mode to narrow.
bool write_private_file(const std::filesystem::path& path, std::string_view bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out) return false;
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    out.close();
    return !out.fail();
}

}  // namespace nivro::platform
