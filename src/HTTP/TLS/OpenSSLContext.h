#pragma once
// HTTPTLSContext over OpenSSL: one SSL_CTX per HTTPS server. Part of the TLS module.

#include <memory>
#include <string>

#include "HTTP/HTTPTLSContext.h"

struct ssl_ctx_st;

namespace HTTP {

class OpenSSLContext final : public HTTPTLSContext {
  public:
    // As HTTPTLSContext::Make, once the caller has found both files set and readable.
    static std::shared_ptr<const HTTPTLSContext> Make(const std::string& certificate,
                                                      const std::string& certificate_key,
                                                      std::string& error);

    ~OpenSSLContext() override;

    std::unique_ptr<HTTPTLSConnection> Connect(int fd) const override;

  private:
    explicit OpenSSLContext(ssl_ctx_st* context) : context_(context) {}
    ssl_ctx_st* context_;
};

}  // namespace HTTP
