#pragma once
// The Quirlo renderer: turns the Quirlo blocks of a document into HTML with a table of
// pattern-driven modules. One renderer is built at start-up and shared by every request
// thread; everything but the ids cache is read-only after construction.
//
// Module methods come in two shapes. Free modules are plain functions
// (matches, language, path) -> HTML. Modules bound to the renderer are member functions of
// `Quirlo` with the same parameters; the table binds them to the renderer when it is built,
// so they can call `Analyse`, `build`, `Process` and `Id`.

#include <re2/re2.h>

#include <array>
#include <cstddef>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "Utils/Value.h"

namespace Modules::Quirlo {

class Quirlo;

// A fragment mark: `from`, a decimal number, `to`. Group 1 of `pattern` is the number.
struct ItemMark {
    ItemMark();
    std::string from;
    std::string to;
    RE2 pattern;
};

// Output-language bits (HTML) and analysis-mode bits (RAW, SUBITEM, LINKED). The bits are
// compile-time constants so that `QLO.HTML` can be used anywhere, also during static
// initialisation; the tables are built once and never change.
struct QLOConstants {
    QLOConstants();
    QLOConstants(const QLOConstants&) = delete;
    QLOConstants& operator=(const QLOConstants&) = delete;

    static constexpr int HTML = 1;
    static constexpr int RAW = 0;
    static constexpr int SUBITEM = 1;
    static constexpr int LINKED = 2;
    // "<" -> "lt", ">" -> "gt", "&" -> "amp".
    std::map<std::string, std::string, std::less<>> html_special_characters;
    // "?" -> "ask", "!" -> "warning", ">" -> "answer", "Q" -> "comment", "#" -> "note".
    std::map<std::string, std::string, std::less<>> quote_special;
    ItemMark item_mark;
};

// Built on first use (safe from any static initialiser); read-only afterwards.
extern const QLOConstants& QLO;

// Byte tables of the list and table modules.
inline constexpr std::string_view LIST_MARKS = "-*+";
inline constexpr std::string_view LIST_LATIN_MARKS = "aAiI";
inline constexpr std::string_view TABLE_MARKS = "^_=";
// An HTML comment <!-- [[qlo]] --> (or markdown) at the start of a line.
extern const std::string_view RE_BLOCK_HTML_PATTERN;

// One match. Every text in it is a VIEW into the searched text: a match is valid only as
// long as the text it was searched in. `Span` holds the start and the end (exclusive) of the
// whole match as byte offsets into `String`. A failed match has `Ok` false, an empty
// `String`, no groups and the span {0, 0}.
struct PatternMatch {
    std::string_view String;
    // Group 0 is the whole match, then one entry per capture group; a group that took no
    // part in the match is empty.
    std::vector<std::string_view> Groups;
    std::array<long, 2> Span{0, 0};
    bool Ok = false;

    // The first non-empty group among the indexes `is` (indexes past the groups are
    // skipped); `_default` when there is none.
    std::string_view GetByGroup(std::initializer_list<std::size_t> is,
                                std::string_view _default = {}) const;
    // Group `i`, or the empty text when there is no such group.
    std::string_view Group(std::size_t i) const {
        return i < Groups.size() ? Groups[i] : std::string_view{};
    }
};

using Replacement = std::function<std::string(const PatternMatch&)>;

// The renderer's compiled expressions. Every renderer expression is compiled in Latin-1
// mode, so that a byte is a character: invalid UTF-8 is matched like any other byte, and
// the ASCII-only patterns behave on UTF-8 text exactly as on characters.
struct PatternsModel {
    PatternsModel();
    PatternsModel(const PatternsModel&) = delete;
    PatternsModel& operator=(const PatternsModel&) = delete;

    RE2 RE_BLOCK_HTML;
    RE2 RE_BLOCK_MARK;
    RE2 RE_NEW_LINES;
    RE2 RE_NEW_LINE;
    RE2 RE_STARTED_WHITE_SPACES;
    RE2 RE_LINES;
    RE2 RE_LIST_LINE;
    RE2 RE_TABLE_LINE;
    RE2 RE_TABLE_ITEM;
    RE2 RE_OPTIONS;
    RE2 RE_OPTION;
    RE2 RE_EXTENSION;
    RE2 RE_CHARACTERS_NO_ID;
    RE2 RE_PHONE_NUMBER;
    RE2 RE_EMAIL_ADDRESS;
    RE2 RE_CLASS_ATTRIBUTE;
    RE2 RE_WHITE_SPACES;
    RE2 RE_LINE_MARKS;
    RE2 RE_INTEGER;
    RE2 RE_CODE_DOC;
    RE2 RE_CODE_DOC_ARGUMENTS;
    RE2 RE_CODE_DOC_SUBARGUMENTS;
    RE2 RE_START_WITH_WHITE_SPACES;
    RE2 RE_DOMAIN;
    RE2 RE_PROTOCOL;
    RE2 RE_TRACE_STACK;

    // The match record for `text` from the `count` submatches RE2 returned (`groups` null
    // when nothing matched). The span is where group 0 lies within `text`.
    PatternMatch GetMatches(std::string_view text, const re2::StringPiece* groups,
                            int count) const;
    // Leftmost-first match of `pattern` anywhere in `text`; "^" matches at the start of
    // `text` whatever precedes it in memory. Thread-safe. No copy of `text` is made.
    PatternMatch Match(std::string_view text, const RE2& pattern) const;
    // Every non-overlapping match replaced by `replacement` (a fixed text or a function of
    // the match); replacement text is never searched again. An empty match is copied over
    // and the search moves on by one byte, so the call always ends.
    std::string Replace(std::string_view text, const RE2& pattern,
                        std::string_view replacement) const;
    std::string Replace(std::string_view text, const RE2& pattern,
                        const Replacement& replacement) const;
};

// Built on first use (safe from any static initialiser); read-only afterwards.
extern const PatternsModel& Patterns;

// Options every renderer expression is compiled with (Latin-1, quiet, room for the DFA).
RE2::Options PatternOptions();

// `text` without spaces, CR, tabs and LF at either end (a view into `text`).
std::string_view Trim(std::string_view text);

// The text without its common leading indentation (a tab counts as one column).
std::string QLORemoveDefaultTabulations(std::string_view data);

// The compiled expressions of one module, in the order they were given.
using QLOPatterns = std::vector<std::unique_ptr<const RE2>>;
// Finds a module's first match in a text.
using PatternMethod = PatternMatch (*)(std::string_view data, const QLOPatterns& patterns);
// Renders one match: (matches, language bits, document path) -> HTML. Returns the empty
// text when `language` lacks QLO.HTML.
using ModuleMethod =
    std::function<std::string(const PatternMatch& matches, int language, const std::string& path)>;
// The shape of a module method bound to the renderer.
using BoundModuleMethod = std::string (Quirlo::*)(const PatternMatch& matches, int language,
                                                  const std::string& path);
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
};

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

// Free module methods (ModuleInline.cpp).
std::string ModuleSpecialCharacters(const PatternMatch& matches, int language,
                                    const std::string& path);
std::string ModuleCheckbox(const PatternMatch& matches, int language, const std::string& path);
std::string ModuleRadio(const PatternMatch& matches, int language, const std::string& path);
std::string ModuleTick(const PatternMatch& matches, int language, const std::string& path);
std::string ModuleColorSample(const PatternMatch& matches, int language, const std::string& path);
std::string ModuleExclude(const PatternMatch& matches, int language, const std::string& path);
// The shared label of checkbox ("checkbox"), radio ("radio") and tick ("tick") marks.
std::string check_html_module(std::string_view _type, const PatternMatch& matches);
// Free module method of the presentation links block (ModuleMedia.cpp).
std::string ModulePresentationLinks(const PatternMatch& matches, int language,
                                    const std::string& path);

class Quirlo {
public:
    Quirlo(const Quirlo&) = delete;
    Quirlo& operator=(const Quirlo&) = delete;

    // Renders a whole document: its first options block is read and cut out, the blocks
    // between block marks are built, everything else is copied unchanged. Returns the HTML
    // and the options (text keys to text values). Safe from many threads at once; never
    // throws.
    std::pair<std::string, Utils::DictionaryPtr> Process(std::string_view data, int language,
                                                         const std::string& path);
    // The HTML of one block, wrapped in the block division; empty without QLO.HTML.
    std::string build(std::string_view data, int language, const std::string& path);
    // The HTML of `data` analysed in `mode` (QLO.RAW, QLO.SUBITEM, QLO.SUBITEM | QLO.LINKED):
    // repeatedly the earliest module match (ties to the earlier module) is rendered and the
    // text between matches is copied unchanged. Re-entrant; nesting deeper than
    // kMaxAnalyseDepth on one thread copies the text unchanged instead, so hostile nesting
    // ends in bounded time.
    std::string Analyse(std::string_view data, int language, int mode, const std::string& path);
    // A unique HTML id for a title text, over everything this renderer has rendered.
    // Thread-safe (the cache has its own lock).
    std::string Id(std::string_view text);
    // Forgets every id handed out so far. Thread-safe.
    void ResetIds();

    // Maximum nesting of Analyse calls on one thread (includes count as nesting too).
    static constexpr int kMaxAnalyseDepth = 48;

    // The 23 module keys in trial order, and the modules by key. Never change after
    // construction.
    const std::vector<std::string>& keys() const { return keys_; }
    const std::map<std::string, QLOModule, std::less<>>& modules() const { return modules_; }
    // The module registered under `key`; null when there is none.
    const QLOModule* module(std::string_view key) const;

    // Module methods bound to the renderer. Each returns the empty text when `language`
    // lacks QLO.HTML. `path` is the document's path, passed on unchanged.
    // Titles, paragraphs, quotes (ModuleBlocks.cpp).
    std::string ModuleTitle(const PatternMatch& matches, int language, const std::string& path);
    std::string ModuleParagraph(const PatternMatch& matches, int language,
                                const std::string& path);
    std::string ModuleQuote(const PatternMatch& matches, int language, const std::string& path);
    // Text styles (ModuleInline.cpp).
    std::string ModuleBold(const PatternMatch& matches, int language, const std::string& path);
    std::string ModuleItalic(const PatternMatch& matches, int language, const std::string& path);
    std::string ModuleUnderline(const PatternMatch& matches, int language,
                                const std::string& path);
    std::string ModuleStrike(const PatternMatch& matches, int language, const std::string& path);
    std::string ModuleCodeItem(const PatternMatch& matches, int language,
                               const std::string& path);
    // Links (ModuleLink.cpp).
    std::string ModuleLink(const PatternMatch& matches, int language, const std::string& path);
    // Block modules, each defined in its own file (ModuleList.cpp, ModuleTable.cpp,
    // ModuleCodeBlock.cpp, ModuleCodeDoc.cpp, ModuleInclude.cpp, ModuleMedia.cpp).
    std::string ModuleList(const PatternMatch& matches, int language, const std::string& path);
    std::string ModuleTable(const PatternMatch& matches, int language, const std::string& path);
    std::string ModuleCodeBlock(const PatternMatch& matches, int language,
                                const std::string& path);
    std::string ModuleCodeSampleBlock(const PatternMatch& matches, int language,
                                      const std::string& path);
    std::string ModuleCodeDoc(const PatternMatch& matches, int language, const std::string& path);
    std::string ModuleInclude(const PatternMatch& matches, int language, const std::string& path);
    std::string ModuleMedia(const PatternMatch& matches, int language, const std::string& path);
    // Renders nothing: the matched text disappears.
    std::string ModuleDefault(const PatternMatch& matches, int language, const std::string& path);

private:
    friend std::unique_ptr<Quirlo> NewQuirlo();
    Quirlo();

    void add_module(std::string_view key, QLOModule module);

    std::vector<std::string> keys_;
    std::map<std::string, QLOModule, std::less<>> modules_;
    // Every id handed out, in order; guarded by ids_lock.
    std::mutex ids_lock;
    std::vector<std::string> ids_cache;
};

// The renderer with its 23 modules and an empty ids cache. The object must stay where it
// is: its bound modules hold its address.
std::unique_ptr<Quirlo> NewQuirlo();

}  // namespace Modules::Quirlo
