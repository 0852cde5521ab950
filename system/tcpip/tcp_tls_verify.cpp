/*
 * tcp_tls_verify.cpp - the certificates that vouch for the servers a client
 * checks (tcp_tls_named): the system's CA store, or a CA file the
 * administrator names.
 *
 * Each store is loaded once and kept, by file name, with the file's time,
 * size and inode; a changed file is loaded again on its next use, so a
 * renewed CA takes effect without a restart. The system's store is loaded
 * once for the life of the process. Stores are shared between threads by
 * reference (OpenSSL counts and locks them); the table itself has a lock.
 *
 * Serves tcp_tls.cpp. Return contract: tcp_verify_store a new reference, or
 * null with the reason.
 */
#include "system/tcpip/tcp_internal.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>

#include <openssl/err.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <map>
#include <mutex>
#include <string>

namespace {

constexpr size_t kStoresKept = 16; /* CA files kept loaded at once */

/* KeptStore - one loaded store and what its file looked like then. */
struct KeptStore {
    X509_STORE *store = nullptr;
    time_t mtime = 0;
    off_t size = 0;
    ino_t inode = 0;
};

/* KeptStores - the table, by file name ("" is the system's store); the stores
 * go with the process. */
struct KeptStores : std::map<std::string, KeptStore> {
    KeptStores() = default;
    KeptStores(const KeptStores &) = delete;
    KeptStores &operator=(const KeptStores &) = delete;
    ~KeptStores()
    {
        for (auto &entry : *this)
            X509_STORE_free(entry.second.store);
    }
};

std::mutex g_stores_lock;
KeptStores g_stores;

/* load_store - a new store with the CA file's certificates (the system's for
 * ""); null when nothing could be loaded. */
X509_STORE *load_store(const std::string &file, char *why, size_t why_size)
{
    X509_STORE *store = X509_STORE_new();
    if (!store) {
        snprintf(why, why_size, "no memory for the CA store");
        return nullptr;
    }
    ERR_clear_error();
    int loaded = file.empty() ? X509_STORE_set_default_paths(store)
                              : X509_STORE_load_file(store, file.c_str());
    if (loaded != 1) {
        unsigned long code = ERR_peek_last_error();
        char reason[200] = "no certificates in it";
        if (code)
            ERR_error_string_n(code, reason, sizeof reason);
        ERR_clear_error();
        snprintf(why, why_size, "the CA file %.200s cannot be used: %s",
                 file.empty() ? "(the system's)" : file.c_str(), reason);
        X509_STORE_free(store);
        return nullptr;
    }
    return store;
}

} // namespace

/* tcp_verify_store - the store for ca_file (or the system's), loaded again
 * when the file changed. */
X509_STORE *tcp_verify_store(const char *ca_file, char *why, size_t why_size)
{
    std::string file = ca_file ? ca_file : "";
    struct stat st;
    memset(&st, 0, sizeof st);
    if (!file.empty() && stat(file.c_str(), &st) != 0) {
        snprintf(why, why_size, "the CA file %.200s cannot be read: %s", file.c_str(),
                 strerror(errno));
        return nullptr;
    }
    std::lock_guard<std::mutex> hold(g_stores_lock);
    auto found = g_stores.find(file);
    if (found != g_stores.end()) {
        const KeptStore &k = found->second;
        if (file.empty() ||
            (k.mtime == st.st_mtime && k.size == st.st_size && k.inode == st.st_ino)) {
            X509_STORE_up_ref(k.store);
            return k.store;
        }
        X509_STORE_free(k.store);
        g_stores.erase(found);
    }
    X509_STORE *store = load_store(file, why, why_size);
    if (!store)
        return nullptr;
    if (g_stores.size() >= kStoresKept) {
        X509_STORE_free(g_stores.begin()->second.store);
        g_stores.erase(g_stores.begin());
    }
    g_stores[file] = KeptStore{store, st.st_mtime, st.st_size, st.st_ino};
    X509_STORE_up_ref(store);
    return store;
}
