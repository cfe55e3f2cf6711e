#pragma once
// HTTPTLSContext over OpenSSL: one SSL_CTX per certificate pair of an HTTPS server, the first
// the default, the others chosen by the client's server name. Part of the TLS module.

#include <memory>
#include <string>
#include <vector>

#include "HTTP/HTTPTLSContext.h"
#include "HTTP/TLS/OpenSSLTicketKeys.h"

struct ssl_ctx_st;

namespace HTTP {

class OpenSSLContext final : public HTTPTLSContext {
  public:
    // As HTTPTLSContext::Make, once the caller has found every file set and readable; a
    // problem of pair i is prefixed by names[i].
    static std::shared_ptr<const HTTPTLSContext> Make(const std::vector<HTTPCertificatePair>& pairs,
                                                      const std::vector<std::string>& names,
                                                      const HTTPListenOptions& options,
                                                      std::string& error);

    ~OpenSSLContext() override;

    std::unique_ptr<HTTPTLSConnection> Connect(int fd) const override;

    // The context whose certificate names `server_name` (exactly, or by a wildcard for one
    // label, in any case), else the default. Thread-safe.
    ssl_ctx_st* ForServerName(const char* server_name) const;

  private:
    struct Site {
        ssl_ctx_st* context = nullptr;
        // The certificate's DNS names, lower-case ("*.example.org" for a wildcard).
        std::vector<std::string> names;
    };

    explicit OpenSSLContext(std::string fields) : HTTPTLSContext(std::move(fields)) {}

    std::vector<Site> sites_;
    std::unique_ptr<OpenSSLTicketKeys> tickets_;
};

}  // namespace HTTP
