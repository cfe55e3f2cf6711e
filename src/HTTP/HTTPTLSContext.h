#pragma once
// The TLS settings of one HTTPS server, shared by all its connections and event loops: the
// certificate chains and their keys (chosen by the client's server name), TLS 1.2 and 1.3
// only, forward-secret AEAD ciphers over X25519, P-256 or P-384, ALPN "h2" (unless turned
// off) then "http/1.1", session tickets under keys that rotate, and buffers given back while
// a connection is idle. Built once, before the server binds; read-only afterwards, so any
// number of threads may make connections from it.
//
// The TLS library lives in a module of its own, kovra-tls.so, loaded when the first HTTPS
// server is set up: a server without HTTPS never maps it (about 1.7 MB resident otherwise).
// The module is looked for beside the program, then in ../lib/kovra/ from there.

#include <memory>
#include <string>
#include <utility>

#include "HTTP/HTTPListenOptions.h"
#include "HTTP/HTTPTLSConnection.h"

namespace HTTP {

class HTTPTLSContext {
  public:
    // Reads the PEM certificate chain `certificate` (the server's certificate first, then the
    // intermediates, as given) and the unencrypted PEM key `certificate_key`, and checks that
    // the key is the certificate's. Returns null when either is missing, unreadable, not PEM
    // or the two do not match, or when the TLS module cannot be loaded, with `error` naming
    // the setting, the file and why, e.g. "certificate /etc/site.pem: No such file or
    // directory" or "certificate_key not set". Thread-safe.
    static std::shared_ptr<const HTTPTLSContext> Make(const std::string& certificate,
                                                      const std::string& certificate_key,
                                                      std::string& error);
    // The same for every pair of `options` (its `certificate` and `certificate_key` first when
    // either is set, then `certificates`), with its HSTS and ticket-key settings. A problem
    // with a pair of the list is named "certificates[N]" (from 0) before the setting.
    static std::shared_ptr<const HTTPTLSContext> Make(const HTTPListenOptions& options,
                                                      std::string& error);

    virtual ~HTTPTLSContext() = default;

    // A server-side TLS session over the connected socket `fd`, which it does not own.
    // Throws std::bad_alloc when the TLS library cannot make one.
    virtual std::unique_ptr<HTTPTLSConnection> Connect(int fd) const = 0;

    // Header lines ("Name: value\r\n" each) every answer over this context carries, the
    // server's own errors included: Strict-Transport-Security when set. Empty when none.
    const std::string& ResponseFields() const { return response_fields_; }

    HTTPTLSContext(const HTTPTLSContext&) = delete;
    HTTPTLSContext& operator=(const HTTPTLSContext&) = delete;

  protected:
    explicit HTTPTLSContext(std::string response_fields = {})
        : response_fields_(std::move(response_fields)) {}

  private:
    std::string response_fields_;
};

// Frees what the TLS library keeps for the calling thread (its random generators, its error
// queue). It frees that by itself when a thread ends, but a thread nobody joins may still be
// ending when the process exits; such a thread calls this before it lets the process go.
// Nothing to do while no HTTPS server was set up.
void ReleaseTLSThreadState();

}  // namespace HTTP
