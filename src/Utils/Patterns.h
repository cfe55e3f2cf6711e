#pragma once
// The shared, compiled-once regular expressions and the small match layer over RE2.
// Every function here is safe to call from many threads at once.

#include <re2/re2.h>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "Utils/Value.h"

namespace Utils {

// One match. Span holds the start (a byte offset into String) and the length of the match.
struct PatternMatch {
    std::string String;
    std::vector<std::string> Groups;
    std::vector<long> Span;
    bool Ok = false;
};

// The replacement for Replace: text inserted literally, a function of the match, or nothing
// (each match removed).
using Replacer = std::function<std::string(const PatternMatch&)>;

struct PatternsModel {
    PatternsModel();
    PatternsModel(const PatternsModel&) = delete;
    PatternsModel& operator=(const PatternsModel&) = delete;

    RE2 RE_PARENT_PATH;
    RE2 RE_SLASH;
    RE2 RE_KEY;
    RE2 RE_PASCAL_KEY;
    RE2 RE_STRING_VARIABLES;
    RE2 RE_ROUTE;
    RE2 RE_ROUTES_FORMAT;
    RE2 RE_TRACE_STACK;
    RE2 RE_EXTENSION;
    RE2 RE_VIEWS_STRING_VARIABLES;
    RE2 RE_ATTRIBUTE_BAD_SET_CHARACTERS;
    RE2 RE_SPACES;

    // Leftmost match of `pattern` in the whole of `_string`; the empty record without one.
    PatternMatch Match(std::string_view _string, const RE2& pattern) const;
    // Every non-overlapping match replaced; replacement text is never searched again.
    std::string Replace(std::string_view _string, const RE2& pattern, std::string_view to) const;
    std::string Replace(std::string_view _string, const RE2& pattern, const Replacer& to) const;
    // Each match removed.
    std::string Replace(std::string_view _string, const RE2& pattern, std::nullptr_t) const;
};

// Built once before main runs; read-only afterwards. Not for use from other static
// initialisers, whose order against this one is unspecified.
extern const PatternsModel& Patterns;

}  // namespace Utils
