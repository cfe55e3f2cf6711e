#include "HTTP/TLS/OpenSSLContext.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <cstdio>
#include <cstring>
#include <string_view>

#include "HTTP/TLS/OpenSSLConnection.h"

namespace HTTP {

namespace {

// ECDHE for forward secrecy, AEAD ciphers only (TLS 1.2; TLS 1.3 has only such suites).
constexpr const char* kCiphers =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
    "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305";

constexpr const char* kEncryptedKey = "the key is encrypted; only an unencrypted key can be read";

// The first reason OpenSSL queued (the most specific one), in words a reader of the error line
// understands; the queue is left empty.
std::string OpenSSLReason(std::string_view what) {
    const unsigned long first = ERR_get_error();
    ERR_clear_error();
    const char* reason = first ? ERR_reason_error_string(first) : nullptr;
    const std::string text = reason ? reason : "unknown error";
    // OpenSSL 3 says "unsupported" when no reader of keys recognises the data.
    if (text == "no start line" || text == "unsupported")
        return "no PEM " + std::string(what) + " found";
    if (text == "bad end line" || text == "bad base64 decode" || text == "bad end of line")
        return "broken PEM data (" + text + ")";
    if (text == "bad decrypt" || text == "bad password read" ||
        text == "problems getting password" || text == "interrupted or cancelled")
        return kEncryptedKey;
    return "not a usable PEM " + std::string(what) + " (" + text + ")";
}

// Whether the PEM file `path` holds an encrypted private key, in PKCS#8 form or with the
// older "Proc-Type: 4,ENCRYPTED" header. Read with the empty pass phrase, such a key is now
// and then (about one in 200) decrypted into bytes that merely fail to parse, and OpenSSL's
// reason then speaks of no encryption: the file itself says what it is.
bool HoldsEncryptedKey(const std::string& path) {
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) return false;
    std::string text;
    char buffer[4096];
    std::size_t got = 0;
    while ((got = std::fread(buffer, 1, sizeof buffer, file)) > 0) text.append(buffer, got);
    std::fclose(file);
    return text.find("-----BEGIN ENCRYPTED PRIVATE KEY-----") != std::string::npos ||
           text.find("Proc-Type: 4,ENCRYPTED") != std::string::npos;
}

// ALPN: HTTP/1.1 is the one protocol spoken here. A client that offers only others gets the
// fatal alert the protocol asks for rather than an answer it would not understand.
int SelectProtocol(SSL*, const unsigned char** out, unsigned char* out_length,
                   const unsigned char* offered, unsigned int offered_length, void*) {
    static constexpr unsigned char kHTTP11[] = {'h', 't', 't', 'p', '/', '1', '.', '1'};
    unsigned int at = 0;
    while (at < offered_length) {
        const unsigned int length = offered[at];
        if (length == 0 || length > offered_length - at - 1) break;
        if (length == sizeof kHTTP11 && std::memcmp(offered + at + 1, kHTTP11, length) == 0) {
            *out = offered + at + 1;
            *out_length = static_cast<unsigned char>(length);
            return SSL_TLSEXT_ERR_OK;
        }
        at += 1 + length;
    }
    return SSL_TLSEXT_ERR_ALERT_FATAL;
}

// A key that needs a pass phrase is refused instead of a prompt on the terminal.
int NoPassword(char*, int, int, void*) { return 0; }

}  // namespace

std::shared_ptr<const HTTPTLSContext> OpenSSLContext::Make(const std::string& certificate,
                                                           const std::string& certificate_key,
                                                           std::string& error) {
    ERR_clear_error();
    SSL_CTX* native = SSL_CTX_new(TLS_server_method());
    if (!native) {
        error = "certificate " + certificate + ": " + OpenSSLReason("certificate");
        return nullptr;
    }
    std::shared_ptr<const HTTPTLSContext> context(new OpenSSLContext(native));

    SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION);
    SSL_CTX_set_max_proto_version(native, TLS1_3_VERSION);
    SSL_CTX_set_cipher_list(native, kCiphers);
    // Renegotiation is a way to make the server work without end; tickets resume sessions
    // without a cache of them held here.
    SSL_CTX_set_options(native, SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_COMPRESSION);
    SSL_CTX_set_session_cache_mode(native, SSL_SESS_CACHE_OFF);
    // Idle connections give their read and write buffers back (about 34 KiB each); a write
    // may go out in parts, from wherever the session keeps the rest.
    SSL_CTX_set_mode(native, SSL_MODE_RELEASE_BUFFERS | SSL_MODE_ENABLE_PARTIAL_WRITE |
                                 SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    SSL_CTX_set_alpn_select_cb(native, SelectProtocol, nullptr);
    SSL_CTX_set_default_passwd_cb(native, NoPassword);

    if (SSL_CTX_use_certificate_chain_file(native, certificate.c_str()) != 1) {
        error = "certificate " + certificate + ": " + OpenSSLReason("certificate");
        return nullptr;
    }
    if (SSL_CTX_use_PrivateKey_file(native, certificate_key.c_str(), SSL_FILETYPE_PEM) != 1) {
        std::string reason = OpenSSLReason("private key");
        if (HoldsEncryptedKey(certificate_key)) reason = kEncryptedKey;
        // A certificate's key that does not match is refused while it is read.
        if (reason.find("key values mismatch") != std::string::npos)
            reason = "does not match the certificate " + certificate;
        error = "certificate_key " + certificate_key + ": " + reason;
        return nullptr;
    }
    if (SSL_CTX_check_private_key(native) != 1) {
        ERR_clear_error();
        error = "certificate_key " + certificate_key + ": does not match the certificate " +
                certificate;
        return nullptr;
    }
    return context;
}

OpenSSLContext::~OpenSSLContext() { SSL_CTX_free(context_); }

std::unique_ptr<HTTPTLSConnection> OpenSSLContext::Connect(int fd) const {
    return std::make_unique<OpenSSLConnection>(context_, fd);
}

}  // namespace HTTP
