#pragma once
// Media types by file extension: the built-in table with the types a mime.types file
// registers laid over it. A table never changes once built, so any number of threads may
// read it without a lock.

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace HTTP {

class MimeTypes {
  public:
    // The built-in types, then each file in the mime.types format in order (a type, then its
    // extensions without dots; "#" starts a comment). A text type without a charset gets
    // "; charset=utf-8"; a "text/plain" registration for "js" is ignored. Files that cannot
    // be read add nothing.
    explicit MimeTypes(const std::vector<std::string>& files);

    // The type of `extension` (with its dot: ".css"), looked up as written, then in lower
    // case; "application/octet-stream" when there is no entry.
    const std::string& Find(std::string_view extension) const;

    // Looked up by a view of the request's path: no copy of the extension per request.
    struct Hash {
        using is_transparent = void;
        std::size_t operator()(std::string_view text) const {
            return std::hash<std::string_view>{}(text);
        }
    };
    using Table = std::unordered_map<std::string, std::string, Hash, std::equal_to<>>;

  private:
    friend const MimeTypes& SystemMimeTypes();
    Table types_;
};

// The table the server uses: the built-in types with /etc/mime.types over them, built on
// first use and read-only from then on.
const MimeTypes& SystemMimeTypes();

}  // namespace HTTP
