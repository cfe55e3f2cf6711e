#include "Modules/Quirlo/ModuleList.h"

#include <vector>

namespace Modules::Quirlo {

namespace {

// Calls `each` with every piece of `text` between line breaks ("\n", "\r\n" or "\r"), the
// last piece included even when it is empty.
template <class Each>
void ForEachLine(std::string_view text, Each&& each) {
    std::size_t from = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\n' && text[i] != '\r') continue;
        each(text.substr(from, i - from));
        if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
        from = i + 1;
    }
    each(text.substr(from));
}

// The start attribute (list_start) appended to `html`.
void AppendListStart(std::string& html, bool unordered, std::string_view _type) {
    if (unordered || _type.empty()) return;
    const std::string_view number = _type.substr(0, _type.size() - 1);
    // RE_INTEGER: digits only, at least one.
    if (number.empty() || number.find_first_not_of("0123456789") != std::string_view::npos) return;
    html += " start=\"";
    html += number;
    html += '"';
}

// list_deployed's text, one of three constant texts.
std::string_view ListDeployed(const QLOListLevel& level, std::string_view last_mark,
                              std::size_t l) {
    const bool collapsible =
        l != 0 && std::string_view("+-").find(level.subtype) != std::string_view::npos;
    if (!collapsible) return " data-deployed=\"null\"";
    const std::string_view deciding = !last_mark.empty() ? last_mark : level.subtype;
    return deciding == "-" ? R"( data-deployed="false" data-list-unprocessed="true")"
                           : R"( data-deployed="true" data-list-unprocessed="true")";
}

// The opening tag of a list up to (not including) its closing ">".
void AppendOpeningTag(std::string& html, char _type, bool unordered, std::string_view mark,
                      std::string_view ordinal, std::string_view deployed) {
    html += '<';
    html += _type;
    html += "l class=\"qlo-list\"";
    AppendListStart(html, unordered, mark);
    html += deployed;
    if (!unordered && !ordinal.empty() &&
        LIST_LATIN_MARKS.find(ordinal[0]) != std::string_view::npos) {
        html += " type=\"";
        html += ordinal[0];
        html += '"';
    }
}

void AppendClosing(std::string& html, char _type) {
    html += "</li></";
    html += _type;
    html += "l>";
}

// One list line read as RE_LIST_LINE reads a text without line breaks: the indentation, the
// mark (a run of "-*#+", or digits or ASCII letters followed by a dot; may be empty), the
// run of mark characters, the digits or letters of an ordinal, and the rest of the line.
// Written out because it runs once per list line: the expression needs its submatch
// engine for the five groups, a scan needs one pass.
struct ListLine {
    std::string_view indentation, mark, run, ordinal, rest;
};

bool IsMarkByte(char c) { return c == '-' || c == '*' || c == '#' || c == '+'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

ListLine ReadListLine(std::string_view piece) {
    ListLine line;
    std::size_t i = 0;
    while (i < piece.size() && (piece[i] == ' ' || piece[i] == '\t')) ++i;
    line.indentation = piece.substr(0, i);
    std::size_t end = i;
    while (end < piece.size() && IsMarkByte(piece[end])) ++end;
    if (end > i) {
        line.mark = line.run = piece.substr(i, end - i);
    } else {
        // Digits, else letters, each only when a dot follows the whole run.
        for (bool (*in_run)(char) : {IsDigit, IsLetter}) {
            end = i;
            while (end < piece.size() && in_run(piece[end])) ++end;
            if (end > i && end < piece.size() && piece[end] == '.') {
                line.ordinal = piece.substr(i, end - i);
                line.mark = piece.substr(i, end + 1 - i);
                ++end;
                break;
            }
            end = i;
        }
    }
    line.rest = piece.substr(end);
    return line;
}

}  // namespace

QLOListLevel NewQLOListLevel(std::size_t separator, char _type, std::string_view subtype) {
    return QLOListLevel{separator, _type, std::string(subtype)};
}

std::string list_start(bool unordered, std::string_view _type) {
    std::string out;
    AppendListStart(out, unordered, _type);
    return out;
}

std::string list_deployed(const QLOListLevel& level, std::string_view last_mark, std::size_t l) {
    return std::string(ListDeployed(level, last_mark, l));
}

std::string Quirlo::ModuleList(const PatternMatch& matches, int language, const std::string& path) {
    return Collected(&Quirlo::AppendList, matches, language, path);
}

void Quirlo::AppendList(std::string& html, const PatternMatch& matches, int language,
                        const std::string& path) {
    if (!(language & QLO.HTML)) return;

    std::vector<QLOListLevel> levels{NewQLOListLevel(0, 'u', "")};
    std::size_t l = 0;
    // Nothing of the list is in `html` while it is this long.
    const std::size_t start = html.size();
    std::string last_mark;

    ForEachLine(matches.Group(0), [&](std::string_view piece) {
        if (piece.empty()) return;
        const ListLine line = ReadListLine(piece);
        const std::string_view indentation = line.indentation;
        const std::string_view mark = line.mark;
        const std::string_view run = line.run;
        const std::string_view ordinal = line.ordinal;

        const bool unordered =
            !mark.empty() && LIST_MARKS.find(mark.back()) != std::string_view::npos;
        // Repeating the mark character nests like indenting by as many columns.
        const std::size_t separator = run.size() > 1 ? run.size() : indentation.size();

        const bool first = html.size() == start;
        if (first) {
            // The first line opens the outermost list and fixes its tag, so that the list is
            // closed by the tag that opened it whatever kinds of lines follow. A first line
            // with a repeated mark run opens a plain list at its own depth rather than a
            // list nested in an empty item; later lines nest relative to it.
            levels[0].separator = separator;
            levels[0]._type = unordered ? 'u' : 'o';
        }

        if (separator == levels[l].separator) {
            levels[l].subtype = mark;
            if (!first) {
                html += "</li>";
            } else {
                AppendOpeningTag(html, levels[l]._type, unordered, mark, ordinal,
                                 ListDeployed(levels[l], last_mark, l));
                html += '>';
            }
            html += "<li>";
        } else if (separator > levels[l].separator) {
            // The new list nests inside the item still open above it, one level deeper at
            // most, whatever the size of the step.
            const std::string_view deployed = ListDeployed(levels[l], last_mark, l + 1);
            levels.push_back(NewQLOListLevel(separator, unordered ? 'u' : 'o', mark));
            ++l;
            AppendOpeningTag(html, levels[l]._type, unordered, mark, ordinal, deployed);
            html += "><li>";
        } else {
            // Back out to the deepest open level whose separator is not greater; the
            // outermost list stays open.
            while (l > 0 && levels[l].separator > separator) {
                AppendClosing(html, levels[l]._type);
                levels.pop_back();
                --l;
            }
            html += "</li><li>";
        }
        // The item's HTML, without the blanks at either end of it.
        const std::size_t item = html.size();
        AnalyseInto(html, line.rest, language, QLO.SUBITEM, path);
        const std::string_view analysed = std::string_view(html).substr(item);
        const std::string_view trimmed = Trim(analysed);
        const std::size_t lead = trimmed.empty() ? 0 : trimmed.data() - analysed.data();
        html.resize(item + lead + trimmed.size());
        html.erase(item, lead);
        last_mark = mark;
    });

    if (html.size() == start) return;
    for (std::size_t i = l + 1; i-- > 0;) AppendClosing(html, levels[i]._type);
}

}  // namespace Modules::Quirlo
