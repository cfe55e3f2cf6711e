#pragma once
// The pages an application shows for its error statuses: status -> the file shown, found as
// the page template is (as written, under the application's paths, then the executable's
// folders). A ".md" document is rendered into the template like any page; another file is
// sent as it is, with the type of its extension. The status is kept.

#include <map>
#include <optional>
#include <string>

#include "Utils/Value.h"

namespace Managers {

class ErrorPages {
  public:
    // Reads the setting `setting`, a dictionary such as {"404": "errors/404.md"}; null gives
    // no pages. An entry whose key is no status from 400 to 599, or whose value is no text, is
    // left out and one sentence per mistake is appended to `problems`.
    static ErrorPages Parse(const Utils::Value& setting, Utils::TextList& problems);

    // The document for `code`; nothing when the application has none.
    std::optional<std::string> Find(int code) const;

    // Status -> document, in status order.
    const std::map<int, std::string>& Pages() const { return pages_; }

  private:
    std::map<int, std::string> pages_;
};

}  // namespace Managers
