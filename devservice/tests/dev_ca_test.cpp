/*
 * Runs load_or_create_identity on real files in temporary folders: the first start writes a CA and
 * a server certificate, later starts reuse them, a damaged or mismatched set is replaced as a
 * whole, and a folder that cannot be made gives an error string. The load helper unwraps the
 * successful result, and verify_for judges the certificate with OpenSSL's own chain verifier, so
 * the tests rest on what a client would accept and not on single fields.
 */
#include "dev_ca.h"

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <fstream>
#include <set>

#include "temp_folder.h"

namespace nivro::devservice {
namespace {

namespace fs = std::filesystem;
using test::TempFolder;

// Lets unique_ptr release the OpenSSL objects on each return path of verify_for.
struct StoreFree {
    void operator()(X509_STORE* s) const { X509_STORE_free(s); }
};
struct StoreCtxFree {
    void operator()(X509_STORE_CTX* c) const { X509_STORE_CTX_free(c); }
};

// Null when the file cannot be opened or holds no PEM certificate. The FILE is closed on both the
// successful and the failed read.
X509Ptr read_cert(const fs::path& file) {
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> f(std::fopen(file.c_str(), "r"), std::fclose);
    if (!f) return nullptr;
    return X509Ptr(PEM_read_X509(f.get(), nullptr, nullptr, nullptr));
}

// A file that is missing reads as an empty string.
std::string bytes_of(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// Verifies as a TLS client would: chain to ca.pem, purpose server, address 127.0.0.1.
int verify_for(X509* leaf, const fs::path& ca_file, const char* ip, const char* host) {
    std::unique_ptr<X509_STORE, StoreFree> store(X509_STORE_new());
    X509Ptr ca = read_cert(ca_file);
    // -1 is not X509_V_OK, so a CA that cannot be loaded fails the checks that expect success.
    if (!ca || X509_STORE_add_cert(store.get(), ca.get()) != 1) return -1;
    std::unique_ptr<X509_STORE_CTX, StoreCtxFree> ctx(X509_STORE_CTX_new());
    // No intermediates are passed, so the leaf has to be signed directly by the CA in the store.
    X509_STORE_CTX_init(ctx.get(), store.get(), leaf, nullptr);
    X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(ctx.get());
    X509_VERIFY_PARAM_set_purpose(param, X509_PURPOSE_SSL_SERVER);
    // Strict mode turns off the verifier's tolerance for malformed certificates, which stricter
    // TLS clients would refuse.
    X509_VERIFY_PARAM_set_flags(param, X509_V_FLAG_X509_STRICT);
    // A null address or host is not checked at all, so each call tests just the name it passes.
    if (ip) X509_VERIFY_PARAM_set1_ip_asc(param, ip);
    if (host) X509_VERIFY_PARAM_set1_host(param, host, 0);
    if (X509_verify_cert(ctx.get()) == 1) return X509_V_OK;
    return X509_STORE_CTX_get_error(ctx.get());
}

// On an error it records a failure and returns an identity with empty members, so a test must
// assert on the pointers before using them if it is to stop cleanly.
ServerIdentity load(const fs::path& folder) {
    auto result = load_or_create_identity(folder);
    if (auto* problem = std::get_if<std::string>(&result)) {
        ADD_FAILURE() << *problem;
        return {};
    }
    return std::move(std::get<ServerIdentity>(result));
}

TEST(DevCa, FirstStartMakesACaAndAServerCertificateForLoopback) {
    TempFolder tmp;
    fs::path folder = tmp.path() / "build" / "devservice";  // made on the way
    ServerIdentity id = load(folder);
    ASSERT_TRUE(id.certificate && id.key);
    EXPECT_TRUE(id.created);
    EXPECT_EQ(id.ca_file, folder / "ca.pem");

    std::set<std::string> files;
    for (const auto& entry : fs::directory_iterator(folder))
        files.insert(entry.path().filename().string());
    // The CA's own key is never kept: nothing else can be issued under the trusted CA.
    EXPECT_EQ(files, (std::set<std::string>{"ca.pem", "server.pem", "server-key.pem"}));

    // The mask drops the file type bits that stat puts in st_mode; 0600 leaves reading and writing
    // to the owner alone.
    struct stat st {};
    ASSERT_EQ(::stat((folder / "server-key.pem").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    EXPECT_EQ(verify_for(id.certificate.get(), id.ca_file, "127.0.0.1", nullptr), X509_V_OK);
    EXPECT_EQ(verify_for(id.certificate.get(), id.ca_file, nullptr, "localhost"), X509_V_OK);
    EXPECT_NE(verify_for(id.certificate.get(), id.ca_file, "127.0.0.2", nullptr), X509_V_OK);
    EXPECT_NE(verify_for(id.certificate.get(), id.ca_file, nullptr, "example.org"), X509_V_OK);

    X509Ptr ca = read_cert(id.ca_file);
    // X509_check_ca gives 1 for a version 3 certificate marked as a CA and 0 for one that may not
    // issue, so the server certificate cannot act as a CA itself.
    EXPECT_EQ(X509_check_ca(ca.get()), 1);
    EXPECT_EQ(X509_check_ca(id.certificate.get()), 0);
}

TEST(DevCa, LaterStartsReuseTheSameCa) {
    TempFolder tmp;
    ServerIdentity first = load(tmp.path());
    std::string ca_before = bytes_of(tmp.path() / "ca.pem");
    ServerIdentity second = load(tmp.path());
    EXPECT_FALSE(second.created);
    EXPECT_EQ(bytes_of(tmp.path() / "ca.pem"), ca_before);
    EXPECT_EQ(X509_cmp(first.certificate.get(), second.certificate.get()), 0);
}

TEST(DevCa, UnsoundFilesAreReplacedByAConsistentSet) {
    // Each spoil step gets the folder under test and a second, sound folder to borrow files from.
    struct Case {
        const char* name;
        std::function<void(const fs::path& folder, const fs::path& other)> spoil;
    };
    const Case cases[] = {
        {"garbage CA",
         [](const fs::path& f, const fs::path&) { std::ofstream(f / "ca.pem") << "not a pem"; }},
        {"missing key",
         [](const fs::path& f, const fs::path&) { fs::remove(f / "server-key.pem"); }},
        {"certificate from another CA",
         [](const fs::path& f, const fs::path& o) {
             // Both files still parse; only checking the server certificate against ca.pem reveals
             // the mismatch.
             fs::copy_file(o / "server.pem", f / "server.pem",
                           fs::copy_options::overwrite_existing);
         }},
        {"key of another server",
         [](const fs::path& f, const fs::path& o) {
             // The key is well formed but belongs to another certificate, so the pair has to be
             // compared.
             fs::copy_file(o / "server-key.pem", f / "server-key.pem",
                           fs::copy_options::overwrite_existing);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempFolder tmp, other;
        load(tmp.path());
        load(other.path());
        // Read before spoiling, because the first case overwrites this very file.
        std::string ca_before = bytes_of(tmp.path() / "ca.pem");
        c.spoil(tmp.path(), other.path());
        ServerIdentity id = load(tmp.path());
        EXPECT_TRUE(id.created);
        // The CA changes even when only the server's files were spoilt: its key was not kept, so
        // no new server certificate can be signed under the old one.
        EXPECT_NE(bytes_of(tmp.path() / "ca.pem"), ca_before);
        EXPECT_EQ(verify_for(id.certificate.get(), id.ca_file, "127.0.0.1", nullptr), X509_V_OK);
        EXPECT_EQ(X509_check_private_key(id.certificate.get(), id.key.get()), 1);
    }
}

TEST(DevCa, AFolderThatCannotBeMadeIsAnError) {
    TempFolder tmp;
    // A plain file in the middle of the path makes creating the folder fail whatever rights the
    // test runs with, which removing permissions would not do for root.
    std::ofstream(tmp.path() / "file") << "x";
    auto result = load_or_create_identity(tmp.path() / "file" / "devservice");
    ASSERT_TRUE(std::holds_alternative<std::string>(result));
    EXPECT_NE(std::get<std::string>(result).find("file"), std::string::npos);
}

}  // namespace
}  // namespace nivro::devservice
