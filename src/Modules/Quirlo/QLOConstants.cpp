/*
 * Holds the renderer's fixed tables and marks in one function-local static, which QLO refers to.
 */
#include "Modules/Quirlo/QLOConstants.h"

#include "Modules/Quirlo/PatternsModel.h"

namespace Modules::Quirlo {

const std::string_view RE_BLOCK_HTML_PATTERN =
    R"re(^[ \t]*<\!\-{2}[ \t]*\[{2}[ \t]*(qlo|markdown)[ \t]*\]{2}[ \t]*\-{2}>)re";

// The pattern spells out both marks, escaped, so change all three together: number 12 reads
// "###@&&_12_&&@###".
ItemMark::ItemMark()
    : from("###@&&_"), to("_&&@###"), pattern(R"re(\#{3}\@\&{2}_([0-9]+)_\&{2}\@\#{3})re") {}

QLOConstants::QLOConstants()
    : html_special_characters{{"<", "lt"}, {">", "gt"}, {"&", "amp"}},
      quote_special{
          {"?", "ask"}, {"!", "warning"}, {">", "answer"}, {"Q", "comment"}, {"#", "note"}} {}

namespace {
// C++ constructs the local static once, even under concurrent first calls.
const QLOConstants& Constants() {
    static const QLOConstants constants;
    return constants;
}
}  // namespace

const QLOConstants& QLO = Constants();

}  // namespace Modules::Quirlo
