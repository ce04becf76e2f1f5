// nivro-wintest-trust CA_PEM: trusts the loopback services' test CA in this Wine
// prefix (the machine's Root store), as the suite's fixture.
#include <windows.h>
#include <wincrypt.h>

#include <cstdio>
#include <memory>
#include <string>

#include "support/wintest.h"

// Exit codes tell the caller what went wrong: 64 for a wrong argument count, 1 for a file or store
// failure, 0 once the CA is in the store.
int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: nivro-wintest-trust CA_PEM\n");
        return 64;
    }
    std::string pem = nivro::wintest::read_file(nivro::wintest::from_host_path(argv[1]));
    DWORD size = 0;
    // With no output buffer this call only measures, leaving the decoded byte count in size for
    // the buffer below. The length of 0 means the text runs to its terminating null.
    if (pem.empty() || !CryptStringToBinaryA(pem.c_str(), 0, CRYPT_STRING_BASE64HEADER, nullptr, &size,
                                             nullptr, nullptr)) {
        std::fprintf(stderr, "no certificate in %s\n", argv[1]);
        return 1;
    }
    std::string der(size, '\0');
    CryptStringToBinaryA(pem.c_str(), 0, CRYPT_STRING_BASE64HEADER, reinterpret_cast<BYTE*>(der.data()), &size,
                         nullptr, nullptr);
    // Closes the store on each return path below.
    struct StoreCloser {
        void operator()(void* s) const { CertCloseStore(s, 0); }
    };
    std::unique_ptr<void, StoreCloser> store(
        CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_LOCAL_MACHINE, L"Root"));
    if (!store) {
        std::fprintf(stderr, "cannot open the Root store: %lu\n", GetLastError());
        return 1;
    }
    // Replacing an existing entry lets the tool run again on the same prefix without failing on a
    // duplicate.
    BOOL added = CertAddEncodedCertificateToStore(store.get(), X509_ASN_ENCODING,
                                                  reinterpret_cast<const BYTE*>(der.data()), size,
                                                  CERT_STORE_ADD_REPLACE_EXISTING, nullptr);
    if (!added) {
        std::fprintf(stderr, "cannot add the CA: %lu\n", GetLastError());
        return 1;
    }
    return 0;
}
