#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <filesystem>
#include <memory>
#include <string>
#include <variant>

namespace nivro::devservice {

struct X509Free {
    void operator()(X509* x) const { X509_free(x); }
};
struct PkeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;

// The server's identity for 127.0.0.1 and localhost, issued by the development CA.
struct ServerIdentity {
    X509Ptr certificate;
    PkeyPtr key;
    std::filesystem::path ca_file;  // what clients add to their trust
    bool created = false;           // made on this start rather than reused
};

inline constexpr const char* ca_file_name = "ca.pem";
inline constexpr const char* cert_file_name = "server.pem";
inline constexpr const char* key_file_name = "server-key.pem";

// Reuses the CA and server certificate in `folder` while they are sound (readable,
// the certificate signed by the CA, the key its own, valid for another day); makes
// new ones otherwise. The CA's private key is used once and never stored, so the
// trusted CA cannot issue anything else.
std::variant<ServerIdentity, std::string> load_or_create_identity(
    const std::filesystem::path& folder);

}  // namespace nivro::devservice
