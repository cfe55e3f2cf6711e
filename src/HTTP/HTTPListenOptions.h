#pragma once
// How a server listens, beyond its address: the settings of its server entry that change the
// socket rather than the requests.

#include <chrono>
#include <string>

namespace HTTP {

struct HTTPListenOptions {
    // Joins the port's SO_REUSEPORT group without first making sure the port is free, so that
    // a new instance can start beside a running one and take over from it. Off: a port that
    // another program (a kovra server included) listens on fails with "Address already in use".
    bool reuse_port = false;
    // PEM file names, resolved by the caller; with both set the server speaks TLS only.
    std::string certificate;
    std::string certificate_key;
    // How long a graceful shutdown (ShutdownServers) lets the requests it accepted finish,
    // deferred work queued on the pool and responses still going out alike; what is left
    // then is cut.
    std::chrono::milliseconds drain{kDefaultDrain};

    static constexpr std::chrono::milliseconds kDefaultDrain{30'000};
};

}  // namespace HTTP
