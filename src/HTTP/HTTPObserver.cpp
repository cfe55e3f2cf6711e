/*
 * Turns each finished exchange into a count in its server's metrics and, where a log is set, one
 * access-log line. Completed counts first and then asks ClientOf which address the line should
 * carry. ClientOf believes the forwarded list only as far as trusted proxies vouch for it.
 */
#include "HTTP/HTTPObserver.h"

#include "HTTP/HTTPAccessLog.h"
#include "HTTP/HTTPMetrics.h"
#include "HTTP/HTTPPeer.h"

namespace HTTP {

namespace {

std::string_view Trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

}  // namespace

HTTPResponseObserver::HTTPResponseObserver(const std::string& name,
                                           std::shared_ptr<HTTPAccessLog> log,
                                           std::vector<HTTPNetwork> trusted_proxies)
    : log_(std::move(log)), trusted_(std::move(trusted_proxies)), metrics_(ServerMetrics(name)) {}

HTTPResponseObserver::~HTTPResponseObserver() = default;

std::string HTTPResponseObserver::ClientOf(const HTTPExchange& exchange) const {
    if (trusted_.empty() || !InNetworks(trusted_, exchange.peer) || exchange.forwarded_for.empty())
        return exchange.peer_text.empty() ? PeerText(exchange.peer)
                                          : std::string(exchange.peer_text);
    // From the hop nearest to us outwards: each trusted proxy names who it heard from.
    std::string_view rest = exchange.forwarded_for;
    boost::asio::ip::address last_trusted = exchange.peer;
    while (!rest.empty()) {
        const std::size_t comma = rest.rfind(',');
        const std::string_view hop =
            Trim(comma == std::string_view::npos ? rest : rest.substr(comma + 1));
        rest = comma == std::string_view::npos ? std::string_view() : rest.substr(0, comma);
        boost::system::error_code ec;
        const boost::asio::ip::address address = boost::asio::ip::make_address(hop, ec);
        // An empty hop, as between two commas, fails to parse and ends the walk as well.
        if (ec) break;
        if (!InNetworks(trusted_, address)) return PeerText(address);
        last_trusted = address;
    }
    return PeerText(last_trusted);
}

void HTTPResponseObserver::Completed(const HTTPExchange& exchange) const noexcept {
    // Counting comes before the log, so an exchange whose line is lost is still in the metrics.
    metrics_->Count(exchange.status, exchange.body_bytes, exchange.duration);
    if (!log_) return;
    try {
        log_->Write(exchange, ClientOf(exchange));
    } catch (...) {
        // Out of memory for the client's text: the line is lost, the request is not.
    }
}

}  // namespace HTTP
