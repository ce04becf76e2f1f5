#pragma once

#include <openssl/x509.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace nivro::platform {

struct X509StoreDeleter {
    void operator()(X509_STORE* s) const { X509_STORE_free(s); }
};
using X509StorePtr = std::unique_ptr<X509_STORE, X509StoreDeleter>;

// Where the system's certificates live: a bundle file and a hashed folder (either empty).
struct SystemTrust {
    std::string bundle;
    std::string folder;
};

// The trust store for one request: the system's certificates plus an optional extra CA.
// Parsing the bundle is the largest cost of a request, so one parsed store is kept and
// shared until either file changes on disk; it holds certificates only, no connection or
// session. Null when the bundle or the extra CA cannot be read. Safe from any thread.
X509StorePtr shared_trust_store(const SystemTrust& system,
                                const std::optional<std::filesystem::path>& extra_ca);

}  // namespace nivro::platform
