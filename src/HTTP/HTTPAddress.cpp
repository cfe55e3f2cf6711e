/*
 * Matches peer addresses against configured networks and splits listening addresses. ParseNetwork
 * turns text into 16 bytes and a prefix counted over 128 bits, with IPv4 moved into the
 * IPv4-mapped IPv6 range by Mapped. Contains maps the peer the same way, so both sides compare
 * byte by byte, and InNetworks asks each network in turn until one matches. SplitHostPort stands
 * apart and checks the syntax of the host no further than its colons.
 */
#include "HTTP/HTTPAddress.h"

#include <charconv>

namespace HTTP {

namespace {

std::array<unsigned char, 16> Mapped(const boost::asio::ip::address& address) {
    if (address.is_v4())
        return boost::asio::ip::make_address_v6(boost::asio::ip::v4_mapped, address.to_v4())
            .to_bytes();
    return address.to_v6().to_bytes();
}

}  // namespace

bool HTTPNetwork::Contains(const boost::asio::ip::address& address) const {
    const std::array<unsigned char, 16> given = Mapped(address);
    unsigned left = prefix;
    // Whole bytes are compared first, then the leading bits of one more. A prefix of 108 (IPv4
    // /12) takes 13 full bytes and masks the next with 0xF0. Both sides are masked, so host bits
    // set in the network do no harm; prefix 0 matches every address.
    for (std::size_t i = 0; i < 16 && left > 0; ++i) {
        const unsigned bits = left >= 8 ? 8 : left;
        const unsigned char mask = static_cast<unsigned char>(0xFF << (8 - bits));
        if ((given[i] & mask) != (bytes[i] & mask)) return false;
        left -= bits;
    }
    return true;
}

std::optional<HTTPNetwork> ParseNetwork(std::string_view text, std::string& error) {
    const std::size_t slash = text.find('/');
    const std::string address_text(text.substr(0, slash));
    boost::system::error_code ec;
    const boost::asio::ip::address address = boost::asio::ip::make_address(address_text, ec);
    if (ec) {
        error = "not an address";
        return std::nullopt;
    }
    HTTPNetwork network;
    network.bytes = Mapped(address);
    const unsigned width = address.is_v4() ? 32 : 128;
    unsigned prefix = width;
    if (slash != std::string_view::npos) {
        const std::string_view digits = text.substr(slash + 1);
        auto [end, failure] = std::from_chars(digits.data(), digits.data() + digits.size(), prefix);
        // The end check refuses trailing characters, as in "8x".
        if (digits.empty() || failure != std::errc() || end != digits.data() + digits.size() ||
            prefix > width) {
            error = "the prefix length is not 0-" + std::to_string(width);
            return std::nullopt;
        }
    }
    // The mapped form puts 96 fixed bits before an IPv4 address: /8 becomes 104.
    network.prefix = address.is_v4() ? prefix + 96 : prefix;
    return network;
}

bool InNetworks(const std::vector<HTTPNetwork>& networks, const boost::asio::ip::address& address) {
    for (const HTTPNetwork& network : networks) {
        if (network.Contains(address)) return true;
    }
    return false;
}

bool SplitHostPort(std::string_view text, std::string& host, unsigned short& port) {
    std::size_t colon;
    std::string_view name;
    if (text.starts_with('[')) {
        const std::size_t close = text.find(']');
        if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':')
            return false;
        name = text.substr(1, close - 1);
        colon = close + 1;
    } else {
        colon = text.rfind(':');
        if (colon == std::string_view::npos) return false;
        name = text.substr(0, colon);
        // A bare IPv6 address such as "::1:80" is ambiguous, so it needs brackets.
        if (name.find(':') != std::string_view::npos) return false;
    }
    const std::string_view digits = text.substr(colon + 1);
    unsigned value = 0;
    auto [end, failure] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (digits.empty() || failure != std::errc() || end != digits.data() + digits.size() ||
        value == 0 || value > 65535)
        return false;
    // The outputs are written only once everything has parsed.
    host = std::string(name);
    port = static_cast<unsigned short>(value);
    return true;
}

}  // namespace HTTP
