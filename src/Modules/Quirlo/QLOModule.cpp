#include "Modules/Quirlo/QLOModule.h"

#include <cstring>
#include <stdexcept>
#include <utility>

namespace Modules::Quirlo {

namespace {
// Null when the pattern does not compile as a set: the module then always searches.
std::unique_ptr<const RE2::Set> CompileProbe(std::string_view pattern) {
    auto probe = std::make_unique<RE2::Set>(PatternOptions(), RE2::ANCHOR_START);
    if (probe->Add(re2::StringPiece(pattern.data(), pattern.size()), nullptr) < 0 ||
        !probe->Compile()) {
        return nullptr;
    }
    return probe;
}
}  // namespace

void QLOPatterns::Add(std::string text) {
    auto entry = std::make_unique<Entry>();
    entry->text = std::move(text);
    entries_.push_back(std::move(entry));
}

const RE2* QLOPatterns::operator[](std::size_t i) const {
    Entry& entry = *entries_[i];
    if (const RE2* compiled = entry.compiled.load(std::memory_order_acquire)) return compiled;
    const std::lock_guard<std::mutex> guard(entry.lock);
    if (!entry.owned) entry.owned = std::make_unique<const RE2>(entry.text, PatternOptions());
    entry.compiled.store(entry.owned.get(), std::memory_order_release);
    return entry.owned.get();
}

const RE2* QLOPatterns::at(std::size_t i) const {
    if (i >= entries_.size()) throw std::out_of_range("QLOPatterns::at");
    return (*this)[i];
}

QLOProbe::QLOProbe(std::string pattern) : state_(std::make_unique<State>()) {
    state_->pattern = std::move(pattern);
}

const RE2::Set* QLOProbe::get() const {
    if (!state_) return nullptr;
    State& state = *state_;
    if (state.made.load(std::memory_order_acquire)) return state.set.get();
    const std::lock_guard<std::mutex> guard(state.lock);
    if (!state.made.load(std::memory_order_relaxed)) {
        state.set = CompileProbe(state.pattern);
        state.made.store(true, std::memory_order_release);
    }
    return state.set.get();
}

QLOModule NewQLOModule(ModuleMethod method, int mode, std::string_view pattern) {
    QLOModule module;
    module.mode = mode;
    module.patterns.Add(std::string(pattern));
    module.pattern_method = DefaultModelMethod;
    module.method = std::move(method);
    module.probe = QLOProbe(std::string(pattern));
    return module;
}

QLOModule NewQLOModule(ModuleMethod method, int mode, const QLOModulePattern& pattern) {
    QLOModule module;
    module.mode = mode;
    for (const std::string& text : pattern.patterns) module.patterns.Add(text);
    module.pattern_method = pattern.method ? pattern.method : DefaultModelMethod;
    module.method = std::move(method);
    if (module.pattern_method == DefaultModelMethod && !pattern.patterns.empty()) {
        module.probe = QLOProbe(pattern.patterns.front());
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

namespace Modules::Quirlo {

bool FindDoubled(std::string_view text, std::size_t from, char mark, HandMatch& match) {
    // "cc((?:[^c]+|c[^c])+)cc": the content holds no "cc" and does not end with "c", so a
    // match opened at p ends with the first "cc" after the opening pair, and there is none
    // when that pair follows right away ("cccc").
    const char pair[2] = {mark, mark};
    const std::string_view doubled(pair, 2);
    for (std::size_t p = text.find(doubled, from); p != std::string_view::npos;
         p = text.find(doubled, p + 1)) {
        const std::size_t content = p + 2;
        const std::size_t close = text.find(doubled, content);
        // No pair after this one: no later opening has a closing either.
        if (close == std::string_view::npos) return false;
        if (close == content) continue;
        match = {p, p, close + 2};
        return true;
    }
    return false;
}

bool FindUnderline(std::string_view text, std::size_t from, HandMatch& match) {
    return FindDoubled(text, from, '_', match);
}
bool FindStrike(std::string_view text, std::size_t from, HandMatch& match) {
    return FindDoubled(text, from, '~', match);
}
bool FindCodeItem(std::string_view text, std::size_t from, HandMatch& match) {
    return FindDoubled(text, from, '`', match);
}

namespace {
// Whether a mark at `p` may open bold or italic for a match starting at or after `from`:
// "^" takes it at the text's start, "[^\\]" takes the byte before it otherwise. The match
// starts at that byte.
bool MayOpen(std::string_view text, std::size_t from, std::size_t p) {
    return p == 0 || (p - 1 >= from && text[p - 1] != '\\');
}
}  // namespace

bool FindBold(std::string_view text, std::size_t from, HandMatch& match) {
    // "(^|[^\\])\*{2}((?:[^\*]+|[\n\r]+|\*[^\*])+\*?)\*{2}": the content runs to the first
    // "**" after the opening one (it holds none), takes one more "*" when a third follows,
    // and must not be empty. Openings are tried in the order of their match's start.
    for (std::size_t p = text.find("**", from); p != std::string_view::npos;
         p = text.find("**", p + 1)) {
        if (!MayOpen(text, from, p)) continue;
        const std::size_t content = p + 2;
        const std::size_t close = text.find("**", content);
        if (close == std::string_view::npos) return false;
        if (close == content) continue;
        const std::size_t to =
            close + 2 < text.size() && text[close + 2] == '*' ? close + 3 : close + 2;
        match = {p == 0 ? 0 : p - 1, p, to};
        return true;
    }
    return false;
}

bool FindItalic(std::string_view text, std::size_t from, HandMatch& match) {
    // "(^|[^\\])\*((?:[^\*]+|[\r\n]+|\*{2})+(?:\*{2})?)\*": the content takes stars in pairs.
    // Its longest reading stops at the first run of an odd number of stars after the
    // opening one, and the match ends with that run, when the content before its last star
    // is not empty. Without such a run, the engine backs off to the last run (all even) and
    // ends one star into its last pair, again when the content is not empty.
    for (std::size_t p = text.find('*', from); p != std::string_view::npos;
         p = text.find('*', p + 1)) {
        if (!MayOpen(text, from, p)) continue;
        const std::size_t content = p + 1;
        std::size_t last_pair = std::string_view::npos;
        std::size_t run = text.find('*', content);
        std::size_t to = std::string_view::npos;
        while (run != std::string_view::npos) {
            std::size_t run_end = run;
            while (run_end < text.size() && text[run_end] == '*') ++run_end;
            if ((run_end - run) % 2 == 1) {
                if (run_end - 1 > content) to = run_end;
                break;
            }
            if (run_end - 2 > content) last_pair = run_end - 2;
            run = text.find('*', run_end);
        }
        if (run == std::string_view::npos && last_pair != std::string_view::npos)
            to = last_pair + 1;
        if (to == std::string_view::npos) continue;
        match = {p == 0 ? 0 : p - 1, p, to};
        return true;
    }
    return false;
}

}  // namespace Modules::Quirlo
