#pragma once
// Lists: a run of marked lines becomes nested unordered and ordered lists. A line nests by
// its indentation or by repeating its mark character; ordered lists carry their start
// number and numbering type; nested lists under a "-" or "+" item are collapsible.

#include <string>
#include <string_view>

#include "Reference/Quirlo.h"

namespace Reference::Quirlo {

// One open list level.
struct QLOListLevel {
    // The nesting measure of the lines at this level.
    std::size_t separator = 0;
    // 'u' (unordered) or 'o' (ordered): the list tag is "<" _type "l".
    char _type = 'u';
    // The mark of the most recent line taken at this level.
    std::string subtype;
};

QLOListLevel NewQLOListLevel(std::size_t separator, char _type, std::string_view subtype);

// The start attribute of a list opened by a line with the mark `_type`: empty for an
// unordered line and for a mark that is not a number followed by its full stop.
std::string list_start(bool unordered, std::string_view _type);

// The collapsible-state attributes of a list nested under `level` (l > 0) or of the
// outermost list (l == 0, never collapsible). `last_mark` is the mark of the line before.
std::string list_deployed(const QLOListLevel& level, std::string_view last_mark, std::size_t l);

}  // namespace Reference::Quirlo
