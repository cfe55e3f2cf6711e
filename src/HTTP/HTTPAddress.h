#pragma once
// Addresses as settings write them: a network ("10.0.0.0/8", "::1", "192.0.2.7") that a
// peer address may fall in, and a listening address "host:port".

#include <array>
#include <boost/asio/ip/address.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace HTTP {

struct HTTPNetwork {
    // IPv4 networks are held as IPv4-mapped IPv6 ones, so one comparison serves both.
    std::array<unsigned char, 16> bytes{};
    unsigned prefix = 128;

    // Whether `address` (IPv4, IPv6 or IPv4-mapped IPv6) lies in the network.
    bool Contains(const boost::asio::ip::address& address) const;
};

// An address alone (a network of one) or an address and a prefix length. Nothing, with
// `error` saying why, for anything else.
std::optional<HTTPNetwork> ParseNetwork(std::string_view text, std::string& error);

// Whether `address` lies in one of `networks`.
bool InNetworks(const std::vector<HTTPNetwork>& networks, const boost::asio::ip::address& address);

// "host:port", "[v6]:port" or ":port" (every interface: the empty host) with a port 1-65535.
// False for anything else.
bool SplitHostPort(std::string_view text, std::string& host, unsigned short& port);

}  // namespace HTTP
