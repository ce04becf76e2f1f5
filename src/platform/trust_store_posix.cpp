// One parsed trust store for the whole process, rebuilt when a file it came from changes.
#include "platform/trust_store_posix.h"

#include <openssl/pem.h>
#include <sys/stat.h>

#include <cstdio>
#include <mutex>
#include <tuple>

namespace nivro::platform {
namespace {

struct FileDeleter {
    void operator()(std::FILE* f) const { std::fclose(f); }
};
struct X509Deleter {
    void operator()(X509* x) const { X509_free(x); }
};

// What tells a replaced or rewritten file from the one we parsed, for the price of a stat.
struct FileStamp {
    // Device and inode reveal a file renamed into place, size and times one rewritten in place.
    // The ctime also moves when a program sets the mtime back.
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    long mtime_s = 0, mtime_ns = 0, ctime_s = 0, ctime_ns = 0;

    bool operator==(const FileStamp&) const = default;
};

std::optional<FileStamp> stamp_of(const char* path) {
    struct stat st {};
    if (::stat(path, &st) != 0) return std::nullopt;
    return FileStamp{st.st_dev,          st.st_ino,         st.st_size,        st.st_mtim.tv_sec,
                     st.st_mtim.tv_nsec, st.st_ctim.tv_sec, st.st_ctim.tv_nsec};
}

// Adds each certificate the file holds, and fails if it could add none.
bool add_pem_certificates(X509_STORE* store, const std::filesystem::path& file) {
    std::unique_ptr<std::FILE, FileDeleter> f(std::fopen(file.c_str(), "r"));
    if (!f) return false;
    int added = 0;
    // Each call reads on to the next certificate and returns null at the end or on an error. The
    // store takes its own reference, so the local one is released every round.
    while (std::unique_ptr<X509, X509Deleter> cert{
        PEM_read_X509(f.get(), nullptr, nullptr, nullptr)}) {
        if (X509_STORE_add_cert(store, cert.get()) == 1) ++added;
    }
    return added > 0;
}

X509StorePtr build_store(const SystemTrust& system,
                         const std::optional<std::filesystem::path>& extra_ca) {
    X509StorePtr store(X509_STORE_new());
    if (!store) return nullptr;
    if (!system.bundle.empty() && X509_STORE_load_file(store.get(), system.bundle.c_str()) != 1)
        return nullptr;
    // A folder is searched when a certificate is looked up, not read here. The cache therefore
    // compares its path and keeps no stamp for it.
    if (!system.folder.empty()) X509_STORE_load_path(store.get(), system.folder.c_str());
    if (extra_ca && !add_pem_certificates(store.get(), *extra_ca)) return nullptr;
    // The flags libcurl sets on the store it would have built itself.
    X509_STORE_set_flags(store.get(), X509_V_FLAG_TRUSTED_FIRST | X509_V_FLAG_PARTIAL_CHAIN);
    return store;
}

// The store with the inputs it was built from. The lock guards all of them, and they must change
// together.
struct Cache {
    std::mutex lock;
    std::string bundle, folder;
    std::optional<std::filesystem::path> extra_ca;
    std::optional<FileStamp> bundle_stamp, extra_stamp;
    X509StorePtr store;
};

}  // namespace

X509StorePtr shared_trust_store(const SystemTrust& system,
                                const std::optional<std::filesystem::path>& extra_ca) {
    static Cache cache;
    std::optional<FileStamp> bundle_stamp;
    if (!system.bundle.empty()) {
        // Stamped before the file is read: if it changes in between, the cache holds the older
        // stamp and the next call rebuilds.
        bundle_stamp = stamp_of(system.bundle.c_str());
        // A bundle that cannot be examined fails the call, even when an earlier store is cached.
        if (!bundle_stamp) return nullptr;
    }
    std::optional<FileStamp> extra_stamp;
    if (extra_ca) {
        extra_stamp = stamp_of(extra_ca->c_str());
        if (!extra_stamp) return nullptr;
    }

    // Held during the build too, so callers arriving together wait and share one result.
    std::lock_guard hold(cache.lock);
    if (!cache.store ||
        std::tie(cache.bundle, cache.folder, cache.extra_ca, cache.bundle_stamp,
                 cache.extra_stamp) !=
            std::tie(system.bundle, system.folder, extra_ca, bundle_stamp, extra_stamp)) {
        // A failed build leaves the cached store null, so the next call tries again. Replacing a
        // store drops only the cache's reference; callers keep theirs.
        cache.store = build_store(system, extra_ca);
        if (!cache.store) return nullptr;
        cache.bundle = system.bundle;
        cache.folder = system.folder;
        cache.extra_ca = extra_ca;
        cache.bundle_stamp = bundle_stamp;
        cache.extra_stamp = extra_stamp;
    }
    // The returned pointer releases one reference when it goes, so it needs one besides the
    // cache's own. Callers with the same inputs share this store object, and a change made through
    // one pointer is seen by all.
    if (X509_STORE_up_ref(cache.store.get()) != 1) return nullptr;
    return X509StorePtr(cache.store.get());
}

}  // namespace nivro::platform
