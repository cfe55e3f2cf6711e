/*
 * Turns one compact member definition into an HTML fieldset, and supplies the protection that lets
 * its parameter list be split at commas. ModuleCodeDoc reads the groups of the definition, then
 * ProtectArguments swaps bracketed and quoted parts for numbered marks and stores the originals in
 * a fragment list. The protected text can then be cut at its commas, and one MarkRestorer puts the
 * originals back into types and default values before they are escaped. The fragment list must be
 * complete before the restorer is built and stay unchanged while it is in use.
 */
#include "Reference/ModuleCodeDoc.h"

#include <charconv>
#include <cstddef>
#include <utility>

#include "Reference/ModuleCodeBlock.h"

namespace Reference::Quirlo {

namespace {

// Serves as both head and foot of the table. Its five columns must keep the order in which
// ModuleCodeDoc writes the cells of a row.
constexpr std::string_view kHeaderRow =
    "<tr><th data-i18n=\"name\" title=\"Name\">Name</th>"
    "<th data-i18n=\"required\" title=\"Required\">Required</th>"
    "<th data-i18n=\"nullable\" title=\"Nullable\">Nullable</th>"
    "<th data-i18n=\"typed\" title=\"Typed\">Typed</th>"
    "<th data-i18n=\"default_value\" title=\"Default value\">Default value</th></tr>";

// The item mark pattern has to match what is built here, with the decimal position as its first
// group, or Restore cannot find the fragment again.
std::string Mark(std::size_t position) {
    std::string mark = QLO.item_mark.from;
    mark += std::to_string(position);
    mark += QLO.item_mark.to;
    return mark;
}

bool Holds(std::string_view text, char c) { return text.find(c) != std::string_view::npos; }

// A labelled span whose label the page translates: class, translation key, English title.
void AppendLabel(std::string& out, std::string_view class_name, std::string_view key,
                 std::string_view title, std::string_view content) {
    out += "<span class=\"";
    out += class_name;
    out += "\" data-i18n=\"";
    out += key;
    out += "\" data-i18n-without=\"true\" title=\"";
    out += title;
    out += "\">";
    // Written as it is, because the arguments label passes finished markup; escaping here would
    // show its tags as text.
    out += content;
    out += "</span>";
}

// Restores marks with a record of the fragments already restored, shared by every text of
// one documentation block: a genuine mark occurs once in the protected text and its
// fragments, so only a forged mark can name a fragment a second time.
class MarkRestorer {
  public:
    // The record gets its size once, so a fragment added later would have no entry in it.
    explicit MarkRestorer(const std::vector<std::string>& fragments)
        : fragments_(fragments), restored_(fragments.size(), false) {}

    // If the text is "a", mark 1, "b", fragment 1 is "<", mark 0, ">" and fragment 0 is "x", the
    // output grows as "a", "<", "x", ">", "b".
    std::string Restore(std::string_view text) {
        std::string out;
        // Pending texts, innermost last; an explicit stack so that deeply nested fragments
        // cannot exhaust the call stack.
        std::vector<std::string_view> pending{text};
        while (!pending.empty()) {
            std::string_view& rest = pending.back();
            const PatternMatch mark = Patterns.Match(rest, QLO.item_mark.pattern);
            if (!mark.Ok) {
                out += rest;
                pending.pop_back();
                continue;
            }
            out += rest.substr(0, static_cast<std::size_t>(mark.Span[0]));
            const std::string_view digits = mark.Group(1);
            // The mark is cut off before the push below, because push_back may move the elements
            // of the vector and leave `rest` dangling. This also drops an invalid mark from the
            // output.
            rest.remove_prefix(static_cast<std::size_t>(mark.Span[1]));
            std::size_t position = 0;
            const auto [end, error] =
                std::from_chars(digits.data(), digits.data() + digits.size(), position);
            // The digits must be used up completely and fit the integer type. With two fragments,
            // position 2 is out of range and adds nothing.
            const bool valid = error == std::errc() && end == digits.data() + digits.size() &&
                               position < fragments_.size() && !restored_[position];
            if (valid) {
                // Set before the fragment is read, so a mark inside the fragment that names the
                // fragment itself is already refused.
                restored_[position] = true;
                pending.push_back(fragments_[position]);
            }
        }
        return out;
    }

  private:
    // Held by reference: the list must outlive the restorer, and the pending views point into its
    // strings.
    const std::vector<std::string>& fragments_;
    std::vector<bool> restored_;
};

}  // namespace

std::string MarkReplace(std::string_view _string, const PatternMatch& matches,
                        std::vector<std::string>& fragments) {
    if (!matches.Ok) return std::string(_string);
    // The span is applied to `_string`, so `matches` must come from matching this same text. With
    // span 1 to 4, "x<a>y" becomes "x", a mark, "y", and "<a>" is stored.
    const auto from = static_cast<std::size_t>(matches.Span[0]);
    const auto to = static_cast<std::size_t>(matches.Span[1]);
    std::string out(_string.substr(0, from));
    // The current size is the index the fragment gets when it is appended below; appending first
    // would make the mark name the wrong position.
    out += Mark(fragments.size());
    out += _string.substr(to);
    fragments.emplace_back(_string.substr(from, to - from));
    return out;
}

// Each call starts a fresh record, so a later call can restore the same fragment again.
// ModuleCodeDoc shares one restorer between its arguments instead.
std::string RestoreMarks(std::string_view _string, const std::vector<std::string>& fragments) {
    return MarkRestorer(fragments).Restore(_string);
}

// With an empty fragment list, Map<A, List<B>> m = "x,y" stores "<B>" as 0, "<A, List", mark 0,
// ">" as 1 and the quoted text as 2. The result is "Map", mark 1, " m = ", mark 2, with no comma
// left.
std::string ProtectArguments(std::string_view arguments, std::vector<std::string>& fragments) {
    // Replacing the leftmost match again and again rescans the whole text each time. One
    // left-to-right pass gives the same marks in the same order: an open "<" waits on a
    // stack until its ">" arrives (a "<" or an empty "<>" in between blocks the ones below
    // for good); a quote is replaced at once when its partner follows, unless it lies inside
    // an open "<" that a ">" will close first, which then takes the quote along.
    const std::string_view text = arguments;
    const std::size_t npos = std::string_view::npos;
    std::string out;
    out.reserve(text.size());
    // Offsets into `out`, not `text`, since marks differ in length from what they replace. Cutting
    // `out` back to the innermost offset leaves the lower ones valid.
    std::vector<std::size_t> open;
    // Next "<" or ">" and next quote of each kind after the current position, found lazily
    // so that the pass stays linear.
    std::size_t next_angle = 0;
    std::size_t next_double = 0;
    std::size_t next_single = 0;
    // A cached position beyond `after` is still the next hit, as it was the first one from an
    // earlier point. npos is kept for good, because a later start cannot find more.
    auto next_of = [&](std::size_t& cache, std::size_t after, std::string_view set) {
        if (cache != npos && cache <= after) cache = text.find_first_of(set, after + 1);
        return cache;
    };

    std::size_t i = 0;
    while (i < text.size()) {
        const char c = text[i];
        if (c == '<') {
            open.push_back(out.size());
            out += c;
            ++i;
            continue;
        }
        if (c == '>') {
            // Something must have been written since the "<"; for "<>" `out` ends right after it
            // and the test fails.
            if (!open.empty() && out.size() > open.back() + 1) {
                const std::size_t start = open.back();
                open.pop_back();
                std::string fragment = out.substr(start);
                fragment += '>';
                // Removes the copied text, which now lives in the fragment together with any marks
                // inside it.
                out.resize(start);
                out += Mark(fragments.size());
                fragments.push_back(std::move(fragment));
            } else {
                // "<>" never matches, and a ">" with no open "<" blocks every "<" before it.
                open.clear();
                out += c;
            }
            ++i;
            continue;
        }
        if (c == '"' || c == '\'') {
            bool taken_by_angle = false;
            // In <"a"> the next angle bracket is ">", so the quote is copied and goes into the
            // bracketed fragment. In <"a<b" it is "<", so the quoted text gets its own mark.
            if (!open.empty()) {
                const std::size_t angle = next_of(next_angle, i, "<>");
                taken_by_angle = angle != npos && text[angle] == '>';
            }
            if (!taken_by_angle) {
                const std::size_t partner =
                    c == '"' ? next_of(next_double, i, "\"") : next_of(next_single, i, "'");
                // A quote without a partner falls through and is copied like any other character.
                if (partner != npos) {
                    out += Mark(fragments.size());
                    fragments.emplace_back(text.substr(i, partner - i + 1));
                    // Jumps past the closing quote, so angle brackets and commas inside the quoted
                    // text are not looked at.
                    i = partner + 1;
                    continue;
                }
            }
        }
        out += c;
        ++i;
    }
    return out;
}

// "Map<A,B >" becomes "Map<A, B>" and then "Map&lt;A, B&gt;". Blanks go first, so a comma is
// followed by exactly one however the type was written.
std::string doc_type_format(std::string_view typed) {
    std::string compact;
    compact.reserve(typed.size() + 8);
    for (const char c : typed) {
        if (c == ' ') continue;
        compact += c;
        if (c == ',') compact += ' ';
    }
    return FilterHTMLSpecialCharacters(compact);
}

std::string_view IsReference(std::string_view scope) {
    // "&" is tested first, so marks holding both characters give "reference". The views point to
    // literals and stay valid.
    if (Holds(scope, '&')) return "reference";
    if (Holds(scope, '*')) return "pointer";
    return {};
}

std::string Quirlo::ModuleCodeDoc(const PatternMatch& matches, int language,
                                  const std::string& /*path*/) {
    if (!(language & QLO.HTML)) return {};

    // A definition that does not match reads as all groups empty: the defaults stand.
    const PatternMatch doc = Patterns.Match(Trim(matches.Group(1)), Patterns.RE_CODE_DOC);
    const std::string return_type = doc_type_format(doc.GetByGroup({2}, "void"));
    // The fallback "public" holds none of the mark characters, so a member without marks is not
    // constant, has no reference label and gets the access "global".
    const std::string_view marks = doc.GetByGroup({3}, "public");
    const std::string_view owner = doc.Group(5);
    const std::string_view separator = doc.GetByGroup({6}, "global");
    const std::string_view member = Trim(doc.Group(7));
    const std::string_view arguments = doc.Group(9);
    const std::string_view value = doc.Group(11);

    const bool constant = Holds(marks, '=');
    // "?" wins over "!" when both are present. In the marks of a parameter, the same two
    // characters mean nullish and required instead.
    const std::string_view access = Holds(marks, '?')   ? "protected"
                                    : Holds(marks, '!') ? "private"
                                                        : "global";
    const std::string_view reference = IsReference(marks);
    const std::string_view environment = separator == "."   ? "object"
                                         : separator == ":" ? "static"
                                                            : separator;
    // The parts are joined by a full stop whichever separator was written: owner A, ":" and member
    // b give "A.b" with the environment "static".
    std::string full_name;
    if (!owner.empty()) {
        full_name = owner;
        full_name += '.';
    }
    full_name += member;

    std::vector<std::string> fragments;
    const std::string protected_arguments = ProtectArguments(arguments, fragments);
    MarkRestorer restorer(fragments);
    std::string argument_text;
    std::string rows;
    std::size_t count = 0;
    std::string_view rest = protected_arguments;
    while (true) {
        const std::size_t comma = rest.find(',');
        // Without a further comma, substr takes the whole remainder, so the last argument is
        // handled before the loop ends. A piece that does not match adds no text, no row and no
        // count.
        const std::string_view piece = Trim(rest.substr(0, comma));
        const PatternMatch argument = Patterns.Match(piece, Patterns.RE_CODE_DOC_ARGUMENTS);
        if (argument.Ok) {
            const std::string_view argument_marks = argument.Group(1);
            // Restored before formatting, so blanks and brackets inside the fragment are compacted
            // and escaped too.
            const std::string type = doc_type_format(restorer.Restore(argument.Group(2)));
            const std::string_view name = Trim(argument.Group(3));
            // Trimmed while a quoted default is still a mark, so blanks inside the quotes survive;
            // escaped last, so restored brackets do not become tags.
            const std::string _default =
                FilterHTMLSpecialCharacters(restorer.Restore(Trim(argument.Group(5))));
            const bool required = Holds(argument_marks, '!');
            const bool nullish = Holds(argument_marks, '?');
            const std::string_view argument_reference = IsReference(argument_marks);

            argument_text += "<span class=\"argument\">";
            if (required) {
                argument_text +=
                    "<span class=\"required\" data-i18n=\"required\" "
                    "title=\"Required\">Required</span>";
            }
            if (nullish) {
                argument_text +=
                    "<span class=\"nullish\" data-i18n=\"nullish\" "
                    "title=\"Nullish\">Nullish</span>";
            }
            if (!argument_reference.empty()) {
                AppendLabel(argument_text, "reference", "reference", "Reference",
                            argument_reference);
            }
            AppendLabel(argument_text, "typed", "typed", "Typed", type);
            AppendLabel(argument_text, "name", "name", "Name", name);
            if (!_default.empty()) {
                argument_text +=
                    "<span class=\"default_value\" data-i18n=\"default_value\" "
                    "title=\"Default value\">";
                argument_text += _default;
                argument_text += "</span>";
            }
            argument_text += "</span>";

            rows += "<tr><td data-i18n=\"name\" data-i18n-without=\"true\" title=\"Name\">";
            rows += name;
            rows += "</td>";
            rows += "<td data-i18n=\"required\" data-i18n-without=\"true\" title=\"Required\">";
            rows += required ? "True" : "False";
            rows += "</td><td data-i18n=\"nullish\" data-i18n-without=\"true\" title=\"Nullish\">";
            rows += nullish ? "True" : "False";
            rows += "</td><td data-i18n=\"typed\" data-i18n-without=\"true\" title=\"Typed\">";
            rows += type;
            rows += "</td>";
            // Written even without a default, unlike the span above, so that each row fills the
            // five columns.
            rows +=
                "<td data-i18n=\"default_value\" data-i18n-without=\"true\" "
                "title=\"Default value\">";
            rows += _default;
            rows += "</td>";
            rows += "</tr>";
            ++count;
        }
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
    }

    std::string out;
    out.reserve(argument_text.size() + rows.size() + 2048);
    // The count is known only after the loop, which is why the argument text and the rows are
    // collected separately first.
    out += "<fieldset class=\"qlo-code-doc\" data-arguments-l=\"";
    out += std::to_string(count);
    out += "\">";
    out += "<legend>";
    out += full_name;
    out += "</legend>";
    out += "<div class=\"description\">";
    if (!reference.empty()) AppendLabel(out, "reference", "reference", "Reference", reference);
    AppendLabel(out, "return-type", "return", "Return", return_type);
    if (constant) AppendLabel(out, "constant", "constant", "Constant", "constant");
    AppendLabel(out, "environment", "environment", "Environment", environment);
    AppendLabel(out, "access", "access", "Access", access);
    AppendLabel(out, "full-method", "method", "Method", full_name);
    // Tests the written text rather than the count, so arguments that all failed to match still
    // get a label, with empty content.
    if (!arguments.empty()) {
        AppendLabel(out, "arguments", "arguments", "Arguments", argument_text);
    }
    if (!value.empty()) {
        AppendLabel(out, "default-value", "default_value", "Default value", value);
    }
    out += "</div>";
    out += "<div class=\"qlo-table definition\">";
    out += "<table>";
    out += "<thead>";
    out += kHeaderRow;
    out += "</thead>";
    out += "<tbody>";
    out += rows;
    out += "</tbody>";
    out += "<tfoot>";
    out += kHeaderRow;
    out += "</tfoot>";
    out += "</table>";
    out += "</div>";
    out += "</fieldset>";
    return out;
}

}  // namespace Reference::Quirlo
