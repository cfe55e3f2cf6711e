/*
 * Turns the error page setting into a table from status to file name; a bad entry costs only
 * itself and a sentence in `problems`, while a setting that is no dictionary leaves the table
 * empty.
 */
#include "Managers/ErrorPages.h"

namespace Managers {

ErrorPages ErrorPages::Parse(const Utils::Value& setting, Utils::TextList& problems) {
    ErrorPages error_pages;
    if (setting.IsNull()) return error_pages;
    const Utils::DictionaryPtr* entries = setting.As<Utils::DictionaryPtr>();
    if (!entries || !*entries) {
        problems.emplace_back("error_pages must be an object such as {\"404\": \"errors/404.md\"}");
        return error_pages;
    }
    for (const auto& [key, value] : **entries) {
        int code = 0;
        // The shape is checked first because std::stoi throws on text that is no number. "404"
        // becomes 404, while "4x4" or "0404" leaves `code` at 0, which the range check then
        // refuses.
        const bool digits =
            key.size() == 3 && key.find_first_not_of("0123456789") == std::string::npos;
        if (digits) code = std::stoi(key);
        if (code < 400 || code > 599) {
            problems.push_back("error_pages: \"" + key + "\" is no error status (400 to 599)");
            continue;
        }
        const std::string* document = value.As<std::string>();
        if (!document || document->empty()) {
            problems.push_back("error_pages: the page for " + key + " must be a file name");
            continue;
        }
        error_pages.pages_.emplace(code, *document);
    }
    return error_pages;
}

std::optional<std::string> ErrorPages::Find(int code) const {
    auto found = pages_.find(code);
    if (found == pages_.end()) return std::nullopt;
    return found->second;
}

}  // namespace Managers
