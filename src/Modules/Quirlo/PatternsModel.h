#pragma once
// The renderer's own match record and compiled expressions, and the text helpers built on
// them.

#include <re2/re2.h>

#include <array>
#include <atomic>
#include <cstddef>
#include <functional>
#include <initializer_list>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "Utils/Check.h"

namespace Modules::Quirlo {

// One match. Every text in it is a VIEW into the searched text: a match is valid only as
// long as the text it was searched in. `Span` holds the start and the end (exclusive) of the
// whole match as byte offsets into `String`. A failed match has `Ok` false, an empty
// `String`, no groups and the span {0, 0}.
struct PatternMatch {
    std::string_view String;
    // Group 0 is the whole match, then one entry per capture group; a group that took no
    // part in the match is empty.
    std::vector<std::string_view> Groups;
    std::array<long, 2> Span{0, 0};
    bool Ok = false;

    // The first non-empty group among the indexes `is` (indexes past the groups are
    // skipped); `_default` when there is none.
    std::string_view GetByGroup(std::initializer_list<std::size_t> is,
                                std::string_view _default = {}) const;
    // Group `i`, or the empty text when there is no such group.
    std::string_view Group(std::size_t i) const {
        return i < Groups.size() ? Groups[i] : std::string_view{};
    }
};

using Replacement = std::function<std::string(const PatternMatch&)>;

// An expression compiled with PatternOptions the first time it is used, safely from many
// threads at once: a process that renders one small document needs few of them, and would
// otherwise spend most of its time compiling the others. Reads as the compiled RE2.
class LazyPattern {
  public:
    explicit LazyPattern(std::string pattern) : pattern_(std::move(pattern)) {}
    LazyPattern(const LazyPattern&) = delete;
    LazyPattern& operator=(const LazyPattern&) = delete;
    ~LazyPattern() { delete compiled_.load(std::memory_order_acquire); }

    // The compiled expression (RE2::ok tells whether it compiled).
    const RE2& get() const {
        if (const RE2* compiled = compiled_.load(std::memory_order_acquire)) return *compiled;
        return Compile();
    }
    operator const RE2&() const { return get(); }  // NOLINT: reads as the RE2 it stands for

  private:
    const RE2& Compile() const;
    std::string pattern_;
    mutable std::mutex lock_;
    mutable std::atomic<const RE2*> compiled_{nullptr};
};

// The renderer's compiled expressions. Every renderer expression is compiled in Latin-1
// mode, so that a byte is a character: invalid UTF-8 is matched like any other byte, and
// the ASCII-only patterns behave on UTF-8 text exactly as on characters.
struct PatternsModel {
    PatternsModel();
    PatternsModel(const PatternsModel&) = delete;
    PatternsModel& operator=(const PatternsModel&) = delete;

    LazyPattern RE_BLOCK_HTML;
    LazyPattern RE_BLOCK_MARK;
    LazyPattern RE_NEW_LINES;
    LazyPattern RE_NEW_LINE;
    LazyPattern RE_STARTED_WHITE_SPACES;
    LazyPattern RE_LINES;
    LazyPattern RE_LIST_LINE;
    LazyPattern RE_TABLE_LINE;
    LazyPattern RE_TABLE_ITEM;
    LazyPattern RE_OPTIONS;
    LazyPattern RE_OPTION;
    LazyPattern RE_EXTENSION;
    LazyPattern RE_CHARACTERS_NO_ID;
    LazyPattern RE_PHONE_NUMBER;
    LazyPattern RE_EMAIL_ADDRESS;
    LazyPattern RE_CLASS_ATTRIBUTE;
    LazyPattern RE_WHITE_SPACES;
    LazyPattern RE_LINE_MARKS;
    LazyPattern RE_INTEGER;
    LazyPattern RE_CODE_DOC;
    LazyPattern RE_CODE_DOC_ARGUMENTS;
    LazyPattern RE_CODE_DOC_SUBARGUMENTS;
    LazyPattern RE_START_WITH_WHITE_SPACES;
    LazyPattern RE_DOMAIN;
    LazyPattern RE_PROTOCOL;
    LazyPattern RE_TRACE_STACK;

    // The match record for `text` from the `count` submatches RE2 returned (`groups` null
    // when nothing matched). The span is where group 0 lies within `text`.
    PatternMatch GetMatches(std::string_view text, const re2::StringPiece* groups, int count) const;
    // Leftmost-first match of `pattern` anywhere in `text`; "^" matches at the start of
    // `text` whatever precedes it in memory. Thread-safe. No copy of `text` is made.
    PatternMatch Match(std::string_view text, const RE2& pattern) const;
    // The match of `pattern` that starts exactly at offset `start` of `text`; what precedes
    // `start` is context ("(?m)^" matches there only after an LF). With `groups` above 0
    // only that many groups (group 0 included) are read. Thread-safe.
    PatternMatch Match(std::string_view text, const RE2& pattern, std::size_t start,
                       int groups = 0) const;
    // Every non-overlapping match replaced by `replacement` (a fixed text or a function of
    // the match); replacement text is never searched again. An empty match is copied over
    // and the search moves on by one byte, so the call always ends.
    std::string Replace(std::string_view text, const RE2& pattern,
                        std::string_view replacement) const;
    std::string Replace(std::string_view text, const RE2& pattern,
                        const Replacement& replacement) const;

  private:
    PatternMatch Search(std::string_view text, const RE2& pattern, std::size_t start,
                        RE2::Anchor anchor, int groups) const;
};

// Built on first use (safe from any static initialiser); read-only afterwards.
extern const PatternsModel& Patterns;

// Options every renderer expression is compiled with (Latin-1, quiet, room for the DFA).
RE2::Options PatternOptions();

// `text` without spaces, CR, tabs and LF at either end (a view into `text`): Utils::Trim,
// written out here as the renderer trims every paragraph, list item and link.
inline std::string_view Trim(std::string_view text) {
    const auto blank = [](char c) { return c == ' ' || c == '\r' || c == '\t' || c == '\n'; };
    std::size_t start = 0, end = text.size();
    while (start < end && blank(text[start])) ++start;
    // A text of blanks alone trims to the empty view, as Utils::Trim gives it.
    if (start == end) return {};
    while (blank(text[end - 1])) --end;
    return text.substr(start, end - start);
}

// The match of "(?m)^\s*" followed by `fence` as written (the closing mark of a fenced
// block; not empty) in `text`, found without an expression: its span [start, end); false when
// there is none.
bool FindClosingFence(std::string_view text, std::string_view fence, std::size_t& start,
                      std::size_t& end);

// The first offset at or after `from` of `text` holding one of the bytes `a`, `b`, `c`, `d`
// (repeat one to look for fewer); npos when there is none. Sixteen bytes at a time where the
// processor allows.
std::size_t FindAnyOf(std::string_view text, std::size_t from, char a, char b, char c, char d);

// The text without its common leading indentation (a tab counts as one column).
std::string QLORemoveDefaultTabulations(std::string_view data);
// That common indentation in bytes (0 when there is none, or no line).
std::size_t QLODefaultTabulation(std::string_view data);

}  // namespace Modules::Quirlo
