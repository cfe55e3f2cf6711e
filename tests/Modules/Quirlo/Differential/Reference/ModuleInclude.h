#pragma once
// Includes: [[include relative/path]] pulls a file into the document, rendered by its name
// (a whole document for *.q.md, a bare Quirlo text for *.md, anything else unchanged) and
// wrapped in a section that names and links it. The module method itself is
// `Quirlo::ModuleInclude`.

#include <string>
#include <string_view>

#include "Reference/Quirlo.h"

namespace Reference::Quirlo {

// Includes nest at most this deep on one rendering; a deeper include is written with an
// empty content, and so is a file that is already being included further out (a cycle).
inline constexpr int kMaxIncludeDepth = 16;
// At most this many includes are rendered below one include written in a document; the
// rest are written with an empty content. Bounds a tree of files that include each other
// many times without forming a cycle.
inline constexpr int kMaxNestedIncludes = 1024;

// `path` itself when it names an existing directory; otherwise its parent directory, the
// path without its final component lexically cleaned ("." for a bare name).
std::string GetDirectory(std::string_view path);

// The content of the regular file at `path`; the empty text when the path cannot be
// examined, is not a regular file (a directory, a device, a pipe) or cannot be read.
std::string LoadFile(std::string_view path);

// Whether the path can be examined: it exists, as a file or a directory.
bool PathExists(std::string_view path);

// The path lexically cleaned: repeated separators joined, "." elements dropped, ".."
// elements resolved against the element before them; "." for an empty result.
std::string CleanPath(std::string_view path);

}  // namespace Reference::Quirlo
