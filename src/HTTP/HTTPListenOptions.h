#pragma once
// How a server listens, beyond its address: the settings of its server entry that change the
// socket rather than the requests.

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace HTTP {

// A certificate chain and its key, as PEM file names resolved by the caller.
struct HTTPCertificatePair {
    std::string certificate;
    std::string certificate_key;
};

struct HTTPListenOptions {
    // Joins the port's SO_REUSEPORT group without first making sure the port is free, so that
    // a new instance can start beside a running one and take over from it. Off: a port that
    // another program (a kovra server included) listens on fails with "Address already in use".
    bool reuse_port = false;
    // Joins the port's group as reuse_port does, for this start only: a server of this process
    // is on the port and hands over to this one (a reload). Unlike reuse_port it says nothing
    // of how this server shuts down later, when no successor need be on the port.
    bool take_over = false;
    // PEM file names, resolved by the caller; with both set the server speaks TLS only.
    std::string certificate;
    std::string certificate_key;
    // Further pairs for other names on the same port: the client's server name (SNI) picks the
    // pair whose certificate names it; the first pair (the one above when set) is the default.
    std::vector<HTTPCertificatePair> certificates;
    // Over HTTPS, every answer carries "Strict-Transport-Security: max-age=<hsts>" when above 0.
    std::int64_t hsts = 0;
    // Over HTTPS, ALPN offers "h2" before "http/1.1"; off: HTTP/1.1 only.
    bool http2 = true;
    // On a plain port, a connection that opens with the HTTP/2 preface goes on as HTTP/2
    // (h2c by prior knowledge, as a proxy in front speaks it); any other goes on as
    // HTTP/1.1. Off: HTTP/1.1 only. Ignored over HTTPS, where ALPN decides.
    bool h2c = false;
    // How long one session-ticket key encrypts new tickets; the key before it still opens
    // tickets for as long again, so resumption survives a rotation.
    std::chrono::seconds ticket_key_rotation = std::chrono::hours(12);
    // How long a graceful shutdown (ShutdownServers) lets the requests it accepted finish,
    // deferred work queued on the pool and responses still going out alike; what is left
    // then is cut.
    std::chrono::milliseconds drain{kDefaultDrain};

    static constexpr std::chrono::milliseconds kDefaultDrain{30'000};
};

}  // namespace HTTP
