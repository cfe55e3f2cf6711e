#include "Reference/ModuleList.h"

#include <vector>

namespace Reference::Quirlo {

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

// The opening tag of a list up to (not including) its closing ">".
void AppendOpeningTag(std::string& html, char _type, bool unordered, std::string_view mark,
                      std::string_view ordinal, const std::string& deployed) {
    html += '<';
    html += _type;
    html += "l class=\"qlo-list\"";
    html += list_start(unordered, mark);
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

}  // namespace

QLOListLevel NewQLOListLevel(std::size_t separator, char _type, std::string_view subtype) {
    return QLOListLevel{separator, _type, std::string(subtype)};
}

std::string list_start(bool unordered, std::string_view _type) {
    if (unordered || _type.empty()) return {};
    const std::string_view number = _type.substr(0, _type.size() - 1);
    if (!Patterns.Match(number, Patterns.RE_INTEGER).Ok) return {};
    std::string out = " start=\"";
    out += number;
    out += '"';
    return out;
}

std::string list_deployed(const QLOListLevel& level, std::string_view last_mark, std::size_t l) {
    const bool collapsible =
        l != 0 && std::string_view("+-").find(level.subtype) != std::string_view::npos;
    if (!collapsible) return " data-deployed=\"null\"";
    const std::string_view deciding = !last_mark.empty() ? last_mark : level.subtype;
    std::string out = " data-deployed=\"";
    out += deciding == "-" ? "false" : "true";
    out += "\" data-list-unprocessed=\"true\"";
    return out;
}

std::string Quirlo::ModuleList(const PatternMatch& matches, int language, const std::string& path) {
    if (!(language & QLO.HTML)) return {};

    std::vector<QLOListLevel> levels{NewQLOListLevel(0, 'u', "")};
    std::size_t l = 0;
    std::string html;
    std::string last_mark;

    ForEachLine(matches.Group(0), [&](std::string_view piece) {
        if (piece.empty()) return;
        const PatternMatch line = Patterns.Match(piece, Patterns.RE_LIST_LINE);
        if (!line.Ok) return;
        const std::string_view indentation = line.Group(1);
        const std::string_view mark = line.Group(2);
        const std::string_view run = line.Group(3);
        const std::string_view ordinal = line.Group(4);
        const std::string item(Trim(Analyse(line.Group(5), language, QLO.SUBITEM, path)));

        const bool unordered =
            !mark.empty() && LIST_MARKS.find(mark.back()) != std::string_view::npos;
        // Repeating the mark character nests like indenting by as many columns.
        const std::size_t separator = run.size() > 1 ? run.size() : indentation.size();

        if (html.empty()) {
            // The first line opens the outermost list and fixes its tag, so that the list is
            // closed by the tag that opened it whatever kinds of lines follow. A first line
            // with a repeated mark run opens a plain list at its own depth rather than a
            // list nested in an empty item; later lines nest relative to it.
            levels[0].separator = separator;
            levels[0]._type = unordered ? 'u' : 'o';
        }

        if (separator == levels[l].separator) {
            levels[l].subtype = mark;
            if (!html.empty()) {
                html += "</li>";
            } else {
                AppendOpeningTag(html, levels[l]._type, unordered, mark, ordinal,
                                 list_deployed(levels[l], last_mark, l));
                html += '>';
            }
            html += "<li>";
            html += item;
        } else if (separator > levels[l].separator) {
            // The new list nests inside the item still open above it, one level deeper at
            // most, whatever the size of the step.
            const std::string deployed = list_deployed(levels[l], last_mark, l + 1);
            levels.push_back(NewQLOListLevel(separator, unordered ? 'u' : 'o', mark));
            ++l;
            AppendOpeningTag(html, levels[l]._type, unordered, mark, ordinal, deployed);
            html += "><li>";
            html += item;
        } else {
            // Back out to the deepest open level whose separator is not greater; the
            // outermost list stays open.
            while (l > 0 && levels[l].separator > separator) {
                AppendClosing(html, levels[l]._type);
                levels.pop_back();
                --l;
            }
            html += "</li><li>";
            html += item;
        }
        last_mark = mark;
    });

    if (html.empty()) return html;
    for (std::size_t i = l + 1; i-- > 0;) AppendClosing(html, levels[i]._type);
    return html;
}

}  // namespace Reference::Quirlo
