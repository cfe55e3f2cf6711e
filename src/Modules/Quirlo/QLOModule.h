#pragma once
// One module of the renderer's table: its compiled patterns, the pattern method that finds
// its next match, and the module method that renders a match.

#include <re2/re2.h>
#include <re2/set.h>

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "Modules/Quirlo/PatternsModel.h"

namespace Modules::Quirlo {

class Quirlo;

// A match found without its pattern: [from, to) of the searched text, and where the element
// starts (`from`, or for bold and italic the mark after the byte their pattern takes in
// front of it).
struct HandMatch {
    std::size_t from = 0;
    std::size_t element = 0;
    std::size_t to = 0;
};
// Finds, without the pattern, the leftmost match of a module's first pattern that starts at
// or after `from` of `text`, the very match RE2 finds ("^" reads the text's start); false
// when there is none.
using MatchFinder = bool (*)(std::string_view text, std::size_t from, HandMatch& match);

// The expressions of one module, in the order they were given. Each is compiled the first
// time it is asked for (a document needs few of them, and a process that renders one small
// document would spend most of its time compiling), safely from many threads at once.
class QLOPatterns {
  public:
    // Adds an expression, compiled with PatternOptions when first asked for.
    void Add(std::string text);
    std::size_t size() const { return entries_.size(); }
    bool empty() const { return entries_.empty(); }
    // The compiled expression `i` < size(), never null (RE2::ok tells whether it compiled).
    const RE2* operator[](std::size_t i) const;
    // The same, throwing std::out_of_range past the end.
    const RE2* at(std::size_t i) const;

    // Walks the compiled expressions in order.
    class Iterator {
      public:
        Iterator(const QLOPatterns& owner, std::size_t at) : owner_(&owner), at_(at) {}
        const RE2* operator*() const { return (*owner_)[at_]; }
        Iterator& operator++() {
            ++at_;
            return *this;
        }
        bool operator!=(const Iterator& other) const { return at_ != other.at_; }

      private:
        const QLOPatterns* owner_;
        std::size_t at_;
    };
    Iterator begin() const { return Iterator(*this, 0); }
    Iterator end() const { return Iterator(*this, size()); }

  private:
    struct Entry {
        std::string text;
        std::mutex lock;
        std::atomic<const RE2*> compiled{nullptr};
        std::unique_ptr<const RE2> owned;
    };
    // Each entry stays where it is: its lock and atomic cannot move.
    std::vector<std::unique_ptr<Entry>> entries_;
};

// A module's probe (its first expression as an RE2::Set anchored at the start), compiled the
// first time it is asked for, safely from many threads at once.
class QLOProbe {
  public:
    QLOProbe() = default;
    explicit QLOProbe(std::string pattern);
    // Null for a module without a probe, or when the pattern does not compile as a set.
    const RE2::Set* get() const;

  private:
    struct State {
        std::string pattern;
        std::mutex lock;
        std::atomic<bool> made{false};
        std::unique_ptr<const RE2::Set> set;
    };
    std::unique_ptr<State> state_;
};
// Finds a module's first match in a text.
using PatternMethod = PatternMatch (*)(std::string_view data, const QLOPatterns& patterns);
// Renders one match: (matches, language bits, document path) -> HTML. Returns the empty
// text when `language` lacks QLO.HTML.
using ModuleMethod =
    std::function<std::string(const PatternMatch& matches, int language, const std::string& path)>;
// The shape of a module method bound to the renderer.
using BoundModuleMethod = std::string (Quirlo::*)(const PatternMatch& matches, int language,
                                                  const std::string& path);
// The shape of a module method bound to the renderer that appends its HTML to `html` instead
// of returning a text of its own (it appends exactly what its module method returns).
using BoundAppendMethod = void (Quirlo::*)(std::string& html, const PatternMatch& matches,
                                           int language, const std::string& path);
// The shape of a free module method.
using FreeModuleMethod = std::string (*)(const PatternMatch& matches, int language,
                                         const std::string& path);

// Patterns and pattern method of a module that needs more than one pattern or a pattern
// method of its own.
struct QLOModulePattern {
    std::vector<std::string> patterns;
    PatternMethod method = nullptr;
};

struct QLOModule {
    // The mode bits an analysis may ask for while this module still takes part.
    int mode = 0;
    QLOPatterns patterns;
    PatternMethod pattern_method = nullptr;
    // Empty while the module is not registered: the module then takes part in no analysis.
    ModuleMethod method;
    // For a module bound to the renderer whose method can append to the analysis's own HTML:
    // that form of `method` (null: `method`'s text is appended).
    BoundAppendMethod append = nullptr;
    // For the default pattern method: the first pattern anchored at the start of the text,
    // used only to ask whether a match starts right there. A set without submatches stops
    // at the first byte that decides it instead of running to the end of the match, so a
    // long match that keeps losing to short ones at the same place costs nothing per loss.
    QLOProbe probe;
    // Bytes of which every match holds at least one (empty: no such set). A text without
    // any of them is not searched at all. Set by the renderer's module table for modules
    // without a start table.
    std::string_view required;
    // `required` as bits of RequiredByteBits (0: no such set).
    std::uint32_t required_bits = 0;

    // Where a match can start, read off the module's pattern; set by the renderer's module
    // table (`starts_known` false: anywhere, and the search starts at the text's start).
    // A match of the first pattern starting at k has the byte at k + `lead` in `starts`;
    // with `lead` 1 a match may also start at 0 (a "(^|[^\\])" in front of the mark). With
    // `line_start`, k is the start of the text or follows an LF ("(?m)^").
    bool starts_known = false;
    bool line_start = false;
    int lead = 0;
    std::array<bool, 256> starts{};
    // The one byte of `starts` when it holds only one (searched for with memchr), else -1.
    int start_byte = -1;
    // How many groups, counting group 0, the module method reads (0: all). A match of the
    // whole text alone is found without RE2's submatch engines.
    int groups_read = 0;
    // For a module with a start table whose method reads group 0 alone and whose first
    // pattern is simple enough to be read by hand: the end of the pattern's match starting
    // at `at` of `text` (a start NextStart gave), or npos when none starts there. The
    // analysis then finds and reads the module's matches without the pattern.
    std::size_t (*match_end)(std::string_view text, std::size_t at) = nullptr;
    // For a module with a start table that lets most bytes start a match: the earliest
    // offset at or after `from` of `text` where a match can start, read from the bytes a
    // match needs (npos: no match at all). The search begins there instead.
    std::size_t (*earliest_start)(std::string_view text, std::size_t from) = nullptr;
    // Bytes every match starts with (empty: none known): the search begins at their first
    // occurrence, and a text without them is not searched.
    std::string_view lead_in;
    // For a text style whose method reads group 1 alone, the content between marks of
    // fixed lengths (`open_mark` bytes, after the byte bold and italic take in front, and
    // `close_mark` bytes): a found match's groups are then cut from its span instead of
    // being read by the pattern. 0: not such a module.
    std::size_t open_mark = 0;
    std::size_t close_mark = 0;
    // For a module whose usual matches have groups easily read by hand: the groups (group 0
    // first, then one entry per capture group, empty for a group that took no part) of the
    // pattern's match [from, to) of `text`, as the pattern gives them; false, leaving
    // `groups` as they were, for a match of another shape, which the pattern then reads.
    bool (*read_groups)(std::string_view text, std::size_t from, std::size_t to,
                        std::vector<std::string_view>& groups) = nullptr;
    // For a text style (with `open_mark`): its matches found by hand, without the pattern.
    MatchFinder find = nullptr;
    // For a block with a start table: its match found by hand at a start NextStart gave, when
    // that start holds the block's usual form (then the leftmost match); false leaves the
    // search to the pattern.
    MatchFinder quick_find = nullptr;
};

// The bit of each byte that some module's `required` set holds (0 for the other bytes): a
// text's bytes or-ed together tell which modules can match in it.
const std::array<std::uint32_t, 256>& RequiredByteBits();

// The first offset at or after `from` where a match of `module` (with a known start table)
// can start in `text`; npos when there is none.
std::size_t NextStart(const QLOModule& module, std::string_view text, std::size_t from);

// One pattern text: compiled into the single pattern, with DefaultModelMethod.
QLOModule NewQLOModule(ModuleMethod method, int mode, std::string_view pattern);
QLOModule NewQLOModule(ModuleMethod method, int mode, const QLOModulePattern& pattern);

// Pattern methods. Each returns a failed match when the module does not match `data`.
// DefaultModelMethod: the first pattern's match.
PatternMatch DefaultModelMethod(std::string_view data, const QLOPatterns& patterns);
// An opening tag (patterns[0]) and the first closing tag (patterns[1]) after it; group 1 the
// opening tag's attributes, group 2 the text between the tags.
PatternMatch CodeSampleBlockModelMethod(std::string_view data, const QLOPatterns& patterns);
// Bold and italic: the character before the mark is left outside the match; group 1 is the
// content.
PatternMatch BoldOrItalicModelMethod(std::string_view data, const QLOPatterns& patterns);
// The bold and italic reading of a match of their pattern.
PatternMatch BoldOrItalicMatch(PatternMatch match);

// Match finders of the text styles. A style between doubled marks (`FindDoubled`, the mark
// byte given: "__", "~~" and "``" around content without the doubled mark); bold's
// "(^|[^\\])**...**" and italic's "(^|[^\\])*...*" patterns.
bool FindDoubled(std::string_view text, std::size_t from, char mark, HandMatch& match);
bool FindUnderline(std::string_view text, std::size_t from, HandMatch& match);
bool FindStrike(std::string_view text, std::size_t from, HandMatch& match);
bool FindCodeItem(std::string_view text, std::size_t from, HandMatch& match);
bool FindBold(std::string_view text, std::size_t from, HandMatch& match);
bool FindItalic(std::string_view text, std::size_t from, HandMatch& match);

}  // namespace Modules::Quirlo
