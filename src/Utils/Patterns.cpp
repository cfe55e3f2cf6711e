/*
 * Compiles the shared regular expressions and runs matches and replacements with them. Match
 * copies the first hit into a record of its own; the Replace overloads share one loop and differ
 * in the callback they hand it. That loop searches the rest of the text, appends what stands
 * before the hit and then the replacement, and moves past the hit until nothing more matches. The
 * table is built during static initialisation and only read afterwards.
 */
#include "Utils/Patterns.h"

namespace Utils {

namespace {
// RE2 logs a pattern that fails to compile; the constructor tests ok() itself, so the log is
// turned off.
RE2::Options Quiet() {
    RE2::Options options;
    options.set_log_errors(false);
    return options;
}
}  // namespace

// Captures are read by index (StringVariables takes group 1), so adding or moving a capturing
// group changes what callers get. In RE_VIEWS_STRING_VARIABLES the index also tells the form:
// "{a}" fills group 1, "{{a}}" fills group 2.
PatternsModel::PatternsModel()
    : RE_PARENT_PATH(R"(^(.+)[\/\\][^\/\\]+$)", Quiet()),
      RE_SLASH(R"([\/\\]+)", Quiet()),
      RE_KEY(R"((?i)^[a-z0-9_]+$)", Quiet()),
      RE_PASCAL_KEY(R"((?i)^[a-z0-9_\-]+$)", Quiet()),
      RE_STRING_VARIABLES(R"((?i)\{([a-z0-9_]+)\})", Quiet()),
      RE_ROUTE(
          R"((?i)^(?:([^\:]+)\:)?([^ ]+) +(?:([^ \:]+)\:([^ ]+)|([a-z0-9_]+)|([^ ]+))(?: +(?:\*|([^\s]+))(?: ([^\s]+)))?$)",
          Quiet()),
      RE_ROUTES_FORMAT(R"((?i)\{([a-z0-9_]+)\}|([\\\/\-\{\[\]\}\\(\)\*\^\|\!\?\+\.\:\$]))",
                       Quiet()),
      RE_TRACE_STACK(R"([\n\r](([^\.\(\s]+|\..)+)\([^\n\r]+[\r\n]+\s+([^\:\s]+)\:([0-9]+))",
                     Quiet()),
      RE_EXTENSION(R"(\.([^\.\/\\]+)$)", Quiet()),
      RE_VIEWS_STRING_VARIABLES(
          R"((?i)\{([a-z0-9_]+)\}|\{{2}((?:[a-z0-9_]+|\{[a-z0-9_]+\})+)\}{2})", Quiet()),
      RE_ATTRIBUTE_BAD_SET_CHARACTERS(R"((?i)[^a-z0-9]+)", Quiet()),
      RE_SPACES(R"( +)", Quiet()) {
    // Only the patterns named in this list are checked, so a new member has to be added here as
    // well.
    for (const RE2* pattern :
         {&RE_PARENT_PATH, &RE_SLASH, &RE_KEY, &RE_PASCAL_KEY, &RE_STRING_VARIABLES, &RE_ROUTE,
          &RE_ROUTES_FORMAT, &RE_TRACE_STACK, &RE_EXTENSION, &RE_VIEWS_STRING_VARIABLES,
          &RE_ATTRIBUTE_BAD_SET_CHARACTERS, &RE_SPACES}) {
        // A fixed pattern that does not compile is a programming error: stop at once.
        if (!pattern->ok()) std::abort();
    }
}

namespace {

// Submatches of the leftmost match of `pattern` in `text`, or an empty vector.
std::vector<re2::StringPiece> Submatches(std::string_view text, const RE2& pattern) {
    // Slot 0 takes the whole match and the others the captures, so a hit never gives an empty
    // vector. The pieces point into `text`, which must outlive them.
    std::vector<re2::StringPiece> groups(static_cast<size_t>(pattern.NumberOfCapturingGroups()) +
                                         1);
    re2::StringPiece input(text.data(), text.size());
    if (!pattern.Match(input, 0, input.size(), RE2::UNANCHORED, groups.data(),
                       static_cast<int>(groups.size()))) {
        groups.clear();
    }
    return groups;
}

PatternMatch MatchFrom(std::string_view text, const std::vector<re2::StringPiece>& groups) {
    PatternMatch match;
    if (groups.empty()) return match;
    match.String.assign(text);
    match.Groups.reserve(groups.size());
    // A group that took no part in the match becomes an empty text, just like one that matched
    // nothing.
    for (const re2::StringPiece& group : groups)
        match.Groups.emplace_back(group.data(), group.size());
    // The start is where the matched text first occurs, as the match record defines it.
    size_t start = text.find(std::string_view(groups[0].data(), groups[0].size()));
    match.Span = {static_cast<long>(start), static_cast<long>(groups[0].size())};
    match.Ok = true;
    return match;
}

// For "a//b" with RE_SLASH and "/", the first pass appends "a" and "/", drops three bytes and
// leaves "b"; the second finds no match and appends "b", giving "a/b".
template <class Append>
std::string ReplaceEach(std::string_view _string, const RE2& pattern, Append append) {
    std::string result;
    std::string_view rest = _string;
    while (true) {
        std::vector<re2::StringPiece> groups = Submatches(rest, pattern);
        if (groups.empty()) break;
        std::string_view whole(groups[0].data(), groups[0].size());
        size_t start = rest.find(whole);
        result.append(rest.substr(0, start));
        append(rest, groups, result);
        size_t consumed = start + whole.size();
        if (whole.empty()) {
            // Never loop on an empty match: carry one byte over and go on.
            if (consumed >= rest.size()) {
                rest = {};
                break;
            }
            result.push_back(rest[consumed]);
            consumed += 1;
        }
        rest.remove_prefix(consumed);
    }
    result.append(rest);
    return result;
}

}  // namespace

PatternMatch PatternsModel::Match(std::string_view _string, const RE2& pattern) const {
    return MatchFrom(_string, Submatches(_string, pattern));
}

std::string PatternsModel::Replace(std::string_view _string, const RE2& pattern,
                                   std::string_view to) const {
    return ReplaceEach(_string, pattern,
                       [&](std::string_view, const auto&, std::string& out) { out.append(to); });
}

std::string PatternsModel::Replace(std::string_view _string, const RE2& pattern,
                                   const Replacer& to) const {
    // Calling an empty std::function throws, so one is taken as a request to remove the matches.
    if (!to) return Replace(_string, pattern, nullptr);
    return ReplaceEach(_string, pattern,
                       [&](std::string_view rest, const auto& groups, std::string& out) {
                           // The record describes the text still left, not the whole input: for
                           // "{a}{b}" the second call sees String "{b}" and Span {0, 3}.
                           out.append(to(MatchFrom(rest, groups)));
                       });
}

std::string PatternsModel::Replace(std::string_view _string, const RE2& pattern,
                                   std::nullptr_t) const {
    return ReplaceEach(_string, pattern, [](std::string_view, const auto&, std::string&) {});
}

namespace {
const PatternsModel& Build() {
    static const PatternsModel patterns;
    return patterns;
}
}  // namespace

const PatternsModel& Patterns = Build();

}  // namespace Utils
