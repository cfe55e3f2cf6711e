#include "Modules/Quirlo/PatternsModel.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <array>
#include <string>

#include "Modules/Quirlo/QLOConstants.h"

namespace Modules::Quirlo {

RE2::Options PatternOptions() {
    RE2::Options options;
    // A byte is a character: documents are byte strings, invalid UTF-8 included, and every
    // pattern is ASCII, so nothing is lost on valid UTF-8.
    options.set_encoding(RE2::Options::EncodingLatin1);
    options.set_log_errors(false);
    // The large module patterns run over whole documents; with the default budget the
    // DFA cache can overflow on a long text and RE2 drops to its much slower NFA.
    options.set_max_mem(int64_t{32} << 20);
    return options;
}

const RE2& LazyPattern::Compile() const {
    const std::lock_guard<std::mutex> guard(lock_);
    if (const RE2* compiled = compiled_.load(std::memory_order_acquire)) return *compiled;
    const RE2* compiled = new RE2(pattern_, PatternOptions());
    compiled_.store(compiled, std::memory_order_release);
    return *compiled;
}

namespace {
std::string WithBlockHTML(std::string_view prefix) {
    std::string pattern(prefix);
    pattern += RE_BLOCK_HTML_PATTERN;
    return pattern;
}
}  // namespace

PatternsModel::PatternsModel()
    : RE_BLOCK_HTML(WithBlockHTML("(?mi)")),
      RE_BLOCK_MARK(
          WithBlockHTML(R"re((?mi)^[ \t]*((" ?){3}|(\' ?){3}|(` ?){3})[ \t]*(qlo|quirlo)|)re")),
      RE_NEW_LINES(R"re([\r\n]+)re"),
      RE_NEW_LINE(R"re(\n|\r\n|\r)re"),
      RE_STARTED_WHITE_SPACES(R"re(^[ \t]*)re"),
      RE_LINES(R"re((?m)^[^\r\n]+)re"),
      RE_LIST_LINE(R"re((?mi)^([ \t]*)(([\-\*#\+]+)|([0-9]+|[a-z]+)\.)?(.*)$)re"),
      RE_TABLE_LINE(
          R"re((?m)^\|([^\r\n"\']+|"([^"\\\\]+|\\\\(.|[\r\n])|[\r\n]+)*"|\'([^\'\\\\]+|\\\\(.|[\r\n])|[\r\n]+)*\')*[\r\n]*)re"),
      RE_TABLE_ITEM(
          R"re((\|+)(([^\|\'\"]+|"([^"\\\\]+|\\\\(.|[\r\n])|[\r\n]+)*"|\'([^\'\\\\]+|\\\\(.|[\r\n])|[\r\n]+)*\')*))re"),
      RE_OPTIONS(
          R"re((?im)^`{3}[ \t]*(?:qlo|quirlo)-options[ \t]*(?:\n|\r\n|\r)((?:[^\r\n`]+|[\r\n]+|`{1,2}[^`])*)`{3})re"),
      RE_OPTION(R"re((?m)^([^=\r\n]+)=([^\r\n]*)$)re"),
      RE_EXTENSION(R"re((?:([^\.\/\\\\]+)\.)?([^\.\/\\\\]+)$)re"),
      RE_CHARACTERS_NO_ID(R"re((?i)[^a-z0-9]+)re"),
      RE_PHONE_NUMBER(R"re(^\+?[0-9 ]{5,22}$)re"),
      RE_EMAIL_ADDRESS(R"re(^[a-z\.0-9_\-]+@[a-z\.0-9_\-]+\.[a-z0-9]+$)re"),
      RE_CLASS_ATTRIBUTE(R"re((?i)([^a-z0-9_\-]|^)(class=")([^"]+)("))re"),
      RE_WHITE_SPACES(R"re([ \t]+)re"),
      RE_LINE_MARKS(R"re((?i)[\*#~\-_]+|\[[ \-x]\]|\([ \-x]\))re"),
      RE_INTEGER(R"re(^[0-9]+$)re"),
      RE_CODE_DOC(
          R"re(^(\[([^\]]+)\][ \t]+)?([\!\?=\&\*]{0,3})(([^\(\[\]\?\!]+)([\:\.]))([^\(\.\:\[\]\=]+)(\(((.+|[\r\n]+)*)\)|[ \t]*=[ \t]*((.+|[\r\n]+)*))?)re"),
      RE_CODE_DOC_ARGUMENTS(R"re(([\!\?\&\*]{0,2})([^=]+)[ \t]+([^=]+)(=(.+))?)re"),
      RE_CODE_DOC_SUBARGUMENTS(R"re(<([^<>]+)>|("[^"]*"|\'[^\']*\'))re"),
      RE_START_WITH_WHITE_SPACES(R"re((?m)^[ \t])re"),
      RE_DOMAIN(R"re(^[^\:]+\:\/{2}[^\/]+)re"),
      RE_PROTOCOL(R"re((?i)^([a-z0-9_\-]+)\:)re"),
      RE_TRACE_STACK(R"re([\n\r](([^\.\(\s]+|\..)+)\([^\n\r]+[\r\n]+\s+([^\:\s]+)\:([0-9]+))re") {}

std::string_view PatternMatch::GetByGroup(std::initializer_list<std::size_t> is,
                                          std::string_view _default) const {
    for (std::size_t i : is) {
        if (i < Groups.size() && !Groups[i].empty()) return Groups[i];
    }
    return _default;
}

PatternMatch PatternsModel::GetMatches(std::string_view text, const re2::StringPiece* groups,
                                       int count) const {
    PatternMatch match;
    if (groups == nullptr || count <= 0 || groups[0].data() == nullptr) return match;
    match.String = text;
    match.Groups.reserve(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
        // A group that took no part has no data; it reads as the empty text.
        match.Groups.emplace_back(groups[i].data()
                                      ? std::string_view(groups[i].data(), groups[i].size())
                                      : std::string_view{});
    }
    // The engine reports where the match really is. Deriving the start from the first
    // occurrence of the matched text instead would misplace anchored matches (a block mark
    // quoted mid-line before a real one would open the block mid-line).
    const long start = static_cast<long>(groups[0].data() - text.data());
    match.Span = {start, start + static_cast<long>(groups[0].size())};
    match.Ok = true;
    return match;
}

PatternMatch PatternsModel::Match(std::string_view text, const RE2& pattern) const {
    return Search(text, pattern, 0, RE2::UNANCHORED, 0);
}

PatternMatch PatternsModel::Match(std::string_view text, const RE2& pattern, std::size_t start,
                                  int groups) const {
    if (start > text.size()) return {};
    return Search(text, pattern, start, RE2::ANCHOR_START, groups);
}

PatternMatch PatternsModel::Search(std::string_view text, const RE2& pattern, std::size_t start,
                                   RE2::Anchor anchor, int groups_read) const {
    // Most patterns have few groups: keep the submatch slots on the stack.
    constexpr int kInlineGroups = 32;
    const int all = pattern.NumberOfCapturingGroups() + 1;
    const int count = groups_read > 0 && groups_read < all ? groups_read : all;
    if (count <= 0) return {};
    std::array<re2::StringPiece, kInlineGroups> inline_groups;
    std::vector<re2::StringPiece> heap_groups;
    re2::StringPiece* groups = inline_groups.data();
    if (count > kInlineGroups) {
        heap_groups.resize(static_cast<std::size_t>(count));
        groups = heap_groups.data();
    }
    const re2::StringPiece subject(text.data(), text.size());
    if (!pattern.Match(subject, start, subject.size(), anchor, groups, count)) return {};
    return GetMatches(text, groups, count);
}

namespace {
template <class Emit>
std::string ReplaceWith(const PatternsModel& patterns, std::string_view text, const RE2& pattern,
                        Emit emit) {
    std::string result;
    result.reserve(text.size());
    std::string_view rest = text;
    while (true) {
        const PatternMatch match = patterns.Match(rest, pattern);
        if (!match.Ok) break;
        const auto start = static_cast<std::size_t>(match.Span[0]);
        const auto end = static_cast<std::size_t>(match.Span[1]);
        result.append(rest.substr(0, start));
        emit(result, match);
        if (end == start) {
            // An empty match would be found again at the same place forever.
            if (start >= rest.size()) {
                rest = {};
                break;
            }
            result.push_back(rest[start]);
            rest.remove_prefix(start + 1);
        } else {
            rest.remove_prefix(end);
        }
    }
    result.append(rest);
    return result;
}
}  // namespace

std::string PatternsModel::Replace(std::string_view text, const RE2& pattern,
                                   std::string_view replacement) const {
    return ReplaceWith(*this, text, pattern, [replacement](std::string& out, const PatternMatch&) {
        out.append(replacement);
    });
}

std::string PatternsModel::Replace(std::string_view text, const RE2& pattern,
                                   const Replacement& replacement) const {
    return ReplaceWith(*this, text, pattern,
                       [&replacement](std::string& out, const PatternMatch& match) {
                           if (replacement) out.append(replacement(match));
                       });
}

namespace {
const PatternsModel& Instance() {
    static const PatternsModel patterns;
    return patterns;
}

}  // namespace

const PatternsModel& Patterns = Instance();

// The leftmost match starts at the first line start among the blanks ("\s": space, tab, LF,
// FF, CR) before the first occurrence of the fence that has one among them.
bool FindClosingFence(std::string_view text, std::string_view fence, std::size_t& start,
                      std::size_t& end) {
    const auto is_blank = [](char c) {
        return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r';
    };
    for (std::size_t at = text.find(fence); at != std::string_view::npos;
         at = text.find(fence, at + 1)) {
        std::size_t blanks = at;
        while (blanks > 0 && is_blank(text[blanks - 1])) --blanks;
        std::size_t line = blanks;
        if (line != 0 && text[line - 1] != '\n') {
            line = text.find('\n', blanks);
            // Past the fence: no line start among the blanks before it.
            if (line >= at) continue;
            ++line;
        }
        start = line;
        end = at + fence.size();
        return true;
    }
    return false;
}

std::size_t FindAnyOf(std::string_view text, std::size_t from, char a, char b, char c, char d) {
    const std::size_t size = text.size();
    std::size_t at = from;
#if defined(__SSE2__)
    const __m128i va = _mm_set1_epi8(a), vb = _mm_set1_epi8(b), vc = _mm_set1_epi8(c),
                  vd = _mm_set1_epi8(d);
    for (; at + 16 <= size; at += 16) {
        const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text.data() + at));
        const __m128i hits =
            _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(bytes, va), _mm_cmpeq_epi8(bytes, vb)),
                         _mm_or_si128(_mm_cmpeq_epi8(bytes, vc), _mm_cmpeq_epi8(bytes, vd)));
        if (const int mask = _mm_movemask_epi8(hits); mask != 0)
            return at + static_cast<std::size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
    }
#endif
    for (; at < size; ++at) {
        const char byte = text[at];
        if (byte == a || byte == b || byte == c || byte == d) return at;
    }
    return std::string_view::npos;
}

std::size_t QLODefaultTabulation(std::string_view data) {
    // The smallest run of leading spaces and tabs over the pieces between line breaks,
    // starting from the length of the whole text. Same result as splitting with
    // RE_NEW_LINES and measuring with RE_STARTED_WHITE_SPACES, in one pass.
    std::size_t indentation = data.size();
    bool any_piece = false;
    const std::size_t size = data.size();
    for (std::size_t i = 0; i < size;) {
        if (data[i] == '\r' || data[i] == '\n') {
            ++i;
            continue;
        }
        any_piece = true;
        std::size_t count = 0;
        while (i + count < size && (data[i + count] == ' ' || data[i + count] == '\t')) ++count;
        if (count < indentation) indentation = count;
        if (indentation == 0) return 0;
        while (i < size && data[i] != '\r' && data[i] != '\n') ++i;
    }
    return any_piece ? indentation : 0;
}

std::string QLORemoveDefaultTabulations(std::string_view data) {
    const std::size_t indentation = QLODefaultTabulation(data);
    if (indentation == 0) return std::string(data);
    const std::size_t size = data.size();

    // Lines that start the text or follow an LF lose `indentation` bytes (all of them
    // spaces or tabs, as every piece has at least that many); a line after a lone CR is
    // not a line start for "(?m)^" and stays as it is.
    std::string result;
    result.reserve(data.size());
    for (std::size_t i = 0; i < size;) {
        const bool line_start = i == 0 || data[i - 1] == '\n';
        if (data[i] == '\r' || data[i] == '\n') {
            result.push_back(data[i]);
            ++i;
            continue;
        }
        std::size_t end = i;
        while (end < size && data[end] != '\r' && data[end] != '\n') ++end;
        const std::size_t skip = line_start ? std::min(indentation, end - i) : 0;
        result.append(data.substr(i + skip, end - i - skip));
        i = end;
    }
    return result;
}

}  // namespace Modules::Quirlo
