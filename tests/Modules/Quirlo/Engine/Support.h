#pragma once
// Shared helpers of the renderer tests.

#include <memory>
#include <string>
#include <string_view>

#include "Modules/Quirlo/Quirlo.h"

namespace quirlo_test {

using Modules::Quirlo::QLO;

// The wrapper that build puts around every block.
inline const std::string kOpen =
    R"(<div class="qlo quirlo" data-dictionary-processed="false" data-menu-processed="false">)";
inline const std::string kClose = R"(<div class="qlo-process-and-loaded"></div></div>)";

inline std::string Block(const std::string& inner) { return kOpen + inner + kClose; }

inline std::string Heading(int level, const std::string& id, const std::string& title,
                           const std::string& inner) {
    const std::string n = std::to_string(level);
    return "<h" + n + R"( class="qlo-title" id=")" + id + R"(" title=")" + title +
           R"(" data-test="jojo"><span>)" + inner + "</span></h" + n + ">";
}

inline std::string Anchor(const std::string& href, const std::string& window,
                          const std::string& title, const std::string& protocol,
                          const std::string& inner) {
    return R"(<a href=")" + href + R"(" target="_)" + window + R"(" title=")" + title +
           R"(" data-protocol=")" + protocol + R"(">)" + inner + "</a>";
}

// A fresh renderer per test. Analyse called outside a rendering takes its ids from the
// thread's own sequence, which starts over here, so ids start from nothing.
class RendererTest {
  protected:
    RendererTest() { renderer->ResetIds(); }

    std::unique_ptr<Modules::Quirlo::Quirlo> renderer = Modules::Quirlo::NewQuirlo();

    std::string Raw(std::string_view text) {
        return renderer->Analyse(text, QLO.HTML, QLO.RAW, "doc.md");
    }
    std::string Inline(std::string_view text) {
        return renderer->Analyse(text, QLO.HTML, QLO.SUBITEM, "doc.md");
    }
    std::string Linked(std::string_view text) {
        return renderer->Analyse(text, QLO.HTML, QLO.SUBITEM | QLO.LINKED, "doc.md");
    }
    std::string Html(std::string_view document) {
        return renderer->Process(document, QLO.HTML, "doc.md").first;
    }
};

}  // namespace quirlo_test
