#pragma once
// Media types by file extension: the built-in table with the types the system registers in
// /etc/mime.types laid over it, plus entries added while the program runs. Every function
// here is safe to call from many threads at once.

#include <string>
#include <string_view>

namespace Drivers {

// The media type for the extension of `path` (the text after its last dot, when no dot or
// separator follows), looked up as written, then in lower case; "application/octet-stream"
// when there is no extension or no entry for it.
std::string GetMime(std::string_view path);

// Adds or replaces the type of `extension`, which must begin with a dot (".js"); returns
// false and changes nothing otherwise. A text type without a charset gets
// "; charset=utf-8" appended.
bool AddMime(std::string_view extension, std::string_view type);

// Lays the registrations of a file in the mime.types format (a type, then its extensions
// without dots; "#" starts a comment) over the table. A "text/plain" for "js" is ignored.
// Returns false when the file cannot be read. /etc/mime.types is laid once, before the
// first lookup or addition.
bool AddMimeTypesFile(const std::string& file);

}  // namespace Drivers
