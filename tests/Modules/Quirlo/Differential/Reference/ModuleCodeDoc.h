#pragma once
// Code documentation blocks: one member of a program interface written in a compact
// notation ([type] marks owner.member(parameters) or = value) and rendered as a fieldset
// with a description line and a table of the parameters. The module method itself is
// `Quirlo::ModuleCodeDoc`.

#include <string>
#include <string_view>
#include <vector>

#include "Reference/Quirlo.h"

namespace Reference::Quirlo {

// `_string` with the span of `matches` replaced by the item mark of the next fragment
// position, the matched text appended to `fragments`; `_string` unchanged when `matches`
// did not match.
std::string MarkReplace(std::string_view _string, const PatternMatch& matches,
                        std::vector<std::string>& fragments);

// Every item mark in `_string` replaced by the fragment it names, marks inside restored
// fragments included; a mark naming no fragment becomes the empty text. A fragment is
// restored once per call: a mark that names it again (only a forged mark can) becomes the
// empty text, so that forged marks can neither loop nor multiply the output.
std::string RestoreMarks(std::string_view _string, const std::vector<std::string>& fragments);

// The result of replacing, again and again, the leftmost angle-bracketed text without inner
// angle brackets or the leftmost quoted text of `arguments` with MarkReplace, until none is
// left; computed in one pass. Inner angle brackets go first, so nested generic types become
// nested marks.
std::string ProtectArguments(std::string_view arguments, std::vector<std::string>& fragments);

// A type for display: blanks removed, ", " after every comma, HTML special characters
// escaped.
std::string doc_type_format(std::string_view typed);

// "reference" when the marks hold "&", otherwise "pointer" when they hold "*", otherwise
// the empty text.
std::string_view IsReference(std::string_view scope);

}  // namespace Reference::Quirlo
