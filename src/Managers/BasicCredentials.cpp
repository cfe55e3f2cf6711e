/*
 * Turns an Authorization value into a user name and password, or into the kind of reason why it
 * has none. ReadBasicCredentials trims the value, compares the scheme, decodes the rest and splits
 * it; it sets Malformed before the steps that can fail, so their early returns need not set it
 * again.
 */
#include "Managers/BasicCredentials.h"

#include <optional>

namespace Managers {

namespace {

// Gives -1 for a character outside the alphabet, "=" included, which is how padding in the middle
// of a text gets refused.
int Base64Digit(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

// Standard Base64; the closing "=" may be left out, as some clients do, but nothing may follow
// it.
std::optional<std::string> DecodeBase64(std::string_view text) {
    size_t end = text.size();
    while (end > 0 && text[end - 1] == '=' && text.size() - end < 2) --end;
    // Padding, when used, must fill the last group of four: "YQ==" passes and so does the bare
    // "YQ", but "YQ=" does not.
    if (end < text.size() && text.size() % 4 != 0) return std::nullopt;
    const std::string_view digits = text.substr(0, end);
    // A single digit left over carries six bits, too few for a byte.
    if (digits.size() % 4 == 1) return std::nullopt;
    std::string out;
    out.reserve(digits.size() / 4 * 3 + 2);
    std::uint32_t bits = 0;
    int held = 0;
    for (char c : digits) {
        const int digit = Base64Digit(c);
        if (digit < 0) return std::nullopt;
        // Old bits simply shift out at the top; only the lowest `held` matter. For "YQ" the digits
        // 24 and 16 give 1552 with 12 bits held: shifted right by 4 that is 97, "a", and the 4
        // bits left are zero.
        bits = (bits << 6) | static_cast<std::uint32_t>(digit);
        held += 6;
        if (held >= 8) {
            held -= 8;
            out.push_back(static_cast<char>((bits >> held) & 0xff));
        }
    }
    // Bits left over must be zero: one text, one encoding.
    if (held > 0 && (bits & ((1u << held) - 1)) != 0) return std::nullopt;
    return out;
}

bool HasControl(std::string_view text) {
    for (char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7f) return true;
    }
    return false;
}

bool EqualsNoCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

}  // namespace

BasicCredentials ReadBasicCredentials(std::string_view header) {
    BasicCredentials credentials;
    auto is_space = [](char c) { return c == ' ' || c == '\t'; };
    while (!header.empty() && is_space(header.front())) header.remove_prefix(1);
    while (!header.empty() && is_space(header.back())) header.remove_suffix(1);
    if (header.empty()) return credentials;
    size_t scheme_end = 0;
    while (scheme_end < header.size() && !is_space(header[scheme_end])) ++scheme_end;
    if (!EqualsNoCase(header.substr(0, scheme_end), "basic")) {
        credentials.kind = BasicCredentials::Kind::OtherScheme;
        return credentials;
    }
    credentials.kind = BasicCredentials::Kind::Malformed;
    std::string_view token = header.substr(scheme_end);
    while (!token.empty() && is_space(token.front())) token.remove_prefix(1);
    if (token.empty()) return credentials;
    std::optional<std::string> decoded = DecodeBase64(token);
    if (!decoded) return credentials;
    const size_t colon = decoded->find(':');
    // The first colon splits, so "ann:a:b" is user "ann" with password "a:b". An empty password is
    // accepted, an empty user name is not.
    if (colon == std::string::npos || colon == 0 || HasControl(*decoded)) return credentials;
    credentials.user = decoded->substr(0, colon);
    credentials.password = decoded->substr(colon + 1);
    credentials.kind = BasicCredentials::Kind::Given;
    return credentials;
}

}  // namespace Managers
