#pragma once
// ASCII text helpers. Header names, media types, methods, language codes and the like are
// ASCII by definition, so case is folded byte by byte, whatever the process locale says.

#include <cstddef>
#include <string>
#include <string_view>

namespace Utils {

// `c` lowered when it is A-Z; every other byte as it is.
constexpr char AsciiLowerChar(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// `text` with A-Z lowered; every other byte as it is.
inline std::string AsciiLower(std::string_view text) {
    std::string lower(text);
    for (char& c : lower) c = AsciiLowerChar(c);
    return lower;
}

// Whether `a` and `b` are the same text but for the case of A-Z.
inline bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (AsciiLowerChar(a[i]) != AsciiLowerChar(b[i])) return false;
    }
    return true;
}

// `text` with & < > " ' written as entities, for text that lands in HTML attributes or
// content and must stay text.
inline std::string HTMLEscape(std::string_view text) {
    std::string escaped;
    escaped.reserve(text.size());
    for (const char c : text) {
        switch (c) {
            case '&':
                escaped += "&amp;";
                break;
            case '<':
                escaped += "&lt;";
                break;
            case '>':
                escaped += "&gt;";
                break;
            case '"':
                escaped += "&quot;";
                break;
            case '\'':
                escaped += "&#39;";
                break;
            default:
                escaped += c;
        }
    }
    return escaped;
}

}  // namespace Utils
