#pragma once
// Text helpers for HTTP fields.

#include <string_view>

#include "Utils/Text.h"

namespace HTTP {

using Utils::AsciiLower;
using Utils::EqualsIgnoringCase;

// `text` without the spaces and tabs around it (the optional whitespace of HTTP fields).
inline std::string_view TrimOWS(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

}  // namespace HTTP
