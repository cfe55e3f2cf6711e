#pragma once
// The address a connection comes from, as request handlers and the access log see it: an
// IPv4 client on a dual stack socket is written as IPv4 ("192.0.2.1", not "::ffff:192.0.2.1").

#include <boost/asio/ip/tcp.hpp>
#include <string>

namespace HTTP {

inline std::string PeerText(boost::asio::ip::address address) {
    if (address.is_v6() && address.to_v6().is_v4_mapped())
        address = boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, address.to_v6());
    return address.to_string();
}

// The peer of `socket`, asked of the socket once: its address and its text (PeerText);
// an unspecified address and no text when the socket no longer knows it.
struct Peer {
    boost::asio::ip::address address;
    std::string text;
};

inline Peer PeerOf(const boost::asio::ip::tcp::socket& socket) {
    boost::system::error_code error;
    const boost::asio::ip::tcp::endpoint peer = socket.remote_endpoint(error);
    if (error) return {};
    return {peer.address(), PeerText(peer.address())};
}

}  // namespace HTTP
