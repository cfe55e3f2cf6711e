#include "Modules/Quirlo/Quirlo.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <exception>
#include <memory>
#include <string>
#include <tuple>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "Modules/Quirlo/AnalyseObserver.h"

namespace Modules::Quirlo {

namespace {

// How many Analyse calls are open on this thread. Modules re-enter Analyse (and includes
// re-enter Process), so a hostile document could otherwise nest without end.
thread_local int analyse_depth = 0;
// How many of those analyse inline text (any mode but RAW).
thread_local int inline_depth = 0;

struct DepthGuard {
    explicit DepthGuard(bool inline_mode) : inline_mode(inline_mode) {
        ++analyse_depth;
        if (inline_mode) ++inline_depth;
    }
    ~DepthGuard() {
        --analyse_depth;
        if (inline_mode) --inline_depth;
    }
    const bool inline_mode;
    DepthGuard(const DepthGuard&) = delete;
    DepthGuard& operator=(const DepthGuard&) = delete;
};

// What one module's searches may run over within one Analyse call: this many times the
// analysed text, plus a slack for short texts.
constexpr std::size_t kSearchBudgetFactor = 16;
constexpr std::size_t kSearchBudgetSlack = std::size_t{1} << 16;

// One row of the module table. Exactly one of `bound` and `free` is set once the module
// is registered; a row with neither takes part in no analysis.
struct ModuleRow {
    std::string_view key;
    int mode;
    std::string_view pattern;
    std::string_view closing_pattern;  // second pattern of a QLOModulePattern, or empty
    PatternMethod pattern_method;
    BoundModuleMethod bound;
    FreeModuleMethod free;
};

constexpr int kInline = QLOConstants::SUBITEM | QLOConstants::LINKED;

// The module table, in trial order: at the same start the earlier row wins.
const std::array<ModuleRow, 23>& ModuleRows() {
    // One row per module, kept on as few lines as the patterns allow.
    // clang-format off
    static const std::array<ModuleRow, 23> rows{{
        {"special_characters", QLOConstants::SUBITEM, R"re(\\([\(\{\[\*\\]))re", {},
         DefaultModelMethod, nullptr, ModuleSpecialCharacters},
        {"title", QLOConstants::RAW,
         R"re((?m)^(?:(#{1,6})[\t ]*([^\r\n]+)|(={1,6})[\t ]*([^\r\n=]+)={1,6})(?:\n|\r\n|\r){2,})re",
         {}, DefaultModelMethod, &Quirlo::ModuleTitle, nullptr},
        {"list", QLOConstants::RAW,
         R"re((?mi)^([\-\*#\+]+|([0-9]+|[a-z]+)\.)[^\r\n]*(\n|\r\n|\r)([\t ]*(([\-\*#\+]+|([0-9]+|[a-z]+)\.)[^\r\n]*)(\n|\r\n|\r)?)*)re",
         {}, DefaultModelMethod, &Quirlo::ModuleList, nullptr},
        {"code_block", QLOConstants::RAW,
         R"re((?m)^(?:"{3}([^\r\n]*)((?:[^"]+|[\r\n]+|"{1,2}[^"])*)"{3}|" " "([^\r\n]*)((?:[^"]+|[\r\n]|"[^ ]|(" ){1,2}[^"])*)" " "|'{3}([^\r\n]*)((?:[^']+|[\r\n]+|'{1,2}[^'])*)'{3}|' ' '([^\r\n]*)((?:[^']+|[\r\n]|'[^ ]|(' ){1,2}[^'])*)' ' '|`{3}([^\r\n]*)((?:[^`]+|[\r\n]+|`{1,2}[^`])*)`{3}|` ` `([^\r\n]*)((?:[^`]+|[\r\n]|`[^ ]|(` ){1,2}[^`])*)` ` `))re",
         {}, DefaultModelMethod, &Quirlo::ModuleCodeBlock, nullptr},
        {"table", QLOConstants::RAW,
         R"re((?m)^\[\|([^\r\n]*)[\r\n]+((^\|([^\]]([^\r\n"\']|"([^"\\\\]+|\\\\(.|[\r\n])|[\r\n]+)*"|\'([^\'\\\\]+|\\\\(.|[\r\n])|[\r\n]+)*\')*)?[\r\n]+)*)^\|\])re",
         {}, DefaultModelMethod, &Quirlo::ModuleTable, nullptr},
        {"quote", QLOConstants::RAW,
         R"re((?m)^>[ \t]*(\[\![\t ]*([^\] \t]+)([ \t]+([^\]]+))?\])?(([^\r\n]+(\r\n|[\r\n])?)*))re",
         {}, DefaultModelMethod, &Quirlo::ModuleQuote, nullptr},
        {"include", QLOConstants::RAW, R"re((?m)^\[{2}include[ \t]+([^\]]+)\]{2})re", {},
         DefaultModelMethod, &Quirlo::ModuleInclude, nullptr},
        {"media", kInline,
         R"re((?i)\({2}\!(image|icon|video|audio|sound|picture)[ \t]+("(([^"]+|[\r\n]+))"|\'(([^\']+|[\r\n]+))\'|([^ \t\)]+))([ \t]*|[ \t]+("(([^\\\\"]+|\\\\.|[\r\n]+)*)"|\'(([^\\\\\']+|\\\\.|[\r\n]+)*)\'|([^\)]+)))\){2})re",
         {}, DefaultModelMethod, &Quirlo::ModuleMedia, nullptr},
        {"code_doc", QLOConstants::RAW, R"re((?m)^\[{2}@(([^\]]+|\][^\]])+)\]{2})re", {},
         DefaultModelMethod, &Quirlo::ModuleCodeDoc, nullptr},
        {"presentation_links", QLOConstants::RAW,
         R"re((?m)^\[{2}"{3}(([^"]+|[\r\n]+|"{1,2}[^"])*)"{3}\]{2})re", {}, DefaultModelMethod,
         nullptr, ModulePresentationLinks},
        {"code_sample_block", QLOConstants::RAW, R"re((?i)<code\-sample\-block([^>]*)>)re",
         R"re((?i)<\/code\-sample\-block>)re", CodeSampleBlockModelMethod,
         &Quirlo::ModuleCodeSampleBlock, nullptr},
        {"paragraph", QLOConstants::RAW, R"re((?m)^(([^\r\n]+(\n|\r\n|\r)?)+))re", {},
         DefaultModelMethod, &Quirlo::ModuleParagraph, nullptr},
        {"bold", kInline, R"re((^|[^\\])\*{2}((?:[^\*]+|[\n\r]+|\*[^\*])+\*?)\*{2})re", {},
         BoldOrItalicModelMethod, &Quirlo::ModuleBold, nullptr},
        {"italic", kInline, R"re((^|[^\\])\*((?:[^\*]+|[\r\n]+|\*{2})+(?:\*{2})?)\*)re", {},
         BoldOrItalicModelMethod, &Quirlo::ModuleItalic, nullptr},
        {"underline", kInline, R"re(__(([^_]+|_[^_])+)__)re", {}, DefaultModelMethod,
         &Quirlo::ModuleUnderline, nullptr},
        {"strike", kInline, R"re(~~(([^~]+|~[^~])+)~~)re", {}, DefaultModelMethod,
         &Quirlo::ModuleStrike, nullptr},
        {"code_item", kInline, R"re(``(([^`]+|`[^`])+)``)re", {}, DefaultModelMethod,
         &Quirlo::ModuleCodeItem, nullptr},
        {"checkbox", kInline, R"re((?i)\[(?:(\-)|(x)|( ))\])re", {}, DefaultModelMethod,
         nullptr, ModuleCheckbox},
        {"radio", kInline, R"re((?i)\((?:(\-)|(x)|( ))\))re", {}, DefaultModelMethod, nullptr,
         ModuleRadio},
        {"tick", kInline, R"re((?i)\{(?:(w)|(v)|(x))\})re", {}, DefaultModelMethod, nullptr,
         ModuleTick},
        {"color_sample", kInline,
         R"re((?i)\[{2}((\#[a-f0-9]{3,8})|color[ \t]+([^\[\]\t\r\n]+))\]{2})re", {},
         DefaultModelMethod, nullptr, ModuleColorSample},
        {"exclude", QLOConstants::SUBITEM, R"re(\[{2}\!(([^\]]+|\][^\]]|[\r\n])*)\]{2})re", {},
         DefaultModelMethod, nullptr, ModuleExclude},
        {"link", QLOConstants::SUBITEM,
         R"re((?i)(\[([^\[\]]+)\])?\((([^\(\) \t]+)[ \t]+("(([^\\\\"]+|\\\\.|[\r\n]+)*)"|\'(([^\\\\\']+|\\\\.|[\r\n]+)*)\'|([^\(\)]+)?))[ \t]*\)|\[(\+?[0-9 ]{5,22}|[^ \]]+)([\t ]+([^\]]*))?\]|([a-z0-9]{3,8}\:\/{2}[^ \(\[\)\]>]+|[a-z\.0-9_\-]+@[a-z\.0-9_\-]+\.[a-z0-9]+))re",
         {}, DefaultModelMethod, &Quirlo::ModuleLink, nullptr},
    }};
    // clang-format on
    return rows;
}

// Where each module's matches can start, read off its pattern: the byte a match starts
// with (`lead` 1: the byte after it, for the "(^|[^\\])" in front of the bold and italic
// marks), and whether "(?m)^" ties the start to a line start. Byte sets are ASCII; (?i)
// adds the other case of each letter (no Latin-1 byte folds onto an ASCII letter).
// A module without a row is searched from the start of the text.
struct StartBytes {
    std::string_view key;
    std::string_view bytes;
    bool line_start;
    int lead;
};
constexpr std::string_view kLetters = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
constexpr std::string_view kDigits = "0123456789";
// Stands for every byte but CR and LF.
constexpr std::string_view kAnyButLineEnd = "\r\n";
constexpr StartBytes kStartBytes[] = {
    {"special_characters", "\\", false, 0},
    {"title", "#=", true, 0},
    {"list", "-*#+", true, 0},  // and letters and digits, added below
    {"code_block", "\"'`", true, 0},
    {"table", "[", true, 0},
    {"quote", ">", true, 0},
    {"include", "[", true, 0},
    {"media", "(", false, 0},
    {"code_doc", "[", true, 0},
    {"presentation_links", "[", true, 0},
    {"paragraph", kAnyButLineEnd, true, 0},
    {"bold", "*", false, 1},
    {"italic", "*", false, 1},
    {"underline", "_", false, 0},
    {"strike", "~", false, 0},
    {"code_item", "`", false, 0},
    {"checkbox", "[", false, 0},
    {"radio", "(", false, 0},
    {"tick", "{", false, 0},
    {"color_sample", "[", false, 0},
    {"exclude", "[", false, 0},
    {"link", "[(._-", false, 0},  // and letters and digits, added below
};

// Bytes of which every match of the module holds at least one, read off its pattern: an
// analysed text without any of them leaves the module out of the analysis, as its searches
// could only fail. The paragraph matches any byte but a line end and has no row.
struct RequiredBytes {
    std::string_view key;
    std::string_view bytes;
};
constexpr RequiredBytes kRequiredBytes[] = {
    {"special_characters", "\\"},
    {"title", "#="},
    {"list", "-*#+."},  // a run of marks, or an ordinal and its dot
    {"code_block", "\"'`"},
    {"table", "["},
    {"quote", ">"},
    {"include", "["},
    {"media", "("},
    {"code_doc", "["},
    {"presentation_links", "["},
    {"code_sample_block", "<"},
    {"bold", "*"},
    {"italic", "*"},
    {"underline", "_"},
    {"strike", "~"},
    {"code_item", "`"},
    {"checkbox", "["},
    {"radio", "("},
    {"tick", "{"},
    {"color_sample", "["},
    {"exclude", "["},
    // "(" or "[" of the bracketed forms, ":" of a web address, "@" of an e-mail address.
    {"link", "([:@"},
};

}  // namespace

const std::array<std::uint32_t, 256>& RequiredByteBits() {
    static const std::array<std::uint32_t, 256> bits = [] {
        std::array<std::uint32_t, 256> table{};
        int next = 0;
        for (const RequiredBytes& row : kRequiredBytes) {
            for (const char c : row.bytes) {
                std::uint32_t& bit = table[static_cast<unsigned char>(c)];
                if (bit == 0) bit = std::uint32_t{1} << next++;
            }
        }
        return table;
    }();
    return bits;
}

namespace {

// Texts longer than this are not read for their required bytes.
constexpr std::size_t kPresentBitsLongest = std::size_t{1} << 14;

// The bits (RequiredByteBits) of the bytes of `data`; it may stop reading once every bit of
// `wanted` is set. Eight bytes a round: a text is read once per analysis that takes it.
std::uint32_t PresentBits(std::string_view data, std::uint32_t wanted) {
    const std::array<std::uint32_t, 256>& table = RequiredByteBits();
    const auto* bytes = reinterpret_cast<const unsigned char*>(data.data());
    const std::size_t size = data.size();
    std::uint32_t even = 0, odd = 0;
    std::size_t at = 0;
    for (; at + 8 <= size; at += 8) {
        even |=
            table[bytes[at]] | table[bytes[at + 2]] | table[bytes[at + 4]] | table[bytes[at + 6]];
        odd |= table[bytes[at + 1]] | table[bytes[at + 3]] | table[bytes[at + 5]] |
               table[bytes[at + 7]];
        if ((at & 127) == 120 && ((even | odd) & wanted) == wanted) return even | odd;
    }
    for (; at < size; ++at) even |= table[bytes[at]];
    return even | odd;
}

bool IsLineEnd(char c) { return c == '\r' || c == '\n'; }

// Past the line break at `at` ("\n", "\r\n" or "\r", in the pattern's order of preference);
// `at` itself when there is none.
std::size_t PastLineBreak(std::string_view text, std::size_t at) {
    if (at >= text.size()) return at;
    if (text[at] == '\n') return at + 1;
    if (text[at] == '\r') return at + 1 < text.size() && text[at + 1] == '\n' ? at + 2 : at + 1;
    return at;
}

// The first CR or LF at or after `at`; the text's size when there is none.
std::size_t LineEnd(std::string_view text, std::size_t at) {
    const std::size_t end = FindAnyOf(text, at, '\r', '\n', '\n', '\n');
    return end == std::string_view::npos ? std::max(at, text.size()) : end;
}

// The paragraph's "(([^\r\n]+(\n|\r\n|\r)?)+)" at a line start: lines of at least one
// byte, each with the line break after it, up to an empty line or the end.
std::size_t ParagraphEnd(std::string_view text, std::size_t at) {
    if (at >= text.size() || IsLineEnd(text[at])) return std::string_view::npos;
    while (at < text.size() && !IsLineEnd(text[at])) at = PastLineBreak(text, LineEnd(text, at));
    return at;
}

// Past a list mark at `at`: a run of "-*#+", or a run of digits or of ASCII letters (either
// case: the pattern is (?i)) with a dot after it; npos when there is none.
std::size_t PastListMark(std::string_view text, std::size_t at) {
    const auto is_mark = [](char c) { return c == '-' || c == '*' || c == '#' || c == '+'; };
    const auto is_digit = [](char c) { return c >= '0' && c <= '9'; };
    const auto is_letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
    std::size_t end = at;
    while (end < text.size() && is_mark(text[end])) ++end;
    if (end > at) return end;
    for (bool (*in_run)(char) : {+is_digit, +is_letter}) {
        end = at;
        while (end < text.size() && in_run(text[end])) ++end;
        if (end > at && end < text.size() && text[end] == '.') return end + 1;
    }
    return std::string_view::npos;
}

// The list's pattern at a line start: a marked line with its line break, then every
// following line that holds a mark after its spaces and tabs, each with its line break
// when it has one.
std::size_t ListEnd(std::string_view text, std::size_t at) {
    std::size_t end = PastListMark(text, at);
    if (end == std::string_view::npos) return end;
    end = LineEnd(text, end);
    if (end == text.size()) return std::string_view::npos;
    end = PastLineBreak(text, end);
    while (true) {
        std::size_t line = end;
        while (line < text.size() && (text[line] == ' ' || text[line] == '\t')) ++line;
        const std::size_t mark_end = PastListMark(text, line);
        if (mark_end == std::string_view::npos) return end;
        end = PastLineBreak(text, LineEnd(text, mark_end));
    }
}

// Every link holds "(" or "[" where it starts, the ":" of a web address after at most eight
// letters and digits, or the "@" of an e-mail address after a run of letters, digits and
// ".", "_", "-". Not every such byte can be part of a link: "(" is followed by the address
// and a space or tab (and "[text](address text)" holds that same parenthesis), a bracketed
// form never starts "[]", and a web address has "//" after its ":". So the leftmost link
// starts at the first mark that can, or within the run of address bytes just before it.
std::size_t LinkEarliestStart(std::string_view text, std::size_t from) {
    const std::size_t size = text.size();
    const auto can_start = [&text, size](std::size_t at) {
        switch (text[at]) {
            case '(': {
                std::size_t address = at + 1;
                while (address < size && text[address] != '(' && text[address] != ')' &&
                       text[address] != ' ' && text[address] != '\t')
                    ++address;
                return address > at + 1 && address < size &&
                       (text[address] == ' ' || text[address] == '\t');
            }
            case '[':
                return at + 1 < size && text[at + 1] != ']';
            case ':':
                return at + 2 < size && text[at + 1] == '/' && text[at + 2] == '/';
            default:
                return true;
        }
    };
    std::size_t mark = FindAnyOf(text, from, '(', '[', ':', '@');
    while (mark != std::string_view::npos && !can_start(mark))
        mark = FindAnyOf(text, mark + 1, '(', '[', ':', '@');
    if (mark == std::string_view::npos) return mark;
    const auto is_address = [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               c == '.' || c == '_' || c == '-';
    };
    std::size_t start = mark;
    while (start > from && is_address(text[start - 1])) --start;
    return start;
}

// A title of hashes, "# text" followed by two or more line breaks, as its pattern reads it:
// group 1 the hashes, group 2 the text after the spaces and tabs that follow them; the "="
// form (groups 3 and 4) is left to the pattern. Only a run of at most six hashes followed,
// after spaces and tabs, by a byte of text is read here: elsewhere the pattern backtracks.
bool TitleGroups(std::string_view text, std::size_t from, std::size_t to,
                 std::vector<std::string_view>& groups) {
    if (to > text.size() || from >= to || text[from] != '#') return false;
    std::size_t hashes = from;
    while (hashes < to && text[hashes] == '#') ++hashes;
    if (hashes - from > 6) return false;
    std::size_t start = hashes;
    while (start < to && (text[start] == ' ' || text[start] == '\t')) ++start;
    if (start == to || IsLineEnd(text[start])) return false;
    const std::size_t end = LineEnd(text, start);
    if (end >= to) return false;
    for (std::size_t i = end; i < to; ++i) {
        if (!IsLineEnd(text[i])) return false;
    }
    groups.assign({text.substr(from, to - from),
                   text.substr(from, hashes - from),
                   text.substr(start, end - start),
                   {},
                   {}});
    return true;
}

// A link written "[address text]", as its pattern reads it: group 11 the address (up to a
// space or the "]"), group 12 the spaces and the text, group 13 the text; every other
// group takes no part. Only an address that cannot start a telephone number is read here,
// and only when the bracket is not the "[text](address)" form, which the pattern tries
// first.
bool LinkGroups(std::string_view text, std::size_t from, std::size_t to,
                std::vector<std::string_view>& groups) {
    if (to > text.size() || from + 1 >= to || text[from] != '[') return false;
    const char first = text[from + 1];
    if (first == '+' || first == ' ' || first == ']' || (first >= '0' && first <= '9'))
        return false;
    const std::size_t bracket = FindAnyOf(text, from + 1, '[', ']', ']', ']');
    if (bracket != std::string_view::npos && text[bracket] == ']' && bracket + 1 < text.size() &&
        text[bracket + 1] == '(')
        return false;
    std::size_t address_end = from + 1;
    while (address_end < to && text[address_end] != ' ' && text[address_end] != ']') ++address_end;
    if (address_end >= to) return false;
    std::string_view spaced, words;
    std::size_t close = address_end;
    if (text[address_end] == ' ') {
        std::size_t words_start = address_end;
        while (words_start < to && (text[words_start] == ' ' || text[words_start] == '\t'))
            ++words_start;
        close = text.find(']', words_start);
        if (close == std::string_view::npos) return false;
        spaced = text.substr(address_end, close - address_end);
        words = text.substr(words_start, close - words_start);
    }
    if (close + 1 != to) return false;
    groups.assign(15, std::string_view{});
    groups[0] = text.substr(from, to - from);
    groups[11] = text.substr(from + 1, address_end - from - 1);
    groups[12] = spaced;
    groups[13] = words;
    return true;
}

// A fenced code block of three equal marks ("'''", '"""' or "```"), as its pattern reads it:
// the type group is the rest of the fence's line and the content group runs from there to
// the closing fence; every other group takes no part. Only a fence line without the fence's
// mark is read here: elsewhere the type may end early at a closing fence on that line.
bool CodeBlockGroups(std::string_view text, std::size_t from, std::size_t to,
                     std::vector<std::string_view>& groups) {
    if (to > text.size() || from + 6 > to) return false;
    const char mark = text[from];
    // (type group, content group) of the three fences without spaces.
    std::size_t type_group = 0, content_group = 0;
    if (mark == '"') {
        type_group = 1, content_group = 2;
    } else if (mark == '\'') {
        type_group = 6, content_group = 7;
    } else if (mark == '`') {
        type_group = 11, content_group = 12;
    } else {
        return false;
    }
    for (const std::size_t at : {from + 1, from + 2, to - 3, to - 2, to - 1}) {
        if (text[at] != mark) return false;
    }
    std::size_t line_end = from + 3;
    for (; line_end < to && !IsLineEnd(text[line_end]); ++line_end) {
        if (text[line_end] == mark) return false;
    }
    if (line_end > to - 3) return false;
    groups.assign(16, std::string_view{});
    groups[0] = text.substr(from, to - from);
    groups[type_group] = text.substr(from + 3, line_end - from - 3);
    groups[content_group] = text.substr(line_end, to - 3 - line_end);
    return true;
}

// A quote, groups up to 5 as its pattern reads them (the module reads no other): ">",
// spaces and tabs, then (group 5) lines up to an empty one. Only a quote without a "[" after
// its mark is read here (a "[!type name]" is left to the pattern).
bool QuoteGroups(std::string_view text, std::size_t from, std::size_t to,
                 std::vector<std::string_view>& groups) {
    if (to > text.size() || from >= to || text[from] != '>') return false;
    std::size_t start = from + 1;
    while (start < text.size() && (text[start] == ' ' || text[start] == '\t')) ++start;
    if (start < text.size() && text[start] == '[') return false;
    std::size_t end = start;
    while (end < text.size() && !IsLineEnd(text[end]))
        end = PastLineBreak(text, LineEnd(text, end));
    if (end != to) return false;
    groups.assign(6, std::string_view{});
    groups[0] = text.substr(from, to - from);
    groups[5] = text.substr(start, end - start);
    return true;
}

// A table, groups 1 and 2 as its pattern reads them (the module reads no other): the rest of
// the "[|" line, and the rows between the line breaks after it and the closing "|]".
bool TableGroups(std::string_view text, std::size_t from, std::size_t to,
                 std::vector<std::string_view>& groups) {
    if (to > text.size() || from + 4 > to || text[from] != '[' || text[from + 1] != '|' ||
        text[to - 2] != '|' || text[to - 1] != ']')
        return false;
    const std::size_t line_end = LineEnd(text, from + 2);
    std::size_t rows = line_end;
    while (rows < to && IsLineEnd(text[rows])) ++rows;
    if (rows == line_end || rows > to - 2) return false;
    groups.assign({text.substr(from, to - from), text.substr(from + 2, line_end - from - 2),
                   text.substr(rows, to - 2 - rows)});
    return true;
}

// Where each line-start block found by hand ends. Each takes the start the search begins at
// (the first place the block can start) and answers only when it is a line start holding the
// usual form of the block; anything else is left to the pattern (false).
bool IsLineStart(std::string_view text, std::size_t at) {
    return at == 0 || (at <= text.size() && text[at - 1] == '\n');
}

// A title "# text" (the text at least one byte, hashes included), then two or more line
// breaks: the match ends after the whole run of line-break bytes.
bool QuickTitle(std::string_view text, std::size_t from, HandMatch& match) {
    if (!IsLineStart(text, from)) return false;
    if (from >= text.size() || text[from] != '#') return false;
    const std::size_t line_end = LineEnd(text, from);
    std::size_t end = line_end;
    while (end < text.size() && IsLineEnd(text[end])) ++end;
    if (line_end - from < 2 || end - line_end < 2) return false;
    match = {from, from, end};
    return true;
}

// A quote without "[" after its mark and blanks: its lines up to an empty one.
bool QuickQuote(std::string_view text, std::size_t from, HandMatch& match) {
    if (!IsLineStart(text, from)) return false;
    if (from >= text.size() || text[from] != '>') return false;
    std::size_t end = from + 1;
    while (end < text.size() && (text[end] == ' ' || text[end] == '\t')) ++end;
    if (end < text.size() && text[end] == '[') return false;
    while (end < text.size() && !IsLineEnd(text[end]))
        end = PastLineBreak(text, LineEnd(text, end));
    match = {from, from, end};
    return true;
}

// A fenced code block of three equal marks whose fence line holds no other such mark: the
// content holds no three marks in a row, so the block ends with the first three after the
// fence line.
bool QuickCodeBlock(std::string_view text, std::size_t from, HandMatch& match) {
    if (!IsLineStart(text, from)) return false;
    if (from + 3 > text.size()) return false;
    const char mark = text[from];
    if ((mark != '"' && mark != '\'' && mark != '`') || text[from + 1] != mark ||
        text[from + 2] != mark)
        return false;
    const std::size_t line_end = LineEnd(text, from + 3);
    if (line_end == text.size() ||
        text.substr(from + 3, line_end - from - 3).find(mark) != std::string_view::npos)
        return false;
    const char fence[3] = {mark, mark, mark};
    const std::size_t close = text.find(std::string_view(fence, 3), line_end);
    if (close == std::string_view::npos) return false;
    match = {from, from, close + 3};
    return true;
}

// A table whose rows are lines of a bar and at least one more byte, without quotes or CR:
// each row is then one line, and the table ends with the first line that starts "|]".
bool QuickTable(std::string_view text, std::size_t from, HandMatch& match) {
    if (!IsLineStart(text, from)) return false;
    if (from + 2 > text.size() || text[from] != '[' || text[from + 1] != '|') return false;
    std::size_t line = LineEnd(text, from + 2);
    if (line == text.size() || text[line] != '\n') return false;
    while (true) {
        while (line < text.size() && text[line] == '\n') ++line;
        if (line + 1 >= text.size() || text[line] != '|') return false;
        if (text[line + 1] == ']') {
            match = {from, from, line + 2};
            return true;
        }
        const std::size_t end = LineEnd(text, line);
        if (end == line + 1 || end == text.size() || text[end] != '\n') return false;
        if (FindAnyOf(text.substr(0, end), line, '"', '\'', '"', '"') != std::string_view::npos)
            return false;
        line = end;
    }
}

// The first offset at or after `from` holding `open`, one byte of `middles` and `close`:
// the whole of a checkbox, radio or tick mark.
std::size_t FirstMark(std::string_view text, std::size_t from, char open, std::string_view middles,
                      char close) {
    for (std::size_t at = text.find(open, from); at != std::string_view::npos;
         at = text.find(open, at + 1)) {
        if (at + 2 < text.size() && text[at + 2] == close &&
            middles.find(text[at + 1]) != std::string_view::npos)
            return at;
    }
    return std::string_view::npos;
}
// Their patterns are (?i): "x", "w" and "v" in either case.
std::size_t CheckboxStart(std::string_view text, std::size_t from) {
    return FirstMark(text, from, '[', "-xX ", ']');
}
std::size_t RadioStart(std::string_view text, std::size_t from) {
    return FirstMark(text, from, '(', "-xX ", ')');
}
std::size_t TickStart(std::string_view text, std::size_t from) {
    return FirstMark(text, from, '{', "wWvVxX", '}');
}

// A checkbox, radio or tick mark is three bytes: where its start finder puts it, the match
// is those three bytes.
template <std::size_t (*Start)(std::string_view, std::size_t)>
bool QuickMark(std::string_view text, std::size_t from, HandMatch& match) {
    if (Start(text, from) != from) return false;
    match = {from, from, from + 3};
    return true;
}

// The groups of a mark: group 1, 2 or 3 is its middle byte as the first, second or third of
// `middles` (either case) reads it; the others take no part.
bool MarkGroups(std::string_view text, std::size_t from, std::size_t to, std::string_view middles,
                std::vector<std::string_view>& groups) {
    if (to != from + 3 || to > text.size()) return false;
    char middle = text[from + 1];
    if (middle >= 'A' && middle <= 'Z') middle = static_cast<char>(middle - 'A' + 'a');
    const std::size_t group = middles.find(middle);
    if (group == std::string_view::npos) return false;
    groups.assign(4, std::string_view{});
    groups[0] = text.substr(from, 3);
    groups[group + 1] = text.substr(from + 1, 1);
    return true;
}
bool CheckboxGroups(std::string_view text, std::size_t from, std::size_t to,
                    std::vector<std::string_view>& groups) {
    return text[from] == '[' && MarkGroups(text, from, to, "-x ", groups);
}
bool RadioGroups(std::string_view text, std::size_t from, std::size_t to,
                 std::vector<std::string_view>& groups) {
    return text[from] == '(' && MarkGroups(text, from, to, "-x ", groups);
}
bool TickGroups(std::string_view text, std::size_t from, std::size_t to,
                std::vector<std::string_view>& groups) {
    return text[from] == '{' && MarkGroups(text, from, to, "wvx", groups);
}

// A link written "[address text]" at `from` (the start its start finder gave), in the forms
// LinkGroups reads: the bracket is not "[text](", which the pattern tries first, and the
// address cannot start a telephone number. The address runs to a blank or "]" and the text
// after blanks to a "]", neither holding one: the match ends with the first "]" after the
// opening bracket. Only a "]" before any other "[" is looked for, so that the scans of the
// successive starts never overlap and a text of brackets is read once.
bool QuickLink(std::string_view text, std::size_t from, HandMatch& match) {
    if (from + 1 >= text.size() || text[from] != '[') return false;
    const char first = text[from + 1];
    if (first == '+' || first == ' ' || first == ']' || (first >= '0' && first <= '9'))
        return false;
    const std::size_t close = FindAnyOf(text, from + 1, '[', ']', ']', ']');
    if (close == std::string_view::npos || text[close] != ']' ||
        (close + 1 < text.size() && text[close + 1] == '('))
        return false;
    match = {from, from, close + 1};
    return true;
}

// The bytes every match of a module starts with, read off its pattern (those after the
// literal are case-folded, these are not).
struct LeadIn {
    std::string_view key;
    std::string_view bytes;
};
constexpr LeadIn kLeadIns[] = {
    {"table", "[|"},
    {"include", "[["},
    {"media", "((!"},
    {"code_doc", "[[@"},
    {"presentation_links", "[[\"\"\""},
    {"underline", "__"},
    {"strike", "~~"},
    {"code_item", "``"},
    {"color_sample", "[["},
    {"exclude", "[[!"},
};

void SetStarts(std::string_view key, QLOModule& module) {
    for (const LeadIn& row : kLeadIns) {
        if (row.key == key) module.lead_in = row.bytes;
    }
    if (key == "checkbox") module.earliest_start = CheckboxStart;
    if (key == "radio") module.earliest_start = RadioStart;
    if (key == "tick") module.earliest_start = TickStart;
    if (key == "paragraph") module.match_end = ParagraphEnd;
    if (key == "list") module.match_end = ListEnd;
    if (key == "link") module.earliest_start = LinkEarliestStart;
    // "**", "__", "~~" and "``" around the content of bold, underline, strike and inline
    // code, "*" around italic's.
    if (key == "bold" || key == "underline" || key == "strike" || key == "code_item")
        module.open_mark = module.close_mark = 2;
    if (key == "italic") module.open_mark = module.close_mark = 1;
    // Their patterns are simple enough to be found by hand, a scan for their marks.
    if (key == "bold") module.find = FindBold;
    if (key == "italic") module.find = FindItalic;
    if (key == "underline") module.find = FindUnderline;
    if (key == "strike") module.find = FindStrike;
    if (key == "code_item") module.find = FindCodeItem;
    // Each reader knows its pattern's groups by number (a test checks each reader against
    // its pattern); asking the pattern would compile it at start-up.
    if (key == "title") module.quick_find = QuickTitle;
    if (key == "quote") module.quick_find = QuickQuote;
    if (key == "code_block") module.quick_find = QuickCodeBlock;
    if (key == "table") module.quick_find = QuickTable;
    if (key == "link") module.quick_find = QuickLink;
    if (key == "checkbox") {
        module.quick_find = QuickMark<CheckboxStart>;
        module.read_groups = CheckboxGroups;
    }
    if (key == "radio") {
        module.quick_find = QuickMark<RadioStart>;
        module.read_groups = RadioGroups;
    }
    if (key == "tick") {
        module.quick_find = QuickMark<TickStart>;
        module.read_groups = TickGroups;
    }
    if (key == "title") module.read_groups = TitleGroups;
    if (key == "link") module.read_groups = LinkGroups;
    if (key == "code_block") module.read_groups = CodeBlockGroups;
    if (key == "quote") {
        module.read_groups = QuoteGroups;
        module.groups_read = 6;
    }
    if (key == "table") {
        module.read_groups = TableGroups;
        module.groups_read = 3;
    }
    for (const RequiredBytes& row : kRequiredBytes) {
        if (row.key != key) continue;
        module.required = row.bytes;
        for (const char c : row.bytes)
            module.required_bits |= RequiredByteBits()[static_cast<unsigned char>(c)];
    }
    // The paragraph and list methods read the whole match alone.
    if (key == "paragraph" || key == "list") module.groups_read = 1;
    for (const StartBytes& row : kStartBytes) {
        if (row.key != key) continue;
        module.starts_known = true;
        module.line_start = row.line_start;
        module.lead = row.lead;
        if (row.bytes == kAnyButLineEnd) {
            module.starts.fill(true);
            module.starts['\r'] = module.starts['\n'] = false;
            return;
        }
        for (const char c : row.bytes) module.starts[static_cast<unsigned char>(c)] = true;
        if (key == "list" || key == "link") {
            for (const char c : kLetters) module.starts[static_cast<unsigned char>(c)] = true;
            for (const char c : kDigits) module.starts[static_cast<unsigned char>(c)] = true;
        } else if (row.bytes.size() == 1) {
            module.start_byte = static_cast<unsigned char>(row.bytes[0]);
        }
    }
}

std::vector<std::string> ModuleKeys() {
    std::vector<std::string> keys;
    for (const ModuleRow& row : ModuleRows()) keys.emplace_back(row.key);
    return keys;
}

ModuleMethod MethodOf(Quirlo* renderer, const ModuleRow& row) {
    if (row.bound != nullptr) {
        const BoundModuleMethod bound = row.bound;
        return
            [renderer, bound](const PatternMatch& matches, int language, const std::string& path) {
                return (renderer->*bound)(matches, language, path);
            };
    }
    if (row.free != nullptr) return row.free;
    return {};
}

// The modules whose methods also append to the analysis's HTML, in that form.
struct AppendRow {
    std::string_view key;
    BoundAppendMethod append;
};
constexpr AppendRow kAppendRows[] = {
    {"title", &Quirlo::AppendTitle},
    {"list", &Quirlo::AppendList},
    {"code_block", &Quirlo::AppendCodeBlock},
    {"table", &Quirlo::AppendTable},
    {"quote", &Quirlo::AppendQuote},
    {"paragraph", &Quirlo::AppendParagraph},
    {"bold", &Quirlo::AppendBold},
    {"italic", &Quirlo::AppendItalic},
    {"underline", &Quirlo::AppendUnderline},
    {"strike", &Quirlo::AppendStrike},
    {"code_item", &Quirlo::AppendCodeItem},
    {"link", &Quirlo::AppendLink},
};

std::map<std::string, QLOModule, std::less<>> BuildModules(Quirlo* renderer) {
    std::map<std::string, QLOModule, std::less<>> modules;
    for (const ModuleRow& row : ModuleRows()) {
        QLOModulePattern pattern;
        pattern.patterns.emplace_back(row.pattern);
        if (!row.closing_pattern.empty()) pattern.patterns.emplace_back(row.closing_pattern);
        pattern.method = row.pattern_method;
        QLOModule module = NewQLOModule(MethodOf(renderer, row), row.mode, pattern);
        SetStarts(row.key, module);
        for (const AppendRow& append : kAppendRows) {
            if (append.key == row.key) module.append = append.append;
        }
        modules.emplace(std::string(row.key), std::move(module));
    }
    return modules;
}

constexpr std::string_view kBlockOpen =
    R"(<div class="qlo quirlo" data-dictionary-processed="false" data-menu-processed="false">)";
constexpr std::string_view kBlockClose = R"(<div class="qlo-process-and-loaded"></div></div>)";

// The line starts of an analysed text (its start and every byte after an LF), found once for
// all the modules whose matches start lines instead of by each module for itself.
class LineStarts {
  public:
    // Forgets the starts found so far; those of `text` are found when first asked for.
    void Reset(std::string_view text) {
        text_ = text;
        filled_ = false;
    }
    // What NextStart(module, text.substr(position), from) gives, as an offset of the whole
    // text, for a module whose matches start lines. `cursor` (0 at first) is kept between
    // calls for one module and makes calls asking for ever later starts cost no search.
    std::size_t Next(const QLOModule& module, std::size_t position, std::size_t from,
                     std::size_t& cursor) {
        const auto* bytes = reinterpret_cast<const unsigned char*>(text_.data());
        std::size_t at = position + from;
        if (from == 0) {
            // The remaining text's start is a line start for its searches.
            if (at < text_.size() && module.starts[bytes[at]]) return at;
            ++at;
        }
        if (!filled_) Fill();
        if (cursor > starts_.size() || (cursor > 0 && starts_[cursor - 1] >= at)) cursor = 0;
        while (cursor < starts_.size() && starts_[cursor] < at) ++cursor;
        for (; cursor < starts_.size(); ++cursor) {
            if (module.starts[bytes[starts_[cursor]]]) return starts_[cursor];
        }
        return std::string_view::npos;
    }
    // Texts this long are searched without the list (its offsets are 32 bits).
    static constexpr std::size_t kLongest = 0xFFFFFFFFu;
    // Gives back the room of a long list, so that a thread that once analysed a text of
    // many lines does not keep it.
    void Release() {
        if (starts_.capacity() > kKept) std::vector<std::uint32_t>().swap(starts_);
        filled_ = false;
    }

  private:
    static constexpr std::size_t kKept = std::size_t{1} << 14;
    void Fill() {
        starts_.clear();
        for (std::size_t at = 0; at < text_.size();) {
            starts_.push_back(static_cast<std::uint32_t>(at));
            const void* lf = std::memchr(text_.data() + at, '\n', text_.size() - at);
            if (lf == nullptr) break;
            at = static_cast<std::size_t>(static_cast<const char*>(lf) - text_.data()) + 1;
        }
        filled_ = true;
    }
    std::string_view text_;
    std::vector<std::uint32_t> starts_;
    bool filled_ = false;
};

// One candidate module inside one Analyse call. `from` and `to` are offsets into the text
// of the call (not into the remaining text), so a match that lies ahead needs no shifting.
struct QLOAnalyseItem {
    const QLOModule* module = nullptr;
    bool exists = true;
    // `from` is known but `matches` and `to` are not computed yet.
    bool pending = false;
    // `from` and `to` are known but the groups are not: they are read only for the match
    // that is selected.
    bool unextracted = false;
    // Bytes the module's full searches have run over in this call.
    std::size_t scanned = 0;
    long from = -1;
    long to = -1;
    // For an unextracted match: where the remaining text it was found in began, and where
    // the first pattern's match starts (the bold and italic marks start one byte later).
    std::size_t window = 0;
    long match_from = -1;
    PatternMatch matches;
    // Where the module's last line start was found in the line starts of the call.
    std::size_t line = 0;

    // A fresh candidate for `candidate` (`matches` is left as it is: it is read only once
    // a search or a completion has written it).
    void Reset(const QLOModule* candidate) {
        module = candidate;
        exists = true;
        pending = false;
        unextracted = false;
        scanned = 0;
        from = to = -1;
        window = 0;
        match_from = -1;
        line = 0;
    }
};

}  // namespace

namespace {
std::vector<const QLOModule*> TrialOrder(
    const std::vector<std::string>& keys,
    const std::map<std::string, QLOModule, std::less<>>& modules) {
    std::vector<const QLOModule*> order;
    for (const std::string& key : keys) {
        const auto it = modules.find(key);
        if (it != modules.end() && it->second.method) order.push_back(&it->second);
    }
    return order;
}

// Whether `module` takes part in an analysis in `mode`.
bool TakesPart(const QLOModule& module, int mode) {
    return mode == QLOConstants::RAW || (mode | module.mode) == module.mode;
}

std::array<std::vector<const QLOModule*>, 4> TrialOrderByMode(
    const std::vector<const QLOModule*>& order) {
    std::array<std::vector<const QLOModule*>, 4> by_mode;
    for (int mode = 0; mode < 4; ++mode) {
        for (const QLOModule* module : order) {
            if (TakesPart(*module, mode)) by_mode[static_cast<std::size_t>(mode)].push_back(module);
        }
    }
    return by_mode;
}
std::array<std::uint32_t, 4> RequiredByMode(
    const std::array<std::vector<const QLOModule*>, 4>& by_mode) {
    std::array<std::uint32_t, 4> required{};
    for (std::size_t mode = 0; mode < by_mode.size(); ++mode) {
        for (const QLOModule* module : by_mode[mode]) required[mode] |= module->required_bits;
    }
    return required;
}

std::array<bool, 4> EveryModuleRequires(
    const std::array<std::vector<const QLOModule*>, 4>& by_mode) {
    std::array<bool, 4> every{};
    for (std::size_t mode = 0; mode < by_mode.size(); ++mode) {
        every[mode] = std::all_of(by_mode[mode].begin(), by_mode[mode].end(),
                                  [](const QLOModule* module) { return module->required_bits; });
    }
    return every;
}

// The candidate records and line starts of an analysis at each depth of this thread, kept
// from call to call so that their match records and the list keep their room.
struct Scratch {
    std::array<QLOAnalyseItem, 23> candidates;
    LineStarts lines;
};
Scratch& ScratchAt(int depth) {
    thread_local std::vector<std::unique_ptr<Scratch>> by_depth;
    const auto at = static_cast<std::size_t>(depth);
    if (by_depth.size() <= at) by_depth.resize(at + 1);
    if (!by_depth[at]) by_depth[at] = std::make_unique<Scratch>();
    return *by_depth[at];
}
}  // namespace

Quirlo::Quirlo()
    : keys(ModuleKeys()),
      modules(BuildModules(this)),
      trial_order(TrialOrder(keys, modules)),
      trial_order_by_mode(TrialOrderByMode(trial_order)),
      required_by_mode(RequiredByMode(trial_order_by_mode)),
      every_module_requires(EveryModuleRequires(trial_order_by_mode)) {}

std::unique_ptr<Quirlo> NewQuirlo() { return std::unique_ptr<Quirlo>(new Quirlo()); }

namespace {
// Whether `data` holds "-options" in any case, which every options block does: most
// documents have none, and are then not searched for one.
bool HoldsOptionsWord(std::string_view data) {
    constexpr std::string_view kWord = "-options";
    for (std::size_t at = data.find('-');
         at != std::string_view::npos && at + kWord.size() <= data.size();
         at = data.find('-', at + 1)) {
        std::size_t i = 1;
        while (i < kWord.size() && (data[at + i] | 0x20) == kWord[i]) ++i;
        if (i == kWord.size()) return true;
    }
    return false;
}
}  // namespace

std::pair<std::string, Utils::DictionaryPtr> Quirlo::Process(std::string_view data, int language,
                                                             const std::string& path) {
    // Used only when no rendering is in progress on this thread: an include re-entering
    // Process renders within the outer rendering and shares its ids.
    RenderingContext fresh;
    const RenderingContext::Scope scope(fresh);
    auto options = std::make_shared<Utils::Dictionary>();
    try {
        // The first options block only: its lines become options and the block leaves the
        // document.
        std::string without_options;
        std::string_view document = data;
        const PatternMatch block =
            HoldsOptionsWord(data) ? Patterns.Match(data, Patterns.RE_OPTIONS) : PatternMatch{};
        if (block.Ok) {
            std::string_view body = block.Group(1);
            while (true) {
                const PatternMatch option = Patterns.Match(body, Patterns.RE_OPTION);
                if (!option.Ok) break;
                (*options)[std::string(Trim(option.Group(1)))] =
                    Utils::Value(std::string(Trim(option.Group(2))));
                body.remove_prefix(static_cast<std::size_t>(option.Span[1]));
            }
            without_options.reserve(data.size());
            without_options.append(data.substr(0, static_cast<std::size_t>(block.Span[0])));
            without_options.append(data.substr(static_cast<std::size_t>(block.Span[1])));
            document = without_options;
            if (AnalyseObserver* observer = AnalyseObserver::Current())
                observer->OptionsCut(data, document, static_cast<std::size_t>(block.Span[0]),
                                     static_cast<std::size_t>(block.Span[1]));
        }

        std::string result;
        result.reserve(document.size() + document.size() / 2);
        std::string_view rest = document;
        while (true) {
            const PatternMatch mark = Patterns.Match(rest, Patterns.RE_BLOCK_MARK);
            if (!mark.Ok) {
                result.append(rest);
                break;
            }
            const std::string_view fence = mark.Group(1);

            result.append(rest.substr(0, static_cast<std::size_t>(mark.Span[0])));
            const std::string_view content = rest.substr(static_cast<std::size_t>(mark.Span[1]));
            PatternMatch close;
            if (fence.empty()) {
                close = Patterns.Match(content, Patterns.RE_BLOCK_MARK);
            } else if (std::size_t start = 0, end = 0;
                       FindClosingFence(content, fence, start, end)) {
                // Only the span of the closing mark is read.
                close.Ok = true;
                close.Span = {static_cast<long>(start), static_cast<long>(end)};
            }
            if (!close.Ok) {
                if (AnalyseObserver* observer = AnalyseObserver::Current();
                    observer && !fence.empty())
                    observer->Unclosed(
                        rest.substr(static_cast<std::size_t>(mark.Span[0]),
                                    static_cast<std::size_t>(mark.Span[1] - mark.Span[0])));
                BuildInto(result, content, language, path);
                break;
            }
            BuildInto(result, content.substr(0, static_cast<std::size_t>(close.Span[0])), language,
                      path);
            rest = content.substr(static_cast<std::size_t>(close.Span[1]));
        }
        return {std::move(result), std::move(options)};
    } catch (const std::exception&) {
        // Nothing escapes a rendering: the document comes back as it was.
        return {std::string(data), std::make_shared<Utils::Dictionary>()};
    }
}

Quirlo::Rendering Quirlo::Render(std::string_view data, int language, const std::string& path,
                                 std::size_t byte_limit, bool record) {
    RenderingContext context(byte_limit, record);
    const RenderingContext::Scope scope(context);
    Rendering rendering;
    std::tie(rendering.html, rendering.options) = Process(data, language, path);
    rendering.exceeded = context.exceeded();
    rendering.observations = std::move(context.observations());
    return rendering;
}

std::string Quirlo::build(std::string_view data, int language, const std::string& path) {
    std::string html;
    BuildInto(html, data, language, path);
    return html;
}

void Quirlo::BuildInto(std::string& html, std::string_view data, int language,
                       const std::string& path) {
    if ((language & QLO.HTML) == 0) return;
    // Most blocks are not indented: they are analysed where they lie, without a copy.
    std::string unindented;
    std::string_view text = data;
    if (QLODefaultTabulation(data) != 0) {
        unindented = QLORemoveDefaultTabulations(data);
        text = unindented;
    }
    if (AnalyseObserver* observer = AnalyseObserver::Current()) observer->Block(data, text);
    // Room for the markup the modules add (a block's HTML is a few times its text), so that
    // the block is built in place; memory reserved and never written costs nothing.
    html.reserve(html.size() + kBlockOpen.size() + text.size() * 4 + kBlockClose.size());
    html.append(kBlockOpen);
    AnalyseInto(html, text, language, QLO.RAW, path);
    html.append(kBlockClose);
}

namespace {

// NextStart(module, remaining, from) for the item's module, read off the line starts of the
// analysed text (null: found by NextStart) when the module's matches start lines.
std::size_t NextStartOf(QLOAnalyseItem& item, std::string_view remaining, std::size_t position,
                        std::size_t from, LineStarts* lines) {
    const QLOModule& module = *item.module;
    if (lines == nullptr || !module.line_start) return NextStart(module, remaining, from);
    const std::size_t start = lines->Next(module, position, from, item.line);
    return start == std::string_view::npos ? start : start - position;
}

// The search of a module without a start table: its pattern method on the whole remaining
// text.
void SearchWhole(QLOAnalyseItem& item, std::string_view remaining, std::size_t position,
                 std::size_t budget) {
    const QLOModule& module = *item.module;
    if (!module.required.empty()) {
        bool any = false;
        for (const char c : module.required)
            any = any || remaining.find(c) != std::string_view::npos;
        if (!any) {
            item.exists = false;
            return;
        }
    }
    if (const RE2::Set* probe = module.probe.get();
        probe != nullptr &&
        probe->Match(re2::StringPiece(remaining.data(), remaining.size()), nullptr)) {
        item.pending = true;
        item.from = static_cast<long>(position);
        item.to = -1;
        return;
    }
    item.pending = false;
    item.unextracted = false;
    item.matches = module.pattern_method(remaining, module.patterns);
    // An empty match could never move the scan on: such a module is dropped.
    if (!item.matches.Ok || item.matches.Span[1] <= item.matches.Span[0]) {
        item.exists = false;
        return;
    }
    // A search runs over the text up to the end of its match. In ordinary text a module
    // runs over each byte about once per call; a module whose long match is found again
    // and again, a few bytes further each time, is hostile input and leaves the call once
    // it has run over its budget.
    item.scanned += static_cast<std::size_t>(item.matches.Span[1]);
    if (item.scanned > budget) {
        item.exists = false;
        return;
    }
    item.from = static_cast<long>(position) + item.matches.Span[0];
    item.to = static_cast<long>(position) + item.matches.Span[1];
}

// A match that begins at the remaining text's start is left pending: the caller reads it
// whole, at that position, when its turn comes.
void MarkPending(QLOAnalyseItem& item, std::size_t position) {
    item.pending = true;
    item.unextracted = false;
    item.from = static_cast<long>(position);
    item.to = -1;
}

// Search for a module read by hand, with the same outcome as the pattern: the leftmost start
// where a match ends somewhere, pending when that is the remaining text's start.
void SearchByHand(QLOAnalyseItem& item, std::string_view remaining, std::size_t position,
                  std::size_t budget, std::size_t start, LineStarts* lines) {
    const QLOModule& module = *item.module;
    // A paragraph starts at every start its table gives: at the remaining text's start it is
    // pending without reading to its end, as the probe decided it at the first byte (text
    // that keeps winning a few bytes ahead of a long paragraph must not read it each time).
    if (start == 0 && module.match_end == ParagraphEnd) {
        return MarkPending(item, position);
    }
    std::size_t end = module.match_end(remaining, start);
    while (end == std::string_view::npos) {
        start = NextStartOf(item, remaining, position, start + 1, lines);
        if (start == std::string_view::npos) {
            item.exists = false;
            return;
        }
        end = module.match_end(remaining, start);
    }
    if (start == 0) {
        return MarkPending(item, position);
    }
    item.pending = false;
    item.scanned += end;
    if (item.scanned > budget) {
        item.exists = false;
        return;
    }
    item.unextracted = true;
    item.window = position;
    item.match_from = static_cast<long>(start);
    item.from = static_cast<long>(position + start);
    item.to = static_cast<long>(position + end);
}

// Search for a text style found by hand: the same match as the pattern's, pending when it
// starts at the remaining text's start and the module has a probe that would say so (bold
// and italic have none: their match is taken whole wherever it starts).
void TakeHandMatch(QLOAnalyseItem& item, std::size_t position, std::size_t budget,
                   const HandMatch& match) {
    if (match.from == 0 && item.module->probe.get() != nullptr) return MarkPending(item, position);
    item.pending = false;
    item.scanned += match.to;
    if (item.scanned > budget) {
        item.exists = false;
        return;
    }
    item.unextracted = true;
    item.window = position;
    item.match_from = static_cast<long>(match.from);
    item.from = static_cast<long>(position + match.element);
    item.to = static_cast<long>(position + match.to);
}

void FindByHand(QLOAnalyseItem& item, std::string_view remaining, std::size_t position,
                std::size_t budget, std::size_t start) {
    HandMatch match;
    if (!item.module->find(remaining, start, match)) {
        item.exists = false;
        return;
    }
    TakeHandMatch(item, position, budget, match);
}

// Makes `match` the record of a match read by hand, what the pattern's anchored match with
// group 0 alone gives (the room of its groups is kept).
void MatchByHand(PatternMatch& match, std::string_view text, std::size_t from, std::size_t to) {
    match.String = text;
    match.Groups.clear();
    match.Groups.emplace_back(text.substr(from, to - from));
    match.Span = {static_cast<long>(from), static_cast<long>(to)};
    match.Ok = true;
}

// Finds the item's next match in `remaining`, which starts at `position` of the analysed
// text. The search begins at the first byte where the module's match can start (nothing
// before it can match, and the remaining text stays the searched text, so "^" reads the
// same) and asks only for the span; the groups are read if the match is selected. When the
// module's probe says a match starts right at `position`, only the start is recorded
// (`pending`): no later match can start earlier.
void Search(QLOAnalyseItem& item, std::string_view remaining, std::size_t position,
            std::size_t budget, LineStarts* lines) {
    const QLOModule& module = *item.module;
    if (!module.starts_known) {
        SearchWhole(item, remaining, position, budget);
        return;
    }
    std::size_t start = NextStartOf(item, remaining, position, 0, lines);
    if (start != std::string_view::npos && module.earliest_start != nullptr)
        start = module.earliest_start(remaining, start);
    if (start != std::string_view::npos && !module.lead_in.empty())
        start = remaining.find(module.lead_in, start);
    if (start == std::string_view::npos) {
        item.exists = false;
        return;
    }
    if (module.match_end != nullptr) {
        SearchByHand(item, remaining, position, budget, start, lines);
        return;
    }
    if (module.find != nullptr) {
        FindByHand(item, remaining, position, budget, start);
        return;
    }
    if (HandMatch match;
        module.quick_find != nullptr && module.quick_find(remaining, start, match)) {
        TakeHandMatch(item, position, budget, match);
        return;
    }
    const re2::StringPiece subject(remaining.data(), remaining.size());
    if (const RE2::Set* probe = start == 0 ? module.probe.get() : nullptr;
        probe != nullptr && probe->Match(subject, nullptr)) {
        return MarkPending(item, position);
    }
    item.pending = false;
    re2::StringPiece whole;
    if (!module.patterns[0]->Match(subject, start, subject.size(), RE2::UNANCHORED, &whole, 1)) {
        item.exists = false;
        return;
    }
    const long match_from = whole.data() - remaining.data();
    const long match_to = match_from + static_cast<long>(whole.size());
    long from = match_from;
    item.unextracted = true;
    if (module.pattern_method == BoldOrItalicModelMethod) {
        if (match_from > 0) {
            // "[^\\]" took the byte before the mark: it stays outside the element.
            from = match_from + 1;
        } else {
            // At the text's start "^" or "[^\\]" may have matched: the groups tell.
            item.matches = module.pattern_method(remaining, module.patterns);
            item.unextracted = false;
            from = item.matches.Span[0];
        }
    }
    if (match_to <= from) {
        item.exists = false;
        return;
    }
    item.scanned += static_cast<std::size_t>(match_to);
    if (item.scanned > budget) {
        item.exists = false;
        return;
    }
    item.window = position;
    item.match_from = match_from;
    item.from = static_cast<long>(position) + from;
    item.to = static_cast<long>(position) + match_to;
}

// Reads the groups of a selected match found by `Search`: the first pattern anchored where
// its match starts, in the same remaining text, gives the same match with its groups.
void Extract(QLOAnalyseItem& item, std::string_view data) {
    item.unextracted = false;
    const QLOModule& module = *item.module;
    const std::string_view window = data.substr(item.window);
    if (module.match_end != nullptr) {
        MatchByHand(item.matches, window, static_cast<std::size_t>(item.match_from),
                    static_cast<std::size_t>(item.to) - item.window);
        return;
    }
    if (module.open_mark != 0) {
        // The element's span (for bold and italic, `from` is already past the byte before
        // the mark, and a match found by `Search` never starts at the text's start) and the
        // content between its marks, as BoldOrItalicMatch and the style methods read them.
        const std::size_t from = static_cast<std::size_t>(item.from) - item.window;
        const std::size_t to = static_cast<std::size_t>(item.to) - item.window;
        MatchByHand(item.matches, window, from, to);
        item.matches.Groups.emplace_back(window.substr(
            from + module.open_mark, to - from - module.open_mark - module.close_mark));
        return;
    }
    if (module.read_groups != nullptr) {
        const auto from = static_cast<std::size_t>(item.match_from);
        const std::size_t to = static_cast<std::size_t>(item.to) - item.window;
        // A reader changes the groups only when it reads the match.
        if (module.read_groups(window, from, to, item.matches.Groups)) {
            item.matches.String = window;
            item.matches.Span = {static_cast<long>(from), static_cast<long>(to)};
            item.matches.Ok = true;
            return;
        }
    }
    // Read within the match alone: no module pattern asserts anything about the text's end,
    // so the text past the match cannot change the groups, and RE2 then reads a short text
    // with its small-text engines instead of its general one.
    const std::string_view through_match =
        window.substr(0, static_cast<std::size_t>(item.to) - item.window);
    PatternMatch match =
        Patterns.Match(through_match, *module.patterns[0],
                       static_cast<std::size_t>(item.match_from), module.groups_read);
    match.String = window;
    if (module.pattern_method == BoldOrItalicModelMethod)
        match = BoldOrItalicMatch(std::move(match));
    if (!match.Ok || static_cast<long>(item.window) + match.Span[1] != item.to) {
        // Cannot happen with RE2's leftmost-first matching; the full search decides then.
        match = module.pattern_method(window, module.patterns);
    }
    item.matches = std::move(match);
}

// Turns a pending item into its full match (which starts at `position`); false when the
// module turns out to have no usable match there, and it is then dropped.
bool Complete(QLOAnalyseItem& item, std::string_view remaining, std::size_t position) {
    item.pending = false;
    const QLOModule& module = *item.module;
    if (module.match_end != nullptr) {
        MatchByHand(item.matches, remaining, 0, module.match_end(remaining, 0));
        item.from = static_cast<long>(position);
        item.to = static_cast<long>(position) + item.matches.Span[1];
        return true;
    }
    if (module.find != nullptr) {
        // Bold and italic whose match takes the byte before the mark fail here, as their
        // pattern method's match does not start at the remaining text's start.
        HandMatch match;
        if (!module.find(remaining, 0, match) || match.element != 0) {
            item.exists = false;
            return false;
        }
        MatchByHand(item.matches, remaining, 0, match.to);
        item.matches.Groups.emplace_back(
            remaining.substr(module.open_mark, match.to - module.open_mark - module.close_mark));
        item.from = static_cast<long>(position);
        item.to = static_cast<long>(position + match.to);
        return true;
    }
    // The probe saw a match start right here, so the leftmost match is the one anchored
    // here, and it is read with only the groups the module reads.
    item.matches = module.starts_known && module.pattern_method == DefaultModelMethod
                       ? Patterns.Match(remaining, *module.patterns[0], 0, module.groups_read)
                       : module.pattern_method(remaining, module.patterns);
    if (!item.matches.Ok || item.matches.Span[0] != 0 ||
        item.matches.Span[1] <= item.matches.Span[0]) {
        item.exists = false;
        return false;
    }
    item.from = static_cast<long>(position);
    item.to = static_cast<long>(position) + item.matches.Span[1];
    return true;
}

}  // namespace

std::string Quirlo::Analyse(std::string_view data, int language, int mode,
                            const std::string& path) {
    std::string response;
    response.reserve(data.size() + data.size() / 4);
    AnalyseInto(response, data, language, mode, path);
    return response;
}

void Quirlo::AnalyseInto(std::string& response, std::string_view data, int language, int mode,
                         const std::string& path) {
    // Inline analyses nest only through inline markup, so their own bound is tighter.
    const bool inline_mode = mode != QLO.RAW;
    if (analyse_depth >= kMaxAnalyseDepth || (inline_mode && inline_depth >= kMaxInlineDepth)) {
        response.append(data);
        return;
    }
    const DepthGuard depth(inline_mode);

    // Which bytes the text holds, so that modules whose every match needs a byte it lacks
    // take no part; most inline texts (a list item, a bold word) hold no mark at all and
    // are copied as they are.
    const bool sorted_by_mode = mode >= 0 && mode < 4;
    const std::size_t mode_index = sorted_by_mode ? static_cast<std::size_t>(mode) : 0;
    // A long text holds most bytes, and a module that cannot match in it leaves at its first
    // search: it is not read for them.
    const std::uint32_t present =
        data.size() > kPresentBitsLongest
            ? ~std::uint32_t{0}
            : PresentBits(data, sorted_by_mode ? required_by_mode[mode_index] : ~std::uint32_t{0});
    if (sorted_by_mode && every_module_requires[mode_index] &&
        (present & required_by_mode[mode_index]) == 0) {
        response.append(data);
        return;
    }
    std::array<const QLOModule*, 23> taking_part;
    std::size_t count = 0;
    for (const QLOModule* module :
         sorted_by_mode ? trial_order_by_mode[static_cast<std::size_t>(mode)] : trial_order) {
        if (!sorted_by_mode && !TakesPart(*module, mode)) continue;
        if (count == taking_part.size()) break;
        if (module->required_bits != 0 && (module->required_bits & present) == 0) continue;
        taking_part[count++] = module;
    }
    if (count == 0) {
        response.append(data);
        return;
    }
    Scratch& scratch = ScratchAt(analyse_depth - 1);
    std::array<QLOAnalyseItem, 23>& candidates = scratch.candidates;
    for (std::size_t i = 0; i < count; ++i) candidates[i].Reset(taking_part[i]);
    scratch.lines.Reset(data);
    LineStarts* const lines = data.size() < LineStarts::kLongest ? &scratch.lines : nullptr;
    struct ReleaseLines {
        LineStarts& lines;
        ~ReleaseLines() { lines.Release(); }
    } const release{scratch.lines};

    const std::size_t budget = kSearchBudgetFactor * data.size() + kSearchBudgetSlack;
    std::size_t position = 0;  // start of the remaining text within `data`
    while (true) {
        const std::string_view remaining = data.substr(position);
        long best = static_cast<long>(data.size());
        QLOAnalyseItem* selected = nullptr;
        for (std::size_t i = 0; i < count; ++i) {
            QLOAnalyseItem& item = candidates[i];
            if (!item.exists) continue;
            if (item.from < 0) {
                Search(item, remaining, position, budget, lines);
                if (!item.exists) continue;
            }
            if (item.from < best) {
                best = item.from;
                selected = &item;
            }
        }
        if (selected == nullptr) {
            response.append(remaining);
            return;
        }
        // A pending start is always the start of the remaining text; if the full match
        // fails after all, the pass is made again without it.
        if (selected->pending && !Complete(*selected, remaining, position)) continue;
        if (selected->unextracted) Extract(*selected, data);
        if (AnalyseObserver* observer = AnalyseObserver::Current())
            observer->Selected(*selected->module, selected->matches, mode);

        response.append(data.substr(position, static_cast<std::size_t>(selected->from) - position));
        const std::size_t before = response.size();
        try {
            if (const BoundAppendMethod append = selected->module->append; append != nullptr) {
                (this->*append)(response, selected->matches, language, path);
            } else {
                response.append(selected->module->method(selected->matches, language, path));
            }
        } catch (const std::exception&) {
            // A module that fails leaves its text as it was written, whatever it had
            // appended.
            response.resize(before);
            response.append(data.substr(static_cast<std::size_t>(selected->from),
                                        static_cast<std::size_t>(selected->to - selected->from)));
        }

        // Matches that start at or after the consumed text stay valid; the others (pending
        // ones included, as they start where this pass began) are searched again in what
        // remains.
        const long consumed = selected->to;
        for (std::size_t i = 0; i < count; ++i) {
            QLOAnalyseItem& item = candidates[i];
            if (item.exists && item.from >= 0 && item.from < consumed) {
                item.from = item.to = -1;
                item.pending = false;
                item.unextracted = false;
            }
        }
        position = static_cast<std::size_t>(consumed);
    }
}

namespace {
// The ids of the rendering in progress, or, outside any rendering, of the calling thread.
RenderingContext& IdsOfThisThread() {
    if (RenderingContext* context = RenderingContext::Current()) return *context;
    thread_local RenderingContext loose;
    return loose;
}
}  // namespace

std::string Quirlo::Id(std::string_view text) {
    // Runs of anything but ASCII letters and digits become one hyphen (RE_CHARACTERS_NO_ID),
    // done by hand: a byte test is all the expression does.
    std::string id;
    id.reserve(text.size());
    bool in_run = false;
    for (const char c : text) {
        const bool keep =
            (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        if (keep) {
            id.push_back(c);
            in_run = false;
        } else if (!in_run) {
            id.push_back('-');
            in_run = true;
        }
    }
    if (!id.empty() && id.front() == '-') {
        id.erase(0, 1);
    } else if (!id.empty() && id.back() == '-') {
        id.pop_back();
    }

    return IdsOfThisThread().Unique(std::move(id));
}

void Quirlo::ResetIds() { IdsOfThisThread().ResetIds(); }

std::string Quirlo::ModuleDefault(const PatternMatch&, int, const std::string&) { return {}; }

std::string Quirlo::Collected(BoundAppendMethod append, const PatternMatch& matches, int language,
                              const std::string& path) {
    std::string html;
    (this->*append)(html, matches, language, path);
    return html;
}

}  // namespace Modules::Quirlo
