#include "Trust.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <sys/stat.h>

#include <cstring>
#include <mutex>
#include <string>

namespace {

std::mutex storeMutex;
// Guarded by storeMutex. Not freed at exit: a transfer may hold it while the
// process ends (each transfer's context holds a counted reference of its own).
X509_STORE* store = nullptr;
std::string storePath;
struct stat storeFile {};
unsigned long loadCount = 0;

bool sameFile(const struct stat& a, const struct stat& b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
           a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

// A counted reference to the store of the bundle at path, read now when the
// file is new or changed since; null when it cannot be read.
X509_STORE* current(const std::string& path)
{
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) return nullptr;
    std::lock_guard<std::mutex> lock(storeMutex);
    if (!store || path != storePath || !sameFile(st, storeFile)) {
        X509_STORE* fresh = X509_STORE_new();
        if (!fresh || X509_STORE_load_file(fresh, path.c_str()) != 1) {
            X509_STORE_free(fresh);
            ERR_clear_error();
            return nullptr;
        }
        // What libcurl sets on a store of its own: the bundle's certificates
        // are trust anchors wherever they stand in a chain.
        X509_STORE_set_flags(fresh, X509_V_FLAG_TRUSTED_FIRST | X509_V_FLAG_PARTIAL_CHAIN);
        X509_STORE_free(store);
        store = fresh;
        storePath = path;
        storeFile = st;
        ++loadCount;
    }
    X509_STORE_up_ref(store);
    return store;
}

// Called by libcurl for each new TLS connection, after its own set-up.
CURLcode setStore(CURL*, void* sslContext, void* path)
{
    X509_STORE* s = current(*static_cast<const std::string*>(path));
    if (!s) return CURLE_SSL_CACERT_BADFILE;
    SSL_CTX_set_cert_store(static_cast<SSL_CTX*>(sslContext), s);  // takes the reference
    return CURLE_OK;
}

bool onOpenSsl()
{
    const curl_version_info_data* v = curl_version_info(CURLVERSION_NOW);
    return v && v->ssl_version && std::strncmp(v->ssl_version, "OpenSSL/", 8) == 0;
}

}  // namespace

namespace Trust {

void use(CURL* handle)
{
    static const bool openSsl = onOpenSsl();
    if (!openSsl) return;
    // libcurl's built-in bundle, the one every transfer here would read.
    static const std::string bundle = [handle] {
        char* path = nullptr;
        return curl_easy_getinfo(handle, CURLINFO_CAINFO, &path) == CURLE_OK && path ? std::string(path)
                                                                                     : std::string();
    }();
    struct stat st {};
    if (bundle.empty() || stat(bundle.c_str(), &st) != 0) return;  // libcurl names a missing bundle itself
    if (curl_easy_setopt(handle, CURLOPT_SSL_CTX_FUNCTION, &setStore) != CURLE_OK) return;
    curl_easy_setopt(handle, CURLOPT_SSL_CTX_DATA, const_cast<std::string*>(&bundle));
    curl_easy_setopt(handle, CURLOPT_CAINFO, nullptr);
    curl_easy_setopt(handle, CURLOPT_CAPATH, nullptr);
}

unsigned long loads()
{
    std::lock_guard<std::mutex> lock(storeMutex);
    return loadCount;
}

}  // namespace Trust
