#pragma once
// The TLS settings of one HTTPS server, shared by all its connections and event loops: the
// certificate chain and its key, TLS 1.2 and 1.3 only, forward-secret AEAD ciphers, ALPN
// "http/1.1", and buffers given back while a connection is idle. Built once, before the server
// binds; read-only afterwards, so any number of threads may make connections from it.

#include <memory>
#include <string>

struct ssl_ctx_st;

namespace HTTP {

class HTTPTLSContext {
  public:
    // Reads the PEM certificate chain `certificate` (the server's certificate first, then the
    // intermediates, as given) and the unencrypted PEM key `certificate_key`, and checks that
    // the key is the certificate's. Returns null when either is missing, unreadable, not PEM
    // or the two do not match, with `error` naming the setting, the file and why, e.g.
    // "certificate /etc/site.pem: No such file or directory" or "certificate_key not set".
    // Thread-safe.
    static std::shared_ptr<const HTTPTLSContext> Make(const std::string& certificate,
                                                      const std::string& certificate_key,
                                                      std::string& error);

    ~HTTPTLSContext();
    HTTPTLSContext(const HTTPTLSContext&) = delete;
    HTTPTLSContext& operator=(const HTTPTLSContext&) = delete;

    // The OpenSSL context; connections take a reference of their own.
    ssl_ctx_st* Native() const { return context_; }

  private:
    explicit HTTPTLSContext(ssl_ctx_st* context) : context_(context) {}
    ssl_ctx_st* context_;
};

// Frees what OpenSSL keeps for the calling thread (its random generators, its error queue).
// OpenSSL frees it by itself when a thread ends, but a thread nobody joins may still be ending
// when the process exits; such a thread calls this before it lets the process go.
void ReleaseTLSThreadState();

}  // namespace HTTP
