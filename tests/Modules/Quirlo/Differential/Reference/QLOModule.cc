/*
 * Builds modules from a method, a mode and one or more patterns, and supplies the pattern methods
 * that locate a module's next element in a text. Each pattern method returns a PatternMatch whose
 * groups are views into the searched text, so that text must outlive the match. A failed search
 * gives a match with Ok unset.
 */
#include "Reference/QLOModule.h"

#include <utility>

namespace Reference::Quirlo {

namespace {
// Null when the pattern does not compile as a set: the module then always searches.
std::unique_ptr<const RE2::Set> Probe(std::string_view pattern) {
    // Anchored, so the set only tells whether the pattern matches where the probed text begins.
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
    // The probe knows the first pattern alone, so a module with its own pattern method goes
    // without one.
    if (module.pattern_method == DefaultModelMethod && !pattern.patterns.empty()) {
        module.probe = Probe(pattern.patterns.front());
    }
    return module;
}

PatternMatch DefaultModelMethod(std::string_view data, const QLOPatterns& patterns) {
    if (patterns.empty()) return {};
    return Patterns.Match(data, *patterns[0]);
}

// Searches for the closing tag only behind the opening one; an opening tag without a closing one
// is no match.
PatternMatch CodeSampleBlockModelMethod(std::string_view data, const QLOPatterns& patterns) {
    if (patterns.size() < 2) return {};
    const PatternMatch opening = Patterns.Match(data, *patterns[0]);
    if (!opening.Ok) return {};
    const auto from = static_cast<std::size_t>(opening.Span[0]);
    const auto a = static_cast<std::size_t>(opening.Span[1]);
    const std::string_view rest = data.substr(a);
    const PatternMatch closing = Patterns.Match(rest, *patterns[1]);
    if (!closing.Ok) return {};

    // The closing span counts from the end of the opening tag. With an opening tag at 2 to 28 and
    // a closing span of 2 to 22, the element ends at 50.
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
    PatternMatch match = Patterns.Match(data, *patterns[0]);
    if (!match.Ok) return match;
    std::string_view whole = match.Groups[0];
    if (!match.Group(1).empty()) {
        // The character before the mark is no part of the element: Analyse copies it
        // as plain text in front of it.
        whole.remove_prefix(1);
        // Keeps the span in step with the shortened text: in "ab**c*d**" the match starts at 1,
        // the element at 2.
        match.Span[0] += 1;
    }
    const std::string_view content = match.Group(2);
    // Drops the preceding character's group, so the content becomes group 1.
    match.Groups.assign({whole, content});
    return match;
}

}  // namespace Reference::Quirlo
