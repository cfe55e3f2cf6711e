/*
 * Reads redirect rules from a setting once, then answers each request target with a status and a
 * Location. Parse splits every text into words, compiles FROM into an expression with one group
 * per placeholder, checks TO against the names found there, and keeps only rules that pass. Find
 * runs the request path through the kept rules and builds the address from TO, encoding each
 * captured value on the way. The rule list is filled in Parse and only read afterwards. The two
 * free functions at namespace level hold the escaping and same-host steps that Find applies.
 */
#include "Managers/Redirects.h"

#include <cctype>
#include <map>

#include "Utils/Patterns.h"
#include "Utils/Text.h"

namespace Managers {

namespace {

// The expression of a FROM, built as a route's URL is, and matched byte by byte as those are.
RE2::Options FromOptions() {
    RE2::Options options;
    options.set_encoding(RE2::Options::EncodingLatin1);
    // RE2 would log a bad expression by itself; Parse reports it through its list of problems
    // instead.
    options.set_log_errors(false);
    return options;
}

// Splits at runs of spaces and tabs, so no word is empty and blank text gives no words. A line
// break does not separate words: it stays inside one, and TargetProblem refuses it when that word
// is TO.
Utils::TextList Words(std::string_view text) {
    Utils::TextList words;
    size_t at = 0;
    while (at < text.size()) {
        const size_t start = text.find_first_not_of(" \t", at);
        if (start == std::string_view::npos) break;
        size_t end = text.find_first_of(" \t", start);
        if (end == std::string_view::npos) end = text.size();
        words.emplace_back(text.substr(start, end - start));
        at = end;
    }
    return words;
}

// The cast matters: isalnum is undefined for negative values, which bytes past ASCII have where
// char is signed.
bool NameCharacter(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_'; }

// Each {name} of `text`: the offset of its "{", and its name.
template <class Visit>
void ForEachPlaceholder(std::string_view text, Visit visit) {
    // The search resumes one character after each brace, not after the name, so "{{a}" still
    // yields "a" at offset 1. "{}" and "{a-b}" are not visited and stay ordinary text.
    for (size_t open = text.find('{'); open != std::string_view::npos;
         open = text.find('{', open + 1)) {
        size_t end = open + 1;
        while (end < text.size() && NameCharacter(text[end])) ++end;
        if (end > open + 1 && end < text.size() && text[end] == '}')
            visit(open, text.substr(open + 1, end - open - 1));
    }
}

// Only `text` is lowered, so `prefix` must be given in lower case.
bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
    if (text.size() < prefix.size()) return false;
    for (size_t i = 0; i < prefix.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(text[i])) != prefix[i]) return false;
    }
    return true;
}

// Why TO cannot be a redirect's target, or empty when it can.
std::string TargetProblem(std::string_view to, const Utils::TextList& names) {
    // TO ends up in a header, where a CR or LF would end the line.
    for (char c : to) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
            return "TO holds a control character";
    }
    // Keeps the first unknown name only. Empty can mean "none" because a visited name has at least
    // one character.
    std::string unknown;
    ForEachPlaceholder(to, [&](size_t, std::string_view name) {
        bool known = false;
        for (const std::string& given : names) known = known || given == name;
        if (!known && unknown.empty()) unknown = name;
    });
    if (!unknown.empty()) return "TO uses {" + unknown + "}, which FROM does not have";

    size_t first_placeholder = std::string_view::npos;
    ForEachPlaceholder(to, [&](size_t open, std::string_view) {
        if (first_placeholder == std::string_view::npos) first_placeholder = open;
    });
    if (to.starts_with('/')) {
        if (to.size() > 1 && (to[1] == '/' || to[1] == '\\'))
            return "TO begins with \"" + std::string(to.substr(0, 2)) +
                   "\", which names another host";
        return {};
    }
    size_t authority = 0;
    if (StartsWithNoCase(to, "http://")) {
        authority = 7;
    } else if (StartsWithNoCase(to, "https://")) {
        authority = 8;
    } else {
        return "TO must be a path beginning with \"/\" or an http:// or https:// address";
    }
    const size_t path = to.find_first_of("/?#", authority);
    const std::string_view host = to.substr(
        authority, path == std::string_view::npos ? std::string_view::npos : path - authority);
    if (host.empty() || host.find_first_of("\\{}") != std::string_view::npos)
        return "the host of TO must be written out, without placeholders";
    // A placeholder right after the host ("https://site{a}") could carry "@other" or ".other"
    // and so choose the host: placeholders belong in the path.
    if (first_placeholder != std::string_view::npos &&
        (path == std::string_view::npos || to[path] != '/' || first_placeholder < path))
        return "placeholders of TO must come after the \"/\" that ends its host";
    return {};
}

}  // namespace

std::string EncodePathSegment(std::string_view value) {
    // "%" is kept because values come from the raw request target: "%20" must stay as it is, not
    // turn into "%2520".
    static constexpr std::string_view kKept = "-._~!$&'()*+,;=:@%";
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string encoded;
    encoded.reserve(value.size());
    for (char c : value) {
        const auto byte = static_cast<unsigned char>(c);
        if (std::isalnum(byte) != 0 || kKept.find(c) != std::string_view::npos) {
            encoded += c;
            continue;
        }
        // Two hex digits, high half first: a backslash, 0x5C, becomes "%5C".
        encoded += '%';
        encoded += kHex[byte >> 4];
        encoded += kHex[byte & 0x0f];
    }
    return encoded;
}

std::string LocalLocation(std::string_view path) {
    // An empty path, or one made of separators alone, finds nothing here and gives just "/".
    const size_t rest = path.find_first_not_of("/\\");
    std::string location(1, '/');
    if (rest != std::string_view::npos) location.append(path.substr(rest));
    return location;
}

Redirects Redirects::Parse(const Utils::Value& setting, Utils::TextList& problems) {
    Redirects redirects;
    Utils::TextList texts;
    if (setting.IsNull()) return redirects;
    if (const std::string* text = setting.As<std::string>()) {
        texts.push_back(*text);
    } else if (setting.As<Utils::ListPtr>() || setting.As<Utils::TextList>()) {
        // A list pointer that is null falls through to no texts at all, without a problem being
        // reported.
        if (const Utils::ListPtr* list = setting.As<Utils::ListPtr>(); list && *list) {
            for (const Utils::Value& element : **list) {
                if (const std::string* text = element.As<std::string>())
                    texts.push_back(*text);
                else
                    problems.emplace_back("redirects: an entry that is not a text is left out");
            }
        } else if (const Utils::TextList* list = setting.As<Utils::TextList>()) {
            texts = *list;
        }
    } else {
        problems.emplace_back("redirects must be a list of \"FROM TO [CODE]\" texts");
        return redirects;
    }

    const Utils::PatternsModel& patterns = Utils::Patterns;
    for (const std::string& text : texts) {
        auto refuse = [&](const std::string& why) {
            std::string problem = "redirect \"" + text;
            problem += "\": ";
            problem += why;
            problems.push_back(std::move(problem));
        };
        const Utils::TextList words = Words(text);
        if (words.size() < 2 || words.size() > 3) {
            refuse("not of the form \"FROM TO [CODE]\"");
            continue;
        }
        Rule rule;
        if (words.size() == 3) {
            const std::string& code = words[2];
            // Comparing the exact text first means stoi cannot throw here.
            if (code == "301" || code == "302" || code == "307" || code == "308") {
                rule.code = std::stoi(code);
            } else {
                refuse("CODE must be 301, 302, 307 or 308");
                continue;
            }
        }
        const std::string& from = words[0];
        if (!from.starts_with('/')) {
            refuse("FROM must begin with \"/\"");
            continue;
        }
        // A match with a name becomes a capture group and its name is appended to rule.names, so
        // names[i] belongs to group i + 1; Find relies on that pairing. Other matches are written
        // with a backslash in front, to be taken literally.
        std::string expression = patterns.Replace(
            from, patterns.RE_ROUTES_FORMAT,
            Utils::Replacer([&rule](const Utils::PatternMatch& found) -> std::string {
                if (found.Groups.size() > 1 && !found.Groups[1].empty()) {
                    rule.names.push_back(found.Groups[1]);
                    return "([^\\/]+)";
                }
                return "\\" + (found.Groups.size() > 2 ? found.Groups[2] : std::string());
            }));
        // The anchors make FROM cover the whole path. RE2 objects cannot be copied, so holding one
        // by shared pointer keeps Rule copyable.
        auto compiled = std::make_shared<const RE2>("(?i)^" + expression + "$", FromOptions());
        if (!compiled->ok()) {
            refuse("FROM is not a URL pattern");
            continue;
        }
        // Must follow the replacement above, which fills rule.names.
        if (std::string why = TargetProblem(words[1], rule.names); !why.empty()) {
            refuse(why);
            continue;
        }
        rule.from = std::move(compiled);
        rule.to = words[1];
        redirects.rules_.push_back(std::move(rule));
    }
    return redirects;
}

std::optional<Redirects::Answer> Redirects::Find(std::string_view target) const {
    if (rules_.empty()) return std::nullopt;
    // Without a "?" this is npos, and the substr below then takes the whole target as the path.
    const size_t question = target.find('?');
    const std::string_view path = target.substr(0, question);
    const std::string_view query =
        question == std::string_view::npos ? std::string_view() : target.substr(question);
    const Utils::PatternsModel& patterns = Utils::Patterns;
    for (const Rule& rule : rules_) {
        const Utils::PatternMatch match = patterns.Match(path, *rule.from);
        if (!match.Ok) continue;
        // Holds views into the rule and the match, both of which outlive it within this pass.
        std::map<std::string_view, std::string_view> captured;
        // When FROM repeats a name the later group wins: "/{a}/{a}" on "/x/y" gives a = "y".
        for (size_t i = 0; i < rule.names.size() && i + 1 < match.Groups.size(); ++i)
            captured.insert_or_assign(rule.names[i], match.Groups[i + 1]);
        Answer answer;
        answer.code = rule.code;
        std::string& location = answer.location;
        // Offset in rule.to up to which text has been written. For TO "/new/{id}/x" and id "7":
        // "/new/" is copied, "7" added, the offset becomes 5 + 2 + 2 = 9, and the tail "/x"
        // follows. The scan runs over rule.to, so inserted values are not searched for
        // placeholders.
        size_t copied = 0;
        ForEachPlaceholder(rule.to, [&](size_t open, std::string_view name) {
            auto value = captured.find(name);
            if (value == captured.end()) return;
            location.append(rule.to, copied, open - copied);
            location += EncodePathSegment(value->second);
            copied = open + name.size() + 2;
        });
        location.append(rule.to, copied);
        if (location.starts_with('/')) location = LocalLocation(location);
        // A "?" found here is TO's own, since one in a value was encoded as "%3F". "/new" asked
        // with "?p=2" gives "/new?p=2", while "/new?x=1" stays unchanged.
        if (location.find('?') == std::string::npos) location.append(query);
        return answer;
    }
    return std::nullopt;
}

}  // namespace Managers
