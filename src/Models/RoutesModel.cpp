/*
 * Turns a route line into a record and tests request targets against it. Parsing splits the line
 * with the shared route expression, rewrites its URL part into an anchored expression while
 * collecting placeholder names, then fills in target, permissions and headers. Matching is a plain
 * comparison when parsing kept a literal URL, and otherwise runs the compiled expression, whose
 * groups get their names by position. Variables must therefore stay in group order, with "path"
 * last.
 */
#include "Models/RoutesModel.h"

#include <algorithm>

#include "Utils/Text.h"
#include "Utils/Utils.h"

namespace Models {

namespace {

// Route expressions are matched byte by byte: a request target is raw, undecoded bytes and
// need not be valid UTF-8, and a path capture must still take every one of them.
RE2::Options RouteExpressionOptions() {
    RE2::Options options;
    options.set_encoding(RE2::Options::EncodingLatin1);
    options.set_log_errors(false);
    return options;
}

// Empty items are kept: "a,,b" gives "a", "" and "b", and an empty text gives one empty item,
// which is why callers test for an empty field first.
Utils::TextList SplitAtCommas(std::string_view text) {
    Utils::TextList items;
    size_t start = 0;
    while (true) {
        size_t comma = text.find(',', start);
        items.emplace_back(
            text.substr(start, comma == std::string_view::npos ? comma : comma - start));
        if (comma == std::string_view::npos) break;
        start = comma + 1;
    }
    return items;
}

// Groups of RE_ROUTE.
enum RouteGroup : size_t {
    G_METHOD = 1,
    G_URL = 2,
    G_VIEW = 5,
    G_PATH = 6,
    G_PERMISSIONS = 7,
    G_OPTIONS = 8,
};

}  // namespace

RoutesModel NewRoutesModel(std::string_view pattern, const Utils::DictionaryPtr& options) {
    const Utils::PatternsModel& patterns = Utils::Patterns;
    Utils::PatternMatch match = patterns.Match(pattern, patterns.RE_ROUTE);
    // G_OPTIONS is the highest group used, so this one size check covers every index below.
    if (!match.Ok || match.Groups.size() <= G_OPTIONS) return RoutesModel{};

    RoutesModel route;
    const Utils::TextList& groups = match.Groups;
    std::string expression = patterns.Replace(
        groups[G_URL], patterns.RE_ROUTES_FORMAT,
        Utils::Replacer([&route](const Utils::PatternMatch& found) -> std::string {
            // A placeholder adds its name and one capture group together, which keeps names and
            // groups in step; the group takes one or more bytes up to the next slash. Any other
            // find is escaped with a backslash to stand for itself.
            if (found.Groups.size() > 1 && !found.Groups[1].empty()) {
                route.Variables.push_back(found.Groups[1]);
                return "([^\\/]+)";
            }
            return "\\" + (found.Groups.size() > 2 ? found.Groups[2] : std::string());
        }));
    const bool ascii = std::all_of(groups[G_URL].begin(), groups[G_URL].end(),
                                   [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    // This has to run before "path" is added to Variables below, as an empty list means here that
    // the URL has no placeholder.
    if (route.Variables.empty() && ascii && !groups[G_URL].empty()) route.Literal = groups[G_URL];
    expression.insert(0, "(?i)^");
    if (!groups[G_PATH].empty()) {
        route.Variables.emplace_back("path");
        expression += "(.*)$";
    } else {
        expression += "$";
    }

    route.Method = Utils::AsciiLower(groups[G_METHOD]);
    route.URL = std::make_shared<const RE2>(expression, RouteExpressionOptions());
    route.URLPattern = std::move(expression);
    route.View = groups[G_VIEW];
    route.Path = groups[G_PATH];
    if (!groups[G_PERMISSIONS].empty()) route.Permissions = SplitAtCommas(groups[G_PERMISSIONS]);
    route.Text = std::string(pattern);
    if (!groups[G_OPTIONS].empty()) {
        route.OptionSets = SplitAtCommas(groups[G_OPTIONS]);
        // Created before any name is looked up, so it is non-null even when the table is null or
        // knows none of the names.
        route.Options = std::make_shared<Utils::Dictionary>();
        for (const std::string& name : SplitAtCommas(groups[G_OPTIONS])) {
            if (!options) break;
            auto set = options->find(name);
            if (set == options->end()) continue;
            const Utils::DictionaryPtr* headers = set->second.As<Utils::DictionaryPtr>();
            if (!headers || !*headers) continue;
            // The set named first wins a header that several sets define.
            for (const auto& [header, value] : **headers) route.Options->emplace(header, value);
        }
    }
    // A path target takes precedence over a view.
    route.Type = !route.Path.empty() ? ROUTE_PATH : !route.View.empty() ? ROUTE_VIEW : ROUTE_OTHER;
    route.Ok = true;
    return route;
}

Utils::Dictionary RoutesModel::GetVariables(const Utils::PatternMatch& matches) const {
    Utils::Dictionary variables;
    for (size_t i = 0; i < Variables.size(); ++i) {
        // Group 0 is the whole match, so variable i reads group i + 1: with "slug" and "path",
        // slug takes group 1 and path group 2. A missing group gives an empty text.
        std::string captured =
            i + 1 < matches.Groups.size() ? matches.Groups[i + 1] : std::string();
        variables.insert_or_assign(Variables[i], Utils::Value(std::move(captured)));
    }
    return variables;
}

// A failed match leaves `captured` untouched. On success the expression branch replaces its
// content while the literal branch only adds "path" or nothing, so pass an empty dictionary to get
// the same result from both.
bool RoutesModel::Matches(std::string_view url, Utils::Dictionary& captured) const {
    if (!URL) return false;
    if (Literal.empty()) {
        const Utils::PatternMatch match = Utils::Patterns.Match(url, *URL);
        if (!match.Ok) return false;
        captured = GetVariables(match);
        return true;
    }
    // "(?i)^literal$" or "(?i)^literal(.*)$": "." takes any byte but a line feed.
    const bool path = !Variables.empty();
    if (!Utils::EqualsIgnoringCase(path ? url.substr(0, Literal.size()) : url, Literal))
        return false;
    if (!path) return true;
    // The comparison above has shown that url is at least as long as Literal, so this substr
    // cannot throw. With Literal "/files/" and url "/Files/a.css", rest is "a.css".
    const std::string_view rest = url.substr(Literal.size());
    if (rest.find('\n') != std::string_view::npos) return false;
    captured.insert_or_assign(Variables.back(), Utils::Value(std::string(rest)));
    return true;
}

// Placeholder names are not part of the expression text, so "/blog/{slug}" and "/blog/{name}" with
// equal methods are the same route.
bool RoutesModel::IsSame(const RoutesModel& route) const {
    return Method == route.Method && URLPattern == route.URLPattern;
}

}  // namespace Models
