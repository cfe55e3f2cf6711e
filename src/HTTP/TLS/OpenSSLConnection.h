#pragma once
// HTTPTLSConnection over OpenSSL: one SSL on the session's non-blocking socket. Part of the
// TLS module.

#include <cstddef>
#include <string_view>

#include "HTTP/HTTPTLSConnection.h"

struct ssl_ctx_st;
struct ssl_st;

namespace HTTP {

class OpenSSLConnection final : public HTTPTLSConnection {
  public:
    // A server-side session of `context` over the connected socket `fd`, which it does not
    // own. Throws std::bad_alloc when OpenSSL cannot make one.
    OpenSSLConnection(ssl_ctx_st* context, int fd);
    ~OpenSSLConnection() override;

    Status Handshake() override;
    Status Read(void* data, std::size_t size, std::size_t& got) override;
    Status Write(const void* data, std::size_t size, std::size_t& put) override;
    bool Pending() const override;
    bool WantsWrite() const override { return wants_write_; }
    void Shutdown() override;
    std::string_view Protocol() const override;
    const char* Version() const override;

  private:
    Status result(int returned);

    ssl_st* ssl_;
    bool wants_write_ = false;
    bool failed_ = false;
};

}  // namespace HTTP
