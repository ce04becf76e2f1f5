/*
 * Makes throwaway TLS credentials for tests, and a folder to hold such files. make_test_pki
 * creates a key and a self-signed CA, then a second key whose server certificate the CA signs; the
 * CA must come first because the leaf takes its issuer name and key identifier from it. Keys and
 * certificates stay in smart pointers until they are written out as PEM, and the CA key is not
 * written at all. TempDir stands apart from that path and ties a folder on disk to the life of an
 * object.
 */
#include "support/test_pki.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <stdexcept>

namespace nivro::test {
namespace {

struct PkeyDeleter {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct X509Deleter {
    void operator()(X509* x) const { X509_free(x); }
};
struct FileDeleter {
    void operator()(std::FILE* f) const { std::fclose(f); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyDeleter>;
using Cert = std::unique_ptr<X509, X509Deleter>;

Pkey make_key() {
    return Pkey(EVP_EC_gen("P-256"));
}

void add_ext(X509* cert, X509* issuer, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    if (!ext) throw std::runtime_error("bad certificate extension");
    // X509_add_ext stores a copy, so the extension made here is still ours to free; -1 appends it
    // after those already present.
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
}

Cert make_cert(EVP_PKEY* key, const char* cn, X509* issuer, EVP_PKEY* issuer_key, bool ca) {
    static long serial = 1;
    Cert cert(X509_new());
    X509_set_version(cert.get(), 2);
    // The pid shifted left by 8 leaves the low byte to the counter: pid 1000 gives 256001 for the
    // first certificate and 256002 for the second, so parallel test processes get different
    // serials.
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial++ + (getpid() << 8));
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 7L * 24 * 3600);
    X509_set_pubkey(cert.get(), key);
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
    // Without an issuer the certificate signs itself; its subject must already be filled in, since
    // the next line copies it as the issuer name.
    X509* signer = issuer ? issuer : cert.get();
    X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
    if (ca) {
        add_ext(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
        add_ext(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
        add_ext(cert.get(), signer, NID_subject_key_identifier, "hash");
    } else {
        add_ext(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
        add_ext(cert.get(), signer, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
        add_ext(cert.get(), signer, NID_ext_key_usage, "serverAuth");
        add_ext(cert.get(), signer, NID_authority_key_identifier, "keyid:always");
    }
    // Signing comes last because the signature covers the fields and extensions set above.
    X509_sign(cert.get(), issuer_key, EVP_sha256());
    return cert;
}

std::unique_ptr<std::FILE, FileDeleter> open_out(const std::filesystem::path& p) {
    std::unique_ptr<std::FILE, FileDeleter> f(std::fopen(p.c_str(), "w"));
    if (!f) throw std::runtime_error("cannot write " + p.string());
    return f;
}

}  // namespace

TestPki make_test_pki(const std::filesystem::path& dir) {
    std::filesystem::create_directories(dir);
    Pkey ca_key = make_key();
    Cert ca = make_cert(ca_key.get(), "NIVRO Test CA", nullptr, ca_key.get(), true);
    Pkey leaf_key = make_key();
    Cert leaf = make_cert(leaf_key.get(), "127.0.0.1", ca.get(), ca_key.get(), false);

    TestPki pki{dir / "ca.pem", dir / "cert.pem", dir / "key.pem"};
    PEM_write_X509(open_out(pki.ca_pem).get(), ca.get());
    {
        auto f = open_out(pki.cert_pem);
        PEM_write_X509(f.get(), leaf.get());
    }
    PEM_write_PrivateKey(open_out(pki.key_pem).get(), leaf_key.get(), nullptr, nullptr, 0, nullptr,
                         nullptr);
    return pki;
}

TempDir::TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "nivro-test-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
}

TempDir::~TempDir() {
    std::error_code ec;
    // A test may have taken write access from the folder, which would make the removal fail; the
    // error_code forms keep this destructor from throwing.
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ec);
    std::filesystem::remove_all(path_, ec);
}

}  // namespace nivro::test
