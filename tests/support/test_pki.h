#pragma once

#include <filesystem>
#include <string>

namespace nivro::test {

// A CA and a server certificate for 127.0.0.1 and localhost, made at test time.
struct TestPki {
    std::filesystem::path ca_pem;
    std::filesystem::path cert_pem;
    std::filesystem::path key_pem;
};

// Writes a fresh CA and leaf into `dir`. Each call makes new keys, so a second
// PKI is untrusted by clients that trust only the first.
TestPki make_test_pki(const std::filesystem::path& dir);

// A unique temporary folder, removed with its content when the object dies.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

}  // namespace nivro::test
