#pragma once
// Code blocks (a fenced text shown as an escaped listing with its language, size and line
// count) and code sample blocks (a tag pair around several code blocks, one tab per
// language). The module methods themselves are members of `Quirlo`.

#include <string>
#include <string_view>
#include <utility>

#include "Reference/Quirlo.h"

namespace Reference::Quirlo {

// The text with every "<", ">" and "&" written as its character entity; everything else,
// quotes included, is copied. An entity already in the text is escaped again.
std::string FilterHTMLSpecialCharacters(std::string_view _string);

// The (type, content) of a code block match: the first fence form whose type or content is
// not empty decides. The type is lower-cased, "unamed" when the fence line names none; both
// are empty when no fence form holds anything. The content is a view into the match.
std::pair<std::string, std::string_view> GetCodeBlockData(const PatternMatch& matches);

// One labelled item of a code block's data list; empty without QLO.HTML.
std::string code_block_data(std::string_view key, std::string_view value, int language);

}  // namespace Reference::Quirlo
