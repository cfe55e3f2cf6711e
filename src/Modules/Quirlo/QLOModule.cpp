#include "Modules/Quirlo/QLOModule.h"

#include <cstring>
#include <utility>

namespace Modules::Quirlo {

namespace {
// Null when the pattern does not compile as a set: the module then always searches.
std::unique_ptr<const RE2::Set> Probe(std::string_view pattern) {
    auto probe = std::make_unique<RE2::Set>(PatternOptions(), RE2::ANCHOR_START);
    if (probe->Add(re2::StringPiece(pattern.data(), pattern.size()), nullptr) < 0 ||
        !probe->Compile()) {
        return nullptr;
    }
    return probe;
}
}  // namespace

QLOModule NewQLOModule(ModuleMethod method, int mode, std::string_view pattern) {
    QLOModule module;
    module.mode = mode;
    module.patterns.push_back(std::make_unique<const RE2>(
        re2::StringPiece(pattern.data(), pattern.size()), PatternOptions()));
    module.pattern_method = DefaultModelMethod;
    module.method = std::move(method);
    module.probe = Probe(pattern);
    return module;
}

QLOModule NewQLOModule(ModuleMethod method, int mode, const QLOModulePattern& pattern) {
    QLOModule module;
    module.mode = mode;
    for (const std::string& text : pattern.patterns) {
        module.patterns.push_back(std::make_unique<const RE2>(text, PatternOptions()));
    }
    module.pattern_method = pattern.method ? pattern.method : DefaultModelMethod;
    module.method = std::move(method);
    if (module.pattern_method == DefaultModelMethod && !pattern.patterns.empty()) {
        module.probe = Probe(pattern.patterns.front());
    }
    return module;
}

std::size_t NextStart(const QLOModule& module, std::string_view text, std::size_t from) {
    const std::size_t size = text.size();
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
    if (module.line_start) {
        // Line starts only: the text's start, then the byte after each LF.
        std::size_t at = from;
        if (at != 0 && at <= size && bytes[at - 1] != '\n') {
            const void* lf = at < size ? std::memchr(bytes + at, '\n', size - at) : nullptr;
            if (lf == nullptr) return std::string_view::npos;
            at = static_cast<std::size_t>(static_cast<const unsigned char*>(lf) - bytes) + 1;
        }
        while (at < size) {
            if (module.starts[bytes[at]]) return at;
            const void* lf = std::memchr(bytes + at, '\n', size - at);
            if (lf == nullptr) break;
            at = static_cast<std::size_t>(static_cast<const unsigned char*>(lf) - bytes) + 1;
        }
        return std::string_view::npos;
    }
    // "^" in front of the mark: the mark itself at the text's start.
    if (module.lead == 1 && from == 0 && size > 0 && module.starts[bytes[0]]) return 0;
    const std::size_t lead = static_cast<std::size_t>(module.lead);
    if (module.start_byte >= 0) {
        if (from + lead >= size) return std::string_view::npos;
        const void* hit = std::memchr(bytes + from + lead, module.start_byte, size - from - lead);
        if (hit == nullptr) return std::string_view::npos;
        return static_cast<std::size_t>(static_cast<const unsigned char*>(hit) - bytes) - lead;
    }
    for (std::size_t at = from + lead; at < size; ++at) {
        if (module.starts[bytes[at]]) return at - static_cast<std::size_t>(module.lead);
    }
    return std::string_view::npos;
}

PatternMatch DefaultModelMethod(std::string_view data, const QLOPatterns& patterns) {
    if (patterns.empty()) return {};
    return Patterns.Match(data, *patterns[0]);
}

PatternMatch CodeSampleBlockModelMethod(std::string_view data, const QLOPatterns& patterns) {
    if (patterns.size() < 2) return {};
    const PatternMatch opening = Patterns.Match(data, *patterns[0]);
    if (!opening.Ok) return {};
    const auto from = static_cast<std::size_t>(opening.Span[0]);
    const auto a = static_cast<std::size_t>(opening.Span[1]);
    const std::string_view rest = data.substr(a);
    const PatternMatch closing = Patterns.Match(rest, *patterns[1]);
    if (!closing.Ok) return {};

    const auto end = a + static_cast<std::size_t>(closing.Span[1]);
    PatternMatch match;
    // String stays the searched text, so that the span reads against it like every other
    // match's.
    match.String = data;
    match.Groups = {data.substr(from, end - from), opening.Group(1),
                    rest.substr(0, static_cast<std::size_t>(closing.Span[0]))};
    match.Span = {static_cast<long>(from), static_cast<long>(end)};
    match.Ok = true;
    return match;
}

PatternMatch BoldOrItalicModelMethod(std::string_view data, const QLOPatterns& patterns) {
    if (patterns.empty()) return {};
    return BoldOrItalicMatch(Patterns.Match(data, *patterns[0]));
}

PatternMatch BoldOrItalicMatch(PatternMatch match) {
    if (!match.Ok) return match;
    std::string_view whole = match.Groups[0];
    if (!match.Group(1).empty()) {
        // The character before the mark is no part of the element: Analyse copies it
        // as plain text in front of it.
        whole.remove_prefix(1);
        match.Span[0] += 1;
    }
    const std::string_view content = match.Group(2);
    match.Groups.assign({whole, content});
    return match;
}

}  // namespace Modules::Quirlo
