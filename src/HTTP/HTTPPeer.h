#pragma once
// The address a connection comes from, as request handlers see it: an IPv4 client on a dual
// stack socket is written as IPv4 ("192.0.2.1", not "::ffff:192.0.2.1"). Empty when the
// socket no longer knows its peer.

#include <boost/asio/ip/tcp.hpp>
#include <string>

namespace HTTP {

inline std::string PeerAddress(const boost::asio::ip::tcp::socket& socket) {
    boost::system::error_code error;
    const boost::asio::ip::tcp::endpoint peer = socket.remote_endpoint(error);
    if (error) return {};
    boost::asio::ip::address address = peer.address();
    if (address.is_v6() && address.to_v6().is_v4_mapped())
        address = boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, address.to_v6());
    return address.to_string();
}

}  // namespace HTTP
