#pragma once
// The renderer's constants: language and mode bits, entity and quote-type tables, the
// fragment marks, and the byte tables of the list and table modules.

#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "Modules/Quirlo/PatternsModel.h"

namespace Modules::Quirlo {

// A fragment mark: `from`, a decimal number, `to`. Group 1 of `pattern` is the number.
struct ItemMark {
    ItemMark();
    std::string from;
    std::string to;
    LazyPattern pattern;
};

// Output-language bits (HTML) and analysis-mode bits (RAW, SUBITEM, LINKED). The bits are
// compile-time constants so that `QLO.HTML` can be used anywhere, also during static
// initialisation; the tables are built once and never change.
struct QLOConstants {
    QLOConstants();
    QLOConstants(const QLOConstants&) = delete;
    QLOConstants& operator=(const QLOConstants&) = delete;

    static constexpr int HTML = 1;
    static constexpr int RAW = 0;
    static constexpr int SUBITEM = 1;
    static constexpr int LINKED = 2;
    // "<" -> "lt", ">" -> "gt", "&" -> "amp".
    std::map<std::string, std::string, std::less<>> html_special_characters;
    // "?" -> "ask", "!" -> "warning", ">" -> "answer", "Q" -> "comment", "#" -> "note".
    std::map<std::string, std::string, std::less<>> quote_special;
    ItemMark item_mark;
};

// Built on first use (safe from any static initialiser); read-only afterwards.
extern const QLOConstants& QLO;

// Byte tables of the list and table modules.
inline constexpr std::string_view LIST_MARKS = "-*+";
inline constexpr std::string_view LIST_LATIN_MARKS = "aAiI";
inline constexpr std::string_view TABLE_MARKS = "^_=";
// An HTML comment <!-- [[qlo]] --> (or markdown) at the start of a line.
extern const std::string_view RE_BLOCK_HTML_PATTERN;

}  // namespace Modules::Quirlo
