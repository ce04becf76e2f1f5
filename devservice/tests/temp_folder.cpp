/*
 * Creates a uniquely named temporary folder and deletes it, contents included, on destruction.
 */
#include "temp_folder.h"

#include <cstdlib>
#include <stdexcept>
#include <string>

namespace nivro::devservice::test {

TempFolder::TempFolder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "nivro-ds-XXXXXX").string();
    if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

TempFolder::~TempFolder() {
    // The error-code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

}  // namespace nivro::devservice::test
