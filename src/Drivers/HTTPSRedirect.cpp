/*
 * Answers every request to a plain server with a redirect to the same host and target over HTTPS.
 * HTTPSRedirectPort turns the setting into a port, with 0 and -1 as its two other results. For
 * each request, AnswerHTTPSRedirect has HTTPSLocation build the address, which first passes the
 * host through the checks in the unnamed namespace. Nothing is kept between calls, and an empty
 * optional from any step ends as a 400.
 */
#include "Drivers/HTTPSRedirect.h"

#include <cctype>
#include <cmath>

#include "Utils/Check.h"

namespace Drivers {

namespace {

bool AllDigits(std::string_view text) {
    // True for empty text too, so a host value such as "example.com:" passes with its port left
    // blank.
    return text.find_first_not_of("0123456789") == std::string_view::npos;
}

// Labels of letters, digits, "-" and "_" joined by single dots (one final dot allowed): a
// DNS name or an IPv4 address.
bool ValidName(std::string_view name) {
    if (name.ends_with('.')) name.remove_suffix(1);
    if (name.empty() || name.size() > 253) return false;
    size_t label = 0;
    for (char c : name) {
        if (c == '.') {
            if (label == 0) return false;
            label = 0;
            continue;
        }
        if (std::isalnum(static_cast<unsigned char>(c)) == 0 && c != '-' && c != '_') return false;
        if (++label > 63) return false;
    }
    // Zero here means a second final dot: "example.com.." loses one dot above and still ends in an
    // empty label.
    return label > 0;
}

// The inside of "[...]": hexadecimal digits, colons and the dots of an embedded IPv4 address.
bool ValidIPv6(std::string_view address) {
    if (address.size() < 2 || address.size() > 45) return false;
    if (address.find(':') == std::string_view::npos) return false;
    for (char c : address) {
        if (std::isxdigit(static_cast<unsigned char>(c)) == 0 && c != ':' && c != '.') return false;
    }
    return true;
}

// The host of a host value without its port; nothing when the value is no valid host.
std::optional<std::string_view> HostWithoutPort(std::string_view value) {
    if (value.starts_with('[')) {
        const size_t close = value.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        const std::string_view rest = value.substr(close + 1);
        if (!rest.empty() && (rest[0] != ':' || !AllDigits(rest.substr(1)))) return std::nullopt;
        if (!ValidIPv6(value.substr(1, close - 1))) return std::nullopt;
        return value.substr(0, close + 1);
    }
    // Splitting at the first colon refuses an IPv6 address without brackets: "fe80::1" leaves ":1"
    // as the port, which is not all digits.
    const size_t colon = value.find(':');
    const std::string_view name = value.substr(0, colon);
    if (colon != std::string_view::npos && !AllDigits(value.substr(colon + 1))) return std::nullopt;
    if (!ValidName(name)) return std::nullopt;
    return name;
}

}  // namespace

int HTTPSRedirectPort(const Utils::Value& value) {
    if (value.IsNull()) return 0;
    double number = Utils::Get<double>(value, -1.0);
    if (const int* whole = Utils::detail::Peel<int>(value)) number = *whole;
    // The range is tested before the cast, since converting a double that int cannot hold is
    // undefined. The fallback -1.0 fails here as well.
    if (!std::isfinite(number) || number != std::floor(number) || number < 1 || number > 65535)
        return -1;
    return static_cast<int>(number);
}

std::optional<std::string> HTTPSLocation(std::string_view host, std::string_view target, int port) {
    const std::optional<std::string_view> name = HostWithoutPort(host);
    if (!name || !target.starts_with('/')) return std::nullopt;
    std::string location = "https://";
    location.append(*name);
    if (port != 443) {
        location += ':';
        location += std::to_string(port);
    }
    location.append(target);
    return location;
}

void AnswerHTTPSRedirect(HTTP::HTTPResponseWriter& writer, const HTTP::HTTPRequest& request,
                         int port) {
    const std::optional<std::string> location = HTTPSLocation(request.Host, request.Target, port);
    if (!location || !writer.SetHeader("Location", *location)) {
        writer.WriteHeader(400);
        return;
    }
    // Unlike 301 or 302, a 308 makes the client repeat the same method and body.
    writer.WriteHeader(308);
}

}  // namespace Drivers
