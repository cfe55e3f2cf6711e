// The link module: bracketed links, bracketed addresses, bare web and e-mail addresses.

#include <string>
#include <string_view>

#include "Modules/Quirlo/Quirlo.h"

namespace Modules::Quirlo {

namespace {
// Written out: they run for every link, and each expression tests a byte class.
bool IsLowerOrDigit(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }
bool IsAddressByte(char c) { return IsLowerOrDigit(c) || c == '.' || c == '_' || c == '-'; }

// RE_PHONE_NUMBER: an optional "+", then 5 to 22 digits and spaces, and nothing else.
bool IsPhoneNumber(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.size() < 5 || text.size() > 22) return false;
    for (const char c : text) {
        if (c != ' ' && (c < '0' || c > '9')) return false;
    }
    return true;
}

// RE_EMAIL_ADDRESS: address bytes, "@", address bytes, and after the last dot of the domain
// (not its first byte) lower-case letters and digits only.
bool IsEmailAddress(std::string_view text) {
    const std::size_t at = text.find('@');
    if (at == 0 || at == std::string_view::npos) return false;
    const std::string_view local = text.substr(0, at);
    const std::string_view domain = text.substr(at + 1);
    const std::size_t dot = domain.rfind('.');
    if (dot == 0 || dot == std::string_view::npos || dot + 1 == domain.size()) return false;
    for (const char c : local) {
        if (!IsAddressByte(c)) return false;
    }
    for (const char c : domain.substr(0, dot)) {
        if (!IsAddressByte(c)) return false;
    }
    for (const char c : domain.substr(dot + 1)) {
        if (!IsLowerOrDigit(c)) return false;
    }
    return true;
}

// RE_PROTOCOL's group 1: the letters, digits, "_" and "-" (either case) that start the text
// when a ":" follows them; empty when there are none.
std::string_view Protocol(std::string_view text) {
    std::size_t end = 0;
    while (end < text.size() &&
           (IsLowerOrDigit(text[end]) || (text[end] >= 'A' && text[end] <= 'Z') ||
            text[end] == '_' || text[end] == '-'))
        ++end;
    if (end == 0 || end == text.size() || text[end] != ':') return {};
    return text.substr(0, end);
}
}  // namespace

std::string Quirlo::ModuleLink(const PatternMatch& matches, int language, const std::string& path) {
    return Collected(&Quirlo::AppendLink, matches, language, path);
}

void Quirlo::AppendLink(std::string& html, const PatternMatch& matches, int language,
                        const std::string& path) {
    if ((language & QLO.HTML) == 0) return;
    const std::string_view address = Trim(matches.GetByGroup({4, 11, 14}));
    const std::string_view text = Trim(matches.GetByGroup({2, 13}, address));
    const std::string_view protocol = Protocol(address);

    // The reference is the address, after "tel:" without its blanks or after "mailto:"; it
    // opens in a new window when it holds "://", which only the address can.
    html.append(R"(<a href=")");
    bool blank = false;
    if (IsPhoneNumber(address)) {
        html.append("tel:");
        for (const char c : address) {
            if (c != ' ') html.push_back(c);
        }
    } else if (IsEmailAddress(address)) {
        html.append("mailto:");
        html.append(address);
    } else {
        html.append(address);
        blank = address.find("://") != std::string_view::npos;
    }
    html.append(R"(" target="_)");
    html.append(blank ? std::string_view("blank") : "self");
    html.append(R"(" title=")");
    html.append(Trim(matches.GetByGroup({6, 8, 10}, text)));
    html.append(R"(" data-protocol=")");
    if (protocol.empty()) {
        html.append("http");
    } else {
        for (const char c : protocol)
            html.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
    }
    html.append(R"(">)");
    AnalyseInto(html, text, language, QLO.SUBITEM | QLO.LINKED, path);
    html.append("</a>");
}

}  // namespace Modules::Quirlo
