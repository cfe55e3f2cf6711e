#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Support.h"

using namespace quirlo_test;

namespace {

class TextBlocks : public ::testing::Test, public RendererTest {};

struct Case {
    std::string text;
    std::string expected;
};

std::string Quote(const std::string& head, const std::string& text) {
    return R"(<blockquote class="qlo-quote")" + head + R"(<div class="text">)" + text +
           "</div></blockquote>";
}

}  // namespace

TEST_F(TextBlocks, Titles) {
    const std::vector<Case> cases = {
        {"## Intro\n\n", Heading(2, "Intro", "Intro", "Intro")},
        // Every following line break goes with the title.
        {"# A\r\n\r\n\n\nx", Heading(1, "A", "A", "A") + "<p>x</p>"},
        // Seven hashes: level 6, and the seventh starts the text.
        {"####### Seven\n\n", Heading(6, "Seven", "# Seven", "# Seven")},
        {"#Word\n\n", Heading(1, "Word", "Word", "Word")},
        // Trailing blanks belong to the text.
        {"# Tail \n\n", Heading(1, "Tail", "Tail ", "Tail ")},
        // Equals form: the closing run ends the line; blanks before it belong to the text.
        {"== Eq  ==\n\n", Heading(2, "Eq", "Eq  ", "Eq  ")},
        {"=== A ===\n\nz", Heading(3, "A", "A ", "A ") + "<p>z</p>"},
        {"= No close\n\n", "<p>= No close</p>\n"},
        // Markup renders inside the span but stays raw in the attribute and shapes the id.
        {"# A **b** [c]\n\n",
         Heading(1, "A-b-c", "A **b** [c]", "A <b>b</b> " + Anchor("c", "self", "c", "http", "c"))},
        // No empty line after it: no title (at the very end it is a paragraph).
        {"# End", "<p># End</p>"},
    };
    for (const Case& c : cases) {
        renderer->ResetIds();
        EXPECT_EQ(Raw(c.text), c.expected) << c.text;
    }
}

TEST_F(TextBlocks, Paragraphs) {
    const std::vector<Case> cases = {
        {" \t line one\nline two  \n", "<p>line one\nline two</p>"},
        {"a\n\nb", "<p>a</p>\n<p>b</p>"},
        {"a\r\nb\r\n\r\nc", "<p>a\r\nb</p>\r\n<p>c</p>"},
        // A line of blanks is not empty: it keeps the paragraph going.
        {"a\n   \nb", "<p>a\n   \nb</p>"},
        // A quote line right under a paragraph line belongs to the paragraph.
        {"text\n> not a quote", "<p>text\n> not a quote</p>"},
        {"x *y* z", "<p>x <i>y</i> z</p>"},
    };
    for (const Case& c : cases) EXPECT_EQ(Raw(c.text), c.expected) << c.text;
}

TEST_F(TextBlocks, Quotes) {
    const std::vector<Case> cases = {
        {"> plain", Quote(">", "plain")},
        {"> [!? Q] asked",
         Quote(
             R"( data-quote-type="ask"><div class="quote-type"><span data-icon="ask"></span><span class="quote-type-name">Q</span></div>)",
             " asked")},
        {">[!!]x",
         Quote(
             R"( data-quote-type="warning"><div class="quote-type"><span data-icon="warning"></span></div>)",
             "x")},
        {"> [!info Read this] **x**",
         Quote(
             R"( data-quote-type="info"><div class="quote-type"><span data-icon="info"></span><span class="quote-type-name">Read this</span></div>)",
             " <b>x</b>")},
        {"> [!@Editor Ignored] hi",
         Quote(
             R"( data-quote-type="@Editor"><div class="quote-type"><span data-avatar="editor"></span><span class="user">editor</span></div>)",
             " hi")},
        // Only the first line needs the mark; later marks are text.
        {"> one\n> two\n> three\n\nafter", Quote(">", "one\n> two\n> three\n") + "\n<p>after</p>"},
        {">\ttabbed\r\nline", Quote(">", "tabbed\r\nline")},
    };
    for (const Case& c : cases) EXPECT_EQ(Raw(c.text), c.expected) << c.text;
}

TEST_F(TextBlocks, WithoutTheHTMLBitNothingIsWritten) {
    // Only the text between matches is left.
    EXPECT_EQ(renderer->Analyse("# T\n\n> q\n\np", 0, QLO.RAW, ""), "\n");
}
