#pragma once
// The linter: finds the places of a document where the dialect's rules turn ordinary text
// into something its author rarely means (a sentence that starts with "Note." becomes a
// list item, a remark in round brackets becomes a link). It watches a real rendering of the
// document, so it sees exactly what the renderer decides, and it never changes the HTML.

#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "Modules/Quirlo/Quirlo.h"

namespace Modules::Quirlo {

// One trap: a short name, what the text renders as and what was probably meant with the
// way to write it. In both texts "%s" stands for the piece of the document concerned.
struct LintTrap {
    std::string_view id;
    std::string_view renders;
    std::string_view fix;
};

// One trap found in a document.
struct LintFinding {
    std::size_t offset = 0;  // byte offset in the document
    std::size_t line = 0;    // 1-based
    std::size_t column = 0;  // 1-based, in characters (UTF-8 sequences count one)
    std::string_view id;
    // "what it renders as; what was probably meant and how to write it".
    std::string message;
};

class Lint {
  public:
    // Lints with `renderer`, which must outlive the linter.
    explicit Lint(Quirlo& renderer);

    // The traps of `text`, the content of the document at `path` (its includes are read
    // against that path, as the server would), ordered by position, at most one per trap
    // and place. Traps named in the document's "lint-allow" option (ids separated by
    // commas or blanks), or in a comment "<!-- lint-allow: ids -->" anywhere in the text (for
    // a part without options), are left out: a page that shows a trap on purpose says so.
    // Linear in the document; safe on any input; never throws.
    std::vector<LintFinding> Check(std::string_view text, const std::string& path) const;

    // Every trap the linter reports, in the order of the documentation's table.
    static const std::vector<LintTrap>& Traps();

    // The option a document names its deliberate traps in.
    static constexpr std::string_view kAllowOption = "lint-allow";

  private:
    Quirlo& renderer;
    // Module keys by module, to tell what the renderer selected.
    std::unordered_map<const QLOModule*, std::string_view> keys;
};

}  // namespace Modules::Quirlo
