#pragma once
// Shared helpers of the block module tests: one renderer for the whole test program, and
// the exact HTML fragments that several expectations are assembled from.

#include <string>
#include <string_view>

#include "Modules/Quirlo/Quirlo.h"

namespace BlocksTest {

using Modules::Quirlo::QLO;

inline Modules::Quirlo::Quirlo& Renderer() {
    static const auto renderer = Modules::Quirlo::NewQuirlo();
    return *renderer;
}

// Block-level analysis, as inside a block or a plain included text.
inline std::string Raw(std::string_view text, const std::string& path = "") {
    return Renderer().Analyse(text, QLO.HTML, QLO.RAW, path);
}

// Inline analysis, as inside a paragraph or a list item.
inline std::string Inline(std::string_view text) {
    return Renderer().Analyse(text, QLO.HTML, QLO.SUBITEM, "");
}

// The match of module `key` on `text` and the module's HTML for it, or "<no match>".
inline std::string Module(std::string_view key, std::string_view text, int language = QLO.HTML,
                          const std::string& path = "") {
    const auto& module = Renderer().modules.at(std::string(key));
    const auto match = module.pattern_method(text, module.patterns);
    if (!match.Ok) return "<no match>";
    return module.method(match, language, path);
}

inline std::size_t Count(std::string_view text, std::string_view part) {
    std::size_t count = 0;
    for (std::size_t at = text.find(part); at != std::string_view::npos;
         at = text.find(part, at + part.size())) {
        ++count;
    }
    return count;
}

}  // namespace BlocksTest
