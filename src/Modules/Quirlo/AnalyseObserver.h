#pragma once
// A window on a rendering for tools that read documents (the linter): it is told what the
// renderer decides, in the order it decides it, and can change nothing. Rendering without
// an observer (the server's case) costs one thread-local read per rendered element.

#include <string_view>

#include "Modules/Quirlo/PatternsModel.h"
#include "Modules/Quirlo/QLOModule.h"

namespace Modules::Quirlo {

class AnalyseObserver {
  public:
    virtual ~AnalyseObserver() = default;

    // Process cut the options block [cut_from, cut_to) out of `data`; `document` is what
    // remains, the text the block marks are then searched in.
    virtual void OptionsCut(std::string_view data, std::string_view document, std::size_t cut_from,
                            std::size_t cut_to) = 0;
    // A fenced block opened by `mark` has no closing fence and runs to the end.
    virtual void Unclosed(std::string_view mark) = 0;
    // A block's text as written and as analysed (without its common indentation; the same
    // view when it had none).
    virtual void Block(std::string_view written, std::string_view analysed) = 0;
    // `module` won at the start of `matches` in an analysis in `mode`; its method is about
    // to render the match. Every view in `matches` points into the analysed text.
    virtual void Selected(const QLOModule& module, const PatternMatch& matches, int mode) = 0;

    // The observer of the calling thread's renderings (null: none, the usual case).
    static AnalyseObserver* Current() { return current; }

    // Observes the renderings made on this thread while it lives.
    class Scope {
      public:
        explicit Scope(AnalyseObserver& observer) : previous(current) { current = &observer; }
        ~Scope() { current = previous; }
        Scope(const Scope&) = delete;
        Scope& operator=(const Scope&) = delete;

      private:
        AnalyseObserver* previous;
    };

  private:
    static constinit thread_local AnalyseObserver* current;
};

}  // namespace Modules::Quirlo
