/*
 * Supplies the certificate and key for the loopback HTTPS server, reusing the three PEM files in a
 * folder or making a new set. Loading checks the files against each other, not just one by one; if
 * a check fails, create makes both keys, self-signs a CA, signs the server certificate with it and
 * writes the files. The CA key exists only inside create, so a server certificate cannot be
 * renewed under the old CA: the whole set is replaced and clients have to trust the new CA file.
 * Failures come back as text in the variant.
 */
#include "dev_ca.h"

#include <fcntl.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <functional>
#include <system_error>

namespace nivro::devservice {
namespace {

namespace fs = std::filesystem;

// The deleters need no null test, because unique_ptr does not call them for a null pointer.
struct FileClose {
    void operator()(std::FILE* f) const { std::fclose(f); }
};
using FilePtr = std::unique_ptr<std::FILE, FileClose>;
struct NameFree {
    void operator()(X509_NAME* n) const { X509_NAME_free(n); }
};
struct ExtFree {
    void operator()(X509_EXTENSION* e) const { X509_EXTENSION_free(e); }
};
struct BnFree {
    void operator()(BIGNUM* b) const { BN_free(b); }
};

constexpr long day_seconds = 24L * 60 * 60;
// 315,360,000 seconds, which still fits a 32-bit long.
constexpr long ca_lifetime = 10L * 365 * day_seconds;
// The shorter lifetime decides when a set is replaced: with the one-day margin in still_valid, it
// is reused for about 396 days.
constexpr long server_lifetime = 397L * day_seconds;

// Reports the oldest queued error, then empties the queue so that a later message does not pick up
// a leftover. With nothing queued, the text stands alone.
std::string openssl_error(const std::string& what) {
    unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (code == 0) return what;
    char text[256];
    ERR_error_string_n(code, text, sizeof text);
    return what + ": " + text;
}

PkeyPtr new_key() {
    return PkeyPtr(EVP_EC_gen("P-256"));
}

// Null means either no file or no readable PEM; the caller treats both as a reason to make a new
// set.
X509Ptr read_cert(const fs::path& file) {
    FilePtr f(std::fopen(file.c_str(), "r"));
    if (!f) return nullptr;
    return X509Ptr(PEM_read_X509(f.get(), nullptr, nullptr, nullptr));
}

PkeyPtr read_key(const fs::path& file) {
    FilePtr f(std::fopen(file.c_str(), "r"));
    if (!f) return nullptr;
    return PkeyPtr(PEM_read_PrivateKey(f.get(), nullptr, nullptr, nullptr));
}

// Some values are computed from the context: "hash" needs the public key already set on cert, and
// "keyid" is taken from the issuer's subject key identifier, so the CA must have that extension
// before the server certificate is built. X509_add_ext stores a copy, so ext is still freed here.
bool add_extension(X509* cert, X509* issuer, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    std::unique_ptr<X509_EXTENSION, ExtFree> ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value));
    return ext && X509_add_ext(cert, ext.get(), -1) == 1;
}

// 120 bits make at most 15 bytes, within the 20 that X.509 allows. The CA's name is the same in
// every set, so the serial helps to tell one generation from another.
bool set_random_serial(X509* cert) {
    std::unique_ptr<BIGNUM, BnFree> bn(BN_new());
    if (!bn || BN_rand(bn.get(), 120, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) != 1) return false;
    return BN_to_ASN1_INTEGER(bn.get(), X509_get_serialNumber(cert)) != nullptr;
}

// Fills in what both certificates share. The result has no issuer, extensions or signature yet;
// the caller adds them, with the signature last because it covers the rest. Version value 2 means
// X.509 v3, which extensions require.
X509Ptr new_cert(EVP_PKEY* subject_key, const char* common_name, long lifetime) {
    X509Ptr cert(X509_new());
    if (!cert || X509_set_version(cert.get(), 2) != 1 || !set_random_serial(cert.get()))
        return nullptr;
    // Starting a day in the past tolerates a client clock that runs behind. The lifetime counts
    // from now, so the server certificate spans 398 days in total.
    if (!X509_gmtime_adj(X509_getm_notBefore(cert.get()), -day_seconds) ||
        !X509_gmtime_adj(X509_getm_notAfter(cert.get()), lifetime)) {
        return nullptr;
    }
    std::unique_ptr<X509_NAME, NameFree> name(X509_NAME_new());
    if (!name ||
        X509_NAME_add_entry_by_txt(name.get(), "O", MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char*>("NIVRO development"), -1,
                                   -1, 0) != 1 ||
        X509_NAME_add_entry_by_txt(name.get(), "CN", MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char*>(common_name), -1, -1,
                                   0) != 1 ||
        X509_set_subject_name(cert.get(), name.get()) != 1 ||
        X509_set_pubkey(cert.get(), subject_key) != 1) {
        return nullptr;
    }
    return cert;
}

// Writes next to the target and renames, so a reader never sees half a file.
bool write_pem(const fs::path& target, bool secret, const std::function<bool(std::FILE*)>& write) {
    // The temporary file sits in the target's folder so that the rename stays on one file system.
    // The process id keeps two running services from writing to the same one.
    fs::path temp = target;
    temp += ".tmp" + std::to_string(::getpid());
    // The mode is given at creation rather than by a later chmod, so a newly made key file is not
    // readable by others in between.
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, secret ? 0600 : 0644);
    if (fd < 0) return false;
    FilePtr f(::fdopen(fd, "w"));
    // Until fdopen succeeds the descriptor is still ours to close; afterwards the FILE owns it.
    if (!f) {
        ::close(fd);
        return false;
    }
    // Buffered data may fail only when it is flushed, for example on a full disk, so the flush is
    // part of the test that allows the rename.
    bool ok = write(f.get()) && std::fflush(f.get()) == 0;
    f.reset();
    std::error_code ec;
    if (ok) fs::rename(temp, target, ec);
    if (!ok || ec) {
        fs::remove(temp, ec);
        return false;
    }
    return true;
}

std::variant<ServerIdentity, std::string> create(const fs::path& folder) {
    PkeyPtr ca_key = new_key();
    PkeyPtr server_key = new_key();
    if (!ca_key || !server_key) return openssl_error("cannot make a key");

    // A self-signed CA names itself as issuer. With pathlen:0 it may issue end certificates but no
    // further CA.
    X509Ptr ca = new_cert(ca_key.get(), "NIVRO development CA", ca_lifetime);
    if (!ca || X509_set_issuer_name(ca.get(), X509_get_subject_name(ca.get())) != 1 ||
        !add_extension(ca.get(), ca.get(), NID_basic_constraints, "critical,CA:TRUE,pathlen:0") ||
        !add_extension(ca.get(), ca.get(), NID_key_usage, "critical,keyCertSign,cRLSign") ||
        !add_extension(ca.get(), ca.get(), NID_subject_key_identifier, "hash") ||
        X509_sign(ca.get(), ca_key.get(), EVP_sha256()) == 0) {
        return openssl_error("cannot make the development CA");
    }

    X509Ptr server = new_cert(server_key.get(), "127.0.0.1", server_lifetime);
    if (!server || X509_set_issuer_name(server.get(), X509_get_subject_name(ca.get())) != 1 ||
        !add_extension(server.get(), ca.get(), NID_basic_constraints, "critical,CA:FALSE") ||
        !add_extension(server.get(), ca.get(), NID_key_usage, "critical,digitalSignature") ||
        !add_extension(server.get(), ca.get(), NID_ext_key_usage, "serverAuth") ||
        !add_extension(server.get(), ca.get(), NID_subject_alt_name,
                       "IP:127.0.0.1,DNS:localhost") ||
        !add_extension(server.get(), ca.get(), NID_authority_key_identifier, "keyid:always") ||
        X509_sign(server.get(), ca_key.get(), EVP_sha256()) == 0) {
        return openssl_error("cannot make the server certificate");
    }

    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) return "cannot create " + folder.string() + ": " + ec.message();
    // Key and certificate first: a client that trusts the new CA must meet the new server.
    bool written = write_pem(folder / key_file_name, true,
                             [&](std::FILE* f) {
                                 // No cipher and no passphrase: the key is stored in the clear so
                                 // the service can start unattended, and the 0600 mode restricts
                                 // who reads it.
                                 return PEM_write_PrivateKey(f, server_key.get(), nullptr, nullptr,
                                                             0, nullptr, nullptr) == 1;
                             }) &&
                   write_pem(folder / cert_file_name, false,
                             [&](std::FILE* f) { return PEM_write_X509(f, server.get()) == 1; }) &&
                   write_pem(folder / ca_file_name, false,
                             [&](std::FILE* f) { return PEM_write_X509(f, ca.get()) == 1; });
    // The && chain stops at the first failure, which may leave new files beside old ones. Such a
    // mix fails the signature or key check on the next start and is replaced.
    if (!written) return "cannot write the certificates into " + folder.string();

    return ServerIdentity{std::move(server), std::move(server_key), folder / ca_file_name, true};
}

// Demands a full day of remaining validity, so a certificate with 20 hours left is already
// replaced. X509_cmp_time returns 0 for a date it cannot read, which fails both comparisons.
bool still_valid(X509* cert) {
    time_t tomorrow = std::time(nullptr) + day_seconds;
    return X509_cmp_time(X509_get0_notAfter(cert), &tomorrow) > 0 &&
           X509_cmp_current_time(X509_get0_notBefore(cert)) < 0;
}

}  // namespace

std::variant<ServerIdentity, std::string> load_or_create_identity(const fs::path& folder) {
    X509Ptr ca = read_cert(folder / ca_file_name);
    X509Ptr server = read_cert(folder / cert_file_name);
    PkeyPtr key = read_key(folder / key_file_name);
    // Failed reads may have queued errors; left there, they would show up in a message from
    // create.
    ERR_clear_error();
    if (ca && server && key) {
        // Borrowed from ca, not owned, so it must not be freed.
        EVP_PKEY* ca_public = X509_get0_pubkey(ca.get());
        // X509_verify can also return a negative value on error, hence the comparison with 1. It
        // checks only the signature; the key match and the dates are tested separately.
        bool sound = ca_public && X509_verify(server.get(), ca_public) == 1 &&
                     X509_check_private_key(server.get(), key.get()) == 1 &&
                     still_valid(server.get()) && still_valid(ca.get());
        ERR_clear_error();
        if (sound)
            return ServerIdentity{std::move(server), std::move(key), folder / ca_file_name, false};
    }
    return create(folder);
}

}  // namespace nivro::devservice
