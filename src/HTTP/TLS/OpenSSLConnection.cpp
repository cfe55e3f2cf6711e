#include "HTTP/TLS/OpenSSLConnection.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <new>

namespace HTTP {

OpenSSLConnection::OpenSSLConnection(ssl_ctx_st* context, int fd) : ssl_(SSL_new(context)) {
    if (!ssl_) {
        ERR_clear_error();
        throw std::bad_alloc();
    }
    if (SSL_set_fd(ssl_, fd) != 1) {
        SSL_free(ssl_);
        ERR_clear_error();
        throw std::bad_alloc();
    }
    SSL_set_accept_state(ssl_);
}

OpenSSLConnection::~OpenSSLConnection() { SSL_free(ssl_); }

std::string_view OpenSSLConnection::Protocol() const {
    const unsigned char* name = nullptr;
    unsigned int length = 0;
    SSL_get0_alpn_selected(ssl_, &name, &length);
    return name ? std::string_view(reinterpret_cast<const char*>(name), length)
                : std::string_view();
}

HTTPTLSConnection::Status OpenSSLConnection::result(int returned) {
    switch (SSL_get_error(ssl_, returned)) {
        case SSL_ERROR_WANT_READ:
            wants_write_ = false;
            return Status::WantRead;
        case SSL_ERROR_WANT_WRITE:
            wants_write_ = true;
            return Status::WantWrite;
        case SSL_ERROR_ZERO_RETURN:
            // close_notify from the peer: the session may still answer it.
            return Status::Closed;
        default:
            // A protocol error (plain text on the TLS port, a refused version, a bad record)
            // or a failed socket: the connection can only close. The error queue is per
            // thread and would otherwise be read as the next connection's.
            failed_ = true;
            ERR_clear_error();
            return Status::Closed;
    }
}

HTTPTLSConnection::Status OpenSSLConnection::Handshake() {
    if (failed_) return Status::Closed;
    const int returned = SSL_do_handshake(ssl_);
    return returned == 1 ? Status::Done : result(returned);
}

HTTPTLSConnection::Status OpenSSLConnection::Read(void* data, std::size_t size, std::size_t& got) {
    got = 0;
    if (failed_) return Status::Closed;
    const int returned = SSL_read_ex(ssl_, data, size, &got);
    return returned == 1 ? Status::Done : result(returned);
}

HTTPTLSConnection::Status OpenSSLConnection::Write(const void* data, std::size_t size,
                                                   std::size_t& put) {
    put = 0;
    if (failed_) return Status::Closed;
    const int returned = SSL_write_ex(ssl_, data, size, &put);
    return returned == 1 ? Status::Done : result(returned);
}

// With read-ahead OpenSSL holds, beside the rest of the record it decrypted, whatever further
// records the last read took from the socket: both are there to read without the socket.
bool OpenSSLConnection::Pending() const { return SSL_has_pending(ssl_) == 1; }

void OpenSSLConnection::Shutdown() {
    if (failed_ || !SSL_is_init_finished(ssl_)) return;
    // One try: when the socket cannot take the alert now, the connection closes without it.
    if (SSL_shutdown(ssl_) < 0) ERR_clear_error();
}

const char* OpenSSLConnection::Version() const {
    return SSL_is_init_finished(ssl_) ? SSL_get_version(ssl_) : "";
}

}  // namespace HTTP
