// The link module: bracketed links, bracketed addresses, bare web and e-mail addresses.

#include <string>
#include <string_view>

#include "Reference/Quirlo.h"

namespace Reference::Quirlo {

namespace {
// A partial match accepts a hit anywhere in the text, so a pattern meant for the whole address
// needs its own anchors.
bool Matches(std::string_view text, const RE2& pattern) {
    return RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), pattern);
}
}  // namespace

std::string Quirlo::ModuleLink(const PatternMatch& matches, int language, const std::string& path) {
    if ((language & QLO.HTML) == 0) return {};
    const std::string_view address = Trim(matches.GetByGroup({4, 11, 14}));
    // Falls back to the address, as the title below falls back to this text, so a bare address
    // serves as target, text and title.
    const std::string_view text = Trim(matches.GetByGroup({2, 13}, address));
    const PatternMatch protocol = Patterns.Match(address, Patterns.RE_PROTOCOL);

    std::string href;
    // The phone test comes first and wins if both patterns match. Blanks are dropped: "12 34"
    // taken as a number gives "tel:1234".
    if (Matches(address, Patterns.RE_PHONE_NUMBER)) {
        href = "tel:";
        for (const char c : address) {
            if (c != ' ') href.push_back(c);
        }
    } else if (Matches(address, Patterns.RE_EMAIL_ADDRESS)) {
        href = "mailto:";
        href.append(address);
    } else {
        href = address;
    }
    // Decided on the finished href: one with "://" opens in a new window, others in the same one.
    const std::string_view window =
        href.find("://") != std::string::npos ? std::string_view("blank") : "self";
    const std::string_view title = Trim(matches.GetByGroup({6, 8, 10}, text));
    std::string protocol_name = protocol.Ok ? std::string(protocol.Group(1)) : "http";
    for (char& c : protocol_name) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }

    std::string html = R"(<a href=")";
    html.append(href);
    html.append(R"(" target="_)");
    html.append(window);
    html.append(R"(" title=")");
    html.append(title);
    html.append(R"(" data-protocol=")");
    html.append(protocol_name);
    html.append(R"(">)");
    // Only the visible text is rendered as Quirlo; the title keeps its source form.
    html.append(Analyse(text, language, QLO.SUBITEM | QLO.LINKED, path));
    html.append("</a>");
    return html;
}

}  // namespace Reference::Quirlo
