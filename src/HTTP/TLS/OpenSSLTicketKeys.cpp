#include "HTTP/TLS/OpenSSLTicketKeys.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>

#include <cstring>
#include <new>

namespace HTTP {

namespace {

// The index under which every SSL_CTX of the module finds its keys.
int KeysIndex() {
    static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    return index;
}

OpenSSLTicketKeys::Key NewKey() {
    OpenSSLTicketKeys::Key key{};
    if (RAND_bytes(key.name, sizeof key.name) != 1 ||
        RAND_bytes(key.cipher_key, sizeof key.cipher_key) != 1 ||
        RAND_bytes(key.mac_key, sizeof key.mac_key) != 1)
        throw std::bad_alloc();
    key.made = std::chrono::steady_clock::now();
    return key;
}

bool SetMacKey(EVP_MAC_CTX* mac, OpenSSLTicketKeys::Key& key) {
    char digest[] = "SHA256";
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_octet_string(OSSL_MAC_PARAM_KEY, key.mac_key, sizeof key.mac_key),
        OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0), OSSL_PARAM_END};
    return EVP_MAC_CTX_set_params(mac, params) == 1;
}

// OpenSSL's ticket callback: 1 sealed or opened with the current key, 2 opened with the one
// before (OpenSSL then issues a fresh ticket), 0 no such key (a full handshake), -1 failure.
int TicketCallback(SSL* ssl, unsigned char* name, unsigned char* iv, EVP_CIPHER_CTX* cipher,
                   EVP_MAC_CTX* mac, int seal) {
    auto* keys =
        static_cast<OpenSSLTicketKeys*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), KeysIndex()));
    if (keys == nullptr) return -1;
    try {
        if (seal) {
            OpenSSLTicketKeys::Key key = keys->Current();
            if (RAND_bytes(iv, EVP_CIPHER_iv_length(EVP_aes_256_cbc())) != 1) return -1;
            std::memcpy(name, key.name, sizeof key.name);
            if (EVP_EncryptInit_ex(cipher, EVP_aes_256_cbc(), nullptr, key.cipher_key, iv) != 1 ||
                !SetMacKey(mac, key))
                return -1;
            return 1;
        }
        bool current = false;
        std::optional<OpenSSLTicketKeys::Key> key = keys->Find(name, current);
        if (!key) return 0;
        if (EVP_DecryptInit_ex(cipher, EVP_aes_256_cbc(), nullptr, key->cipher_key, iv) != 1 ||
            !SetMacKey(mac, *key))
            return -1;
        return current ? 1 : 2;
    } catch (...) {
        return -1;
    }
}

}  // namespace

OpenSSLTicketKeys::OpenSSLTicketKeys(std::chrono::seconds rotation)
    : rotation_(rotation), current_(NewKey()) {}

void OpenSSLTicketKeys::Install(ssl_ctx_st* context) {
    SSL_CTX_set_ex_data(context, KeysIndex(), this);
    SSL_CTX_set_tlsext_ticket_key_evp_cb(context, TicketCallback);
    // A client is told to keep its ticket no longer than it can be opened.
    SSL_CTX_set_timeout(context, static_cast<long>(rotation_.count() * 2));
}

void OpenSSLTicketKeys::rotate_if_due() {
    const auto now = std::chrono::steady_clock::now();
    if (now - current_.made < rotation_) return;
    // After a long quiet spell the current key may itself be past its second period.
    if (now - current_.made < 2 * rotation_)
        previous_ = current_;
    else
        previous_.reset();
    current_ = NewKey();
}

OpenSSLTicketKeys::Key OpenSSLTicketKeys::Current() {
    std::lock_guard lock(lock_);
    rotate_if_due();
    return current_;
}

std::optional<OpenSSLTicketKeys::Key> OpenSSLTicketKeys::Find(const unsigned char* name,
                                                              bool& current) {
    std::lock_guard lock(lock_);
    rotate_if_due();
    current = std::memcmp(name, current_.name, sizeof current_.name) == 0;
    if (current) return current_;
    if (previous_ && std::memcmp(name, previous_->name, sizeof previous_->name) == 0 &&
        std::chrono::steady_clock::now() - previous_->made < 2 * rotation_)
        return previous_;
    return std::nullopt;
}

}  // namespace HTTP
