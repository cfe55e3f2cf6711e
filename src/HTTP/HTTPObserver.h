#pragma once
// Who hears of each response a server finishes: the access log and the metrics. A session
// tells its server's observer once per answered request, when the last byte has gone (or the
// connection broke off on the way), with one small record; the observer never blocks.

#include <boost/asio/ip/address.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "HTTP/HTTPAddress.h"

namespace HTTP {

class HTTPAccessLog;
struct HTTPServerMetrics;

// One finished exchange. The views point into the session and live only for the call.
struct HTTPExchange {
    unsigned status = 0;
    // Body bytes that went out (the head not counted).
    std::uint64_t body_bytes = 0;
    std::chrono::microseconds duration{0};
    // When the request began, on the wall clock.
    std::chrono::system_clock::time_point began;
    std::string_view method;  // empty when the request line was never read whole
    std::string_view target;
    unsigned version = 11;  // 10, 11, or 20 for HTTP/2
    boost::asio::ip::address peer;
    // The peer as PeerText writes it, kept by the connection so that no request formats
    // it again; empty: written from `peer`.
    std::string_view peer_text;
    std::string_view referer;
    std::string_view user_agent;
    std::string_view forwarded_for;
    std::string_view tls_version;  // empty for plain HTTP
    // The connection broke off before the whole response went out.
    bool cut_short = false;
};

class HTTPResponseObserver {
  public:
    // `name` labels the server in the metrics; `log` (may be null) takes a line per exchange;
    // a peer in `trusted_proxies` is a proxy, and the client is taken from X-Forwarded-For.
    HTTPResponseObserver(const std::string& name, std::shared_ptr<HTTPAccessLog> log,
                         std::vector<HTTPNetwork> trusted_proxies);
    ~HTTPResponseObserver();

    // Counts the exchange and logs it. Any thread; never throws, never waits on a disk.
    void Completed(const HTTPExchange& exchange) const noexcept;

    // The client an exchange is logged under: the peer, or, when the peer is a trusted
    // proxy, the last address of X-Forwarded-For that is not one (the first listed when all
    // are). A hop that is no address ends the walk at the last address trusted so far.
    std::string ClientOf(const HTTPExchange& exchange) const;

  private:
    std::shared_ptr<HTTPAccessLog> log_;
    std::vector<HTTPNetwork> trusted_;
    std::shared_ptr<HTTPServerMetrics> metrics_;
};

}  // namespace HTTP
