// Tables: rows between a "[|" line and a "|]" line, cells separated by bars. A mark after a
// row's first bar sends it to the head ("^"), the foot ("_") or both ("="); a run of bars
// before a cell makes it span as many columns; a quoted cell may hold bars, quotes and line
// breaks.

#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "Modules/Quirlo/Quirlo.h"

namespace Modules::Quirlo {

namespace {

// Where a row goes, chosen by the character after its first bar.
struct RowKind {
    bool head = false;
    bool body = false;
    bool foot = false;
    // 'h' for header cells, 'd' for data cells.
    char cell = 'd';
    bool marked = false;
};

RowKind KindOf(std::string_view row) {
    // A row of a single bar has no mark to read: it is a body row like a single bar in the
    // middle of the table, with one empty cell.
    if (row.size() < 2) return RowKind{false, true, false, 'd', false};
    switch (row[1]) {
        case '^':
            return RowKind{true, false, false, 'h', true};
        case '_':
            return RowKind{false, false, true, 'h', true};
        case '=':
            return RowKind{true, false, true, 'h', true};
        default:
            return RowKind{false, true, false, 'd', false};
    }
}

// Removes a pair of matching quotes around a cell text (the text inside is not unescaped).
std::string_view Unquote(std::string_view text) {
    if (text.size() > 1 && text.front() == text.back() &&
        (text.front() == '\'' || text.front() == '"')) {
        return text.substr(1, text.size() - 2);
    }
    return text;
}

bool IsLineBreakByte(char c) { return c == '\r' || c == '\n'; }

// RE_TABLE_LINE's match in `body` when it is read without the expression: a row that starts
// the text with its bar and holds no quote, whose match is the row and the line breaks
// after it. npos for any other text (a quoted cell may hold line breaks and bars).
std::size_t PlainRowEnd(std::string_view body) {
    if (body.empty() || body.front() != '|') return std::string_view::npos;
    std::size_t end = 1;
    while (end < body.size() && !IsLineBreakByte(body[end])) {
        if (body[end] == '"' || body[end] == '\'') return std::string_view::npos;
        ++end;
    }
    while (end < body.size() && IsLineBreakByte(body[end])) ++end;
    return end;
}

}  // namespace

std::string Quirlo::ModuleTable(const PatternMatch& matches, int language,
                                const std::string& path) {
    return Collected(&Quirlo::AppendTable, matches, language, path);
}

void Quirlo::AppendTable(std::string& out, const PatternMatch& matches, int language,
                         const std::string& path) {
    if (!(language & QLO.HTML)) return;
    const std::string_view attributes = Trim(matches.Group(1));
    std::string_view body = Trim(matches.Group(2));

    std::string head_rows;
    std::string body_rows;
    std::string foot_rows;
    // Rows of "=" go in front of the foot rows already there; kept apart (latest first at
    // the end) so that many of them do not copy the foot again for each one.
    std::vector<std::string> foot_front;
    // The row in hand and its text, their room kept from row to row.
    std::string row_text;
    std::string row;

    while (!body.empty()) {
        // The usual row has no quote: it and its cells are read by hand, as the expressions
        // read them.
        const std::size_t plain_end = PlainRowEnd(body);
        const bool plain = plain_end != std::string_view::npos;
        if (plain) {
            row_text.assign(body.substr(0, plain_end));
            body.remove_prefix(plain_end);
        } else {
            const PatternMatch row_match = Patterns.Match(body, Patterns.RE_TABLE_LINE);
            if (!row_match.Ok || row_match.Span[1] <= row_match.Span[0]) break;
            row_text.assign(row_match.Group(0));
            body.remove_prefix(static_cast<std::size_t>(row_match.Span[1]));
        }

        const RowKind kind = KindOf(row_text);
        if (kind.marked) row_text.erase(1, 1);

        row.assign("<tr>");
        std::string_view cells = row_text;
        while (!cells.empty()) {
            std::size_t span = 0;
            std::string_view text;
            std::size_t cell_end = 0;
            if (plain && cells.front() == '|') {
                // RE_TABLE_ITEM on a row without quotes: the run of bars, then everything
                // up to the next bar.
                while (span < cells.size() && cells[span] == '|') ++span;
                cell_end = std::min(cells.find('|', span), cells.size());
                text = Trim(cells.substr(span, cell_end - span));
            } else {
                const PatternMatch cell = Patterns.Match(cells, Patterns.RE_TABLE_ITEM);
                if (!cell.Ok || cell.Span[1] <= cell.Span[0]) break;
                span = cell.Group(1).size();
                text = Unquote(Trim(cell.Group(2)));
                cell_end = static_cast<std::size_t>(cell.Span[1]);
            }
            row += "<t";
            row += kind.cell;
            if (span > 1) {
                row += " colspan=\"";
                row += std::to_string(span);
                row += '"';
            }
            row += '>';
            AnalyseInto(row, text, QLO.HTML, QLO.SUBITEM, path);
            row += "</t";
            row += kind.cell;
            row += '>';
            cells.remove_prefix(cell_end);
        }
        row += "</tr>";

        if (kind.head) head_rows += row;
        if (kind.body) body_rows += row;
        if (kind.foot) {
            if (kind.head) {
                foot_front.push_back(std::move(row));
            } else {
                foot_rows += row;
            }
        }
    }

    out.reserve(out.size() + head_rows.size() + body_rows.size() + foot_rows.size() +
                attributes.size() + 128);
    out += "<div class=\"qlo-table\"><table ";
    out += attributes;
    out += '>';
    out += "<thead>";
    out += head_rows;
    out += "</thead>";
    out += "<tbody>";
    out += body_rows;
    out += "</tbody>";
    out += "<tfoot>";
    for (auto it = foot_front.rbegin(); it != foot_front.rend(); ++it) out += *it;
    out += foot_rows;
    out += "</tfoot>";
    out += "</table>";
    out += "</div>";
}

}  // namespace Modules::Quirlo
