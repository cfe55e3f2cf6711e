#pragma once
// The Quirlo renderer: turns the Quirlo blocks of a document into HTML with a table of
// pattern-driven modules. One renderer is built at start-up and shared by every request
// thread; it is read-only after construction. What changes during a rendering (the title
// ids handed out, the byte budget of includes) belongs to that rendering's context.
//
// Module methods come in two shapes. Free modules are plain functions
// (matches, language, path) -> HTML. Modules bound to the renderer are member functions of
// `Quirlo` with the same parameters; the table binds them to the renderer when it is built,
// so they can call `Analyse`, `build`, `Process` and `Id`.

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "Modules/Quirlo/PatternsModel.h"
#include "Modules/Quirlo/QLOConstants.h"
#include "Modules/Quirlo/QLOModule.h"
#include "Modules/Quirlo/RenderingContext.h"
#include "Utils/Value.h"

namespace Modules::Quirlo {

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
    // and the options (text keys to text values). An outermost call is a rendering of its
    // own, with title ids starting afresh; a call made inside a rendering (an include)
    // shares that rendering's ids. Safe from many threads at once; never throws.
    std::pair<std::string, Utils::DictionaryPtr> Process(std::string_view data, int language,
                                                         const std::string& path);

    // What `Render` gives besides Process's HTML and options.
    struct Rendering {
        std::string html;
        Utils::DictionaryPtr options;
        // Includes would have taken the page past the byte limit and were refused: the HTML
        // is incomplete and must not be served as the page.
        bool exceeded = false;
        // Every answer the file system gave the rendering (when asked to record), in order.
        std::vector<FileObservation> observations;
    };
    // Process as an outermost rendering, with at most `byte_limit` bytes added by includes
    // and, when `record` is set, the file system's answers logged. Must not be called from
    // inside a rendering.
    Rendering Render(std::string_view data, int language, const std::string& path,
                     std::size_t byte_limit, bool record);
    // The HTML of one block, wrapped in the block division; empty without QLO.HTML.
    std::string build(std::string_view data, int language, const std::string& path);
    // The HTML of `data` analysed in `mode` (QLO.RAW, QLO.SUBITEM, QLO.SUBITEM | QLO.LINKED):
    // repeatedly the earliest module match (ties to the earlier module) is rendered and the
    // text between matches is copied unchanged. Re-entrant; nesting deeper than
    // kMaxAnalyseDepth calls on one thread (kMaxInlineDepth for inline modes) copies the text
    // unchanged instead, so hostile nesting ends in bounded time.
    std::string Analyse(std::string_view data, int language, int mode, const std::string& path);
    // Analyse, appending to `response` instead of returning a text of its own (what is
    // appended is exactly what Analyse returns).
    void AnalyseInto(std::string& response, std::string_view data, int language, int mode,
                     const std::string& path);
    // A unique HTML id for a title text within the rendering in progress on this thread
    // (outside any rendering, within the calling thread's own sequence of ids).
    std::string Id(std::string_view text);
    // Forgets the ids handed out so far by the rendering in progress on this thread (outside
    // any rendering: by the calling thread's own sequence).
    void ResetIds();

    // Maximum nesting of Analyse calls on one thread (includes count as nesting too), and of
    // those in an inline mode (styles in styles: legitimate text nests a handful deep).
    static constexpr int kMaxAnalyseDepth = 48;
    static constexpr int kMaxInlineDepth = 16;

    // The 23 module keys in trial order, and the modules by key (an unregistered module has
    // an empty `method`). Fixed at construction.
    const std::vector<std::string> keys;
    const std::map<std::string, QLOModule, std::less<>> modules;

    // Module methods bound to the renderer. Each returns the empty text when `language`
    // lacks QLO.HTML. `path` is the document's path, passed on unchanged.
    // Titles, paragraphs, quotes (ModuleParagraph.cpp).
    std::string ModuleTitle(const PatternMatch& matches, int language, const std::string& path);
    std::string ModuleParagraph(const PatternMatch& matches, int language, const std::string& path);
    std::string ModuleQuote(const PatternMatch& matches, int language, const std::string& path);
    // Text styles (ModuleInline.cpp).
    std::string ModuleBold(const PatternMatch& matches, int language, const std::string& path);
    std::string ModuleItalic(const PatternMatch& matches, int language, const std::string& path);
    std::string ModuleUnderline(const PatternMatch& matches, int language, const std::string& path);
    std::string ModuleStrike(const PatternMatch& matches, int language, const std::string& path);
    std::string ModuleCodeItem(const PatternMatch& matches, int language, const std::string& path);
    // Links (ModuleLink.cpp).
    std::string ModuleLink(const PatternMatch& matches, int language, const std::string& path);
    // Block modules, each defined in its own file (ModuleList.cpp, ModuleTable.cpp,
    // ModuleCodeBlock.cpp, ModuleCodeDoc.cpp, ModuleInclude.cpp, ModuleMedia.cpp).
    std::string ModuleList(const PatternMatch& matches, int language, const std::string& path);
    std::string ModuleTable(const PatternMatch& matches, int language, const std::string& path);
    std::string ModuleCodeBlock(const PatternMatch& matches, int language, const std::string& path);
    std::string ModuleCodeSampleBlock(const PatternMatch& matches, int language,
                                      const std::string& path);
    std::string ModuleCodeDoc(const PatternMatch& matches, int language, const std::string& path);
    std::string ModuleInclude(const PatternMatch& matches, int language, const std::string& path);
    std::string ModuleMedia(const PatternMatch& matches, int language, const std::string& path);
    // Renders nothing: the matched text disappears.
    std::string ModuleDefault(const PatternMatch& matches, int language, const std::string& path);

    // What `append` writes to an empty text: the returning form of an Append method.
    std::string Collected(BoundAppendMethod append, const PatternMatch& matches, int language,
                          const std::string& path);

    // The module methods the analysis calls most, appending to `html` exactly what the method
    // of the same name above returns (those return what these append to an empty text).
    void AppendTitle(std::string& html, const PatternMatch& matches, int language,
                     const std::string& path);
    void AppendParagraph(std::string& html, const PatternMatch& matches, int language,
                         const std::string& path);
    void AppendQuote(std::string& html, const PatternMatch& matches, int language,
                     const std::string& path);
    void AppendBold(std::string& html, const PatternMatch& matches, int language,
                    const std::string& path);
    void AppendItalic(std::string& html, const PatternMatch& matches, int language,
                      const std::string& path);
    void AppendUnderline(std::string& html, const PatternMatch& matches, int language,
                         const std::string& path);
    void AppendStrike(std::string& html, const PatternMatch& matches, int language,
                      const std::string& path);
    void AppendCodeItem(std::string& html, const PatternMatch& matches, int language,
                        const std::string& path);
    void AppendLink(std::string& html, const PatternMatch& matches, int language,
                    const std::string& path);
    void AppendList(std::string& html, const PatternMatch& matches, int language,
                    const std::string& path);
    void AppendTable(std::string& html, const PatternMatch& matches, int language,
                     const std::string& path);
    void AppendCodeBlock(std::string& html, const PatternMatch& matches, int language,
                         const std::string& path);

  private:
    friend std::unique_ptr<Quirlo> NewQuirlo();
    Quirlo();

    // The registered modules in trial order, so that an analysis needs no key lookups.
    const std::vector<const QLOModule*> trial_order;
    // For each mode below 4 (every mode the modules use), those of `trial_order` that take
    // part in an analysis in that mode.
    const std::array<std::vector<const QLOModule*>, 4> trial_order_by_mode;
    // For each of those modes, the `required_bits` of its modules or-ed together, and whether
    // every one of them has some (a text without any of those bytes is then copied as it is).
    const std::array<std::uint32_t, 4> required_by_mode;
    const std::array<bool, 4> every_module_requires;
    // build, appending to `html` instead of returning a text of its own.
    void BuildInto(std::string& html, std::string_view data, int language, const std::string& path);
};

// The renderer with its 23 modules. The object must stay where it
// is: its bound modules hold its address.
std::unique_ptr<Quirlo> NewQuirlo();

}  // namespace Modules::Quirlo
