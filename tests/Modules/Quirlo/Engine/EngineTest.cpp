#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Support.h"

using namespace quirlo_test;

namespace {

class Engine : public ::testing::Test, public RendererTest {};

}  // namespace

TEST_F(Engine, FencedBlockRendersBetweenMarksAndCopiesTheRest) {
    const std::string document = "before\n```qlo\n# Title\n\ntext\n```\nafter";
    // The line break after the block word belongs to the block and no module takes it.
    EXPECT_EQ(Html(document),
              "before\n" + Block("\n" + Heading(1, "Title", "Title", "Title") + "<p>text</p>") +
                  "\nafter");
}

TEST_F(Engine, BlockMarkForms) {
    struct Case {
        std::string document;
        std::string expected;
    };
    const std::vector<Case> cases = {
        // Block words in any letter case, and both names.
        {"```QLO\nx\n```", Block("\n<p>x</p>")},
        {"```quirlo\nx\n```", Block("\n<p>x</p>")},
        {"  '''qlo\nx\n'''", Block("\n<p>x</p>")},
        {"\"\"\"qlo\nx\n\"\"\"", Block("\n<p>x</p>")},
        {"` ` ` qlo\nx\n` ` ` \ny", Block("\n<p>x</p>") + "\ny"},
        // The closing fence may follow blank lines and indentation; the rest of its
        // line stays outside.
        {"```qlo\nx\n\n   ```tail\ny", Block("\n<p>x</p>") + "tail\ny"},
        // A fence with a space before the word is closed only by a fence with that space.
        {"``` qlo\nA\n```\nB\n``` \nC", Block("\n<p>A\n```\nB</p>") + "\nC"},
        {"``` qlo\nA\n```\nB", Block("\n<p>A\n```\nB</p>")},
        // No closing mark: the block runs to the end.
        {"a\n```qlo\nx", "a\n" + Block("\n<p>x</p>")},
        // The HTML-comment form ends at the next mark of either form.
        {"<!-- [[qlo]] -->\nx\n```qlo\nafter", Block("\n<p>x</p>") + "\nafter"},
        {"<!--[[Markdown]]-->\n# T\n\n<!-- [[ qlo ]] -->z",
         Block("\n" + Heading(1, "T", "T", "T")) + "z"},
        // A document without marks comes back unchanged.
        {"plain *text* [x]\n", "plain *text* [x]\n"},
        // A mark needs to start its line (after blanks and tabs).
        {"see ```qlo here", "see ```qlo here"},
        // The block is un-indented before it is analysed.
        {"```qlo\n    a\n      b\n```", Block("\n<p>a\n  b</p>")},
    };
    for (const Case& c : cases) EXPECT_EQ(Html(c.document), c.expected) << c.document;
}

TEST_F(Engine, BlockMarkQuotedMidLineDoesNotOpenABlock) {
    // The second line holds the real mark; the text of the first is copied unchanged.
    EXPECT_EQ(Html("see ```qlo\n```qlo\nx\n```"), "see ```qlo\n" + Block("\n<p>x</p>"));
}

TEST_F(Engine, TitleOnTheLastLineOfAFencedBlockIsNoTitle) {
    // The closing fence's match starts at the empty line, so the title line keeps one break.
    EXPECT_EQ(Html("```qlo\n# T\n\n```").find("<h1"), std::string::npos);
    // Before a closing comment mark the empty line stays in the block.
    EXPECT_NE(Html("<!-- [[qlo]] -->\n# T\n\n<!-- [[qlo]] -->").find("<h1"), std::string::npos);
}

TEST_F(Engine, AMatchThatKeepsLosingTiesIsTakenWhenItsTurnComes) {
    // The paragraph starts where each escape starts and loses to it every time.
    EXPECT_EQ(Raw("\\\\\\\\ab\ncd\n\nef"), "\\\\<p>ab\ncd</p>\n<p>ef</p>");
}

TEST_F(Engine, OptionsBlock) {
    const auto [html, options] = renderer->Process(
        "```qlo-options\ntitle = Home\na=b=c\nno equals here\n  = empty key\n```\nBody\n"
        "```quirlo-options\nsecond=1\n```",
        QLO.HTML, "doc.md");
    // Only the first options block is read and cut out; the second stays in the document
    // (where its fence opens a block).
    EXPECT_EQ(html.rfind("\nBody\n", 0), 0u);
    EXPECT_NE(html.find("second=1"), std::string::npos);
    ASSERT_EQ(options->size(), 3u);
    EXPECT_EQ(*options->at("title").As<std::string>(), "Home");
    EXPECT_EQ(*options->at("a").As<std::string>(), "b=c");
    EXPECT_EQ(*options->at("").As<std::string>(), "empty key");
}

TEST_F(Engine, OptionsLaterLineWinsAndCRLFLinesAreNotRead) {
    const auto [html, options] =
        renderer->Process("```QLO-OPTIONS \r\nk=1\r\nk=2\r\nz = 3\nz=4\n```", QLO.HTML, "");
    EXPECT_EQ(html, "");
    EXPECT_EQ(options->count("k"), 0u);
    EXPECT_EQ(*options->at("z").As<std::string>(), "4");
}

TEST_F(Engine, WithoutTheHTMLBitBlocksVanish) {
    const auto [html, options] =
        renderer->Process("```qlo-options\nt=1\n```a\n```qlo\n# T\n\nx\n```\nb", 0, "doc.md");
    EXPECT_EQ(html, "a\n\nb");
    EXPECT_EQ(options->size(), 1u);
    EXPECT_EQ(renderer->build("x", 0, ""), "");
    // Modules render nothing either, so matched text disappears.
    EXPECT_EQ(renderer->Analyse("a **b** c", 0, QLO.SUBITEM, ""), "a  c");
}

TEST_F(Engine, EarliestMatchWinsAndTiesGoToTheEarlierModule) {
    // special_characters (first) and paragraph (twelfth) both start at 0.
    EXPECT_EQ(Raw("\\*x"), "*<p>x</p>");
    // Inline modules compete at block level too; paragraph starts earlier here.
    EXPECT_EQ(Raw("a **b**"), "<p>a <b>b</b></p>");
    // checkbox (18th) and link (23rd) both read [x]: checkbox wins.
    EXPECT_EQ(
        Inline("[x] [y]"),
        R"(<label class="qlo-icon checkbox"><input type="checkbox" readonly onclick="return false;" checked /><span data-icon="checkbox"></span></label> )" +
            Anchor("y", "self", "y", "http", "y"));
}

TEST_F(Engine, CandidatesByMode) {
    // Inside a link's text: no link, escape or exclusion, but styles still work.
    EXPECT_EQ(Linked("\\* [[!x]] http://a.b **b**"), "\\* [[!x]] http://a.b <b>b</b>");
    // SUBITEM: no block modules (no paragraph, no title).
    EXPECT_EQ(Inline("# T\n\nline"), "# T\n\nline");
}

TEST_F(Engine, SearchesSeeOnlyTheRemainingText) {
    // The escape ends mid-line, yet the paragraph's "^" matches where the remaining text
    // starts. The title failed on the whole text, so it is not tried again in this call.
    EXPECT_EQ(Raw("\\*# T\n\n"), "*<p># T</p>\n");
    // The character before a mark is copied in front of the element.
    EXPECT_EQ(Inline("**a**b**c**"), "<b>a</b>b<b>c</b>");
}

TEST_F(Engine, IdsAreUniqueWithinASequence) {
    // Outside a rendering, Id calls of one thread form one sequence, as inside a rendering.
    EXPECT_EQ(renderer->Id("Hello World!"), "Hello-World");
    EXPECT_EQ(renderer->Id("Hello World!"), "Hello-World-2");
    EXPECT_EQ(renderer->Id("Hello  World"), "Hello-World-3");
    EXPECT_EQ(renderer->Id("Hello World 4"), "Hello-World-4");
    EXPECT_EQ(renderer->Id("Hello World"), "Hello-World-5");
    EXPECT_EQ(renderer->Id("!!!"), "");
    EXPECT_EQ(renderer->Id("?"), "-2");
    EXPECT_EQ(renderer->Id(""), "-3");
    // Only one end loses its hyphen, the start first.
    EXPECT_EQ(renderer->Id("-Intro-"), "Intro-");
    EXPECT_EQ(renderer->Id("Intro!"), "Intro");
    EXPECT_EQ(renderer->Id("intro"), "intro");
    // Non-ASCII bytes are no id characters.
    EXPECT_EQ(renderer->Id("Caf\xc3\xa9 au lait"), "Caf-au-lait");
    renderer->ResetIds();
    EXPECT_EQ(renderer->Id("Hello World!"), "Hello-World");
}

TEST_F(Engine, TitleIdsStartAfreshWithEveryRendering) {
    const std::string document = "```qlo\n# Hello World!\n\n# Hello World!\n\nx\n```";
    const std::string first = Html(document);
    EXPECT_NE(first.find(R"(id="Hello-World")"), std::string::npos);
    EXPECT_NE(first.find(R"(id="Hello-World-2")"), std::string::npos);
    // Ids taken outside the rendering, or by an earlier one, do not count.
    renderer->Id("Hello World!");
    EXPECT_EQ(Html(document), first);
    EXPECT_EQ(Html("```qlo\n# Hello World!\n\ny\n```").find("Hello-World-"), std::string::npos);
    // A suffixed title text and a repeated one do not collide within one rendering.
    const std::string mixed = Html("```qlo\n# A 2\n\n# A\n\n# A\n\n# A\n\nx\n```");
    for (const char* id : {R"(id="A-2")", R"(id="A")", R"(id="A-3")", R"(id="A-4")"}) {
        EXPECT_NE(mixed.find(id), std::string::npos) << id << mixed;
    }
}

TEST_F(Engine, ManyEqualTitlesStayUnique) {
    std::string text;
    for (int i = 0; i < 3000; ++i) text += "# Same\n\n";
    const std::string html = Raw(text);
    EXPECT_NE(html.find(R"(id="Same")"), std::string::npos);
    EXPECT_NE(html.find(R"(id="Same-3000")"), std::string::npos);
    EXPECT_EQ(html.find(R"(id="Same-3001")"), std::string::npos);
}

TEST(PatternMethods, CodeSampleBlockNeedsItsClosingTag) {
    const auto renderer = Modules::Quirlo::NewQuirlo();
    const auto& patterns = renderer->modules.at("code_sample_block").patterns;
    const std::string text = "a <Code-Sample-Block id=\"x\">in</code-sample-block> b";
    const auto m = Modules::Quirlo::CodeSampleBlockModelMethod(text, patterns);
    ASSERT_TRUE(m.Ok);
    EXPECT_EQ(m.Groups[0], "<Code-Sample-Block id=\"x\">in</code-sample-block>");
    EXPECT_EQ(m.Groups[1], " id=\"x\"");
    EXPECT_EQ(m.Groups[2], "in");
    EXPECT_EQ(m.Span[0], 2);
    EXPECT_EQ(m.Span[1], static_cast<long>(text.size()) - 2);
    EXPECT_FALSE(Modules::Quirlo::CodeSampleBlockModelMethod("<code-sample-block>x", patterns).Ok);
}

TEST(PatternMethods, BoldOrItalicLeavesThePrecedingCharacterOut) {
    const auto renderer = Modules::Quirlo::NewQuirlo();
    const auto& patterns = renderer->modules.at("bold").patterns;
    const auto m = Modules::Quirlo::BoldOrItalicModelMethod("ab**c*d**", patterns);
    ASSERT_TRUE(m.Ok);
    ASSERT_EQ(m.Groups.size(), 2u);
    EXPECT_EQ(m.Groups[0], "**c*d**");
    EXPECT_EQ(m.Groups[1], "c*d");
    EXPECT_EQ(m.Span[0], 2);
    EXPECT_EQ(m.Span[1], 9);
    const auto at_start = Modules::Quirlo::BoldOrItalicModelMethod("**x**", patterns);
    EXPECT_EQ(at_start.Span[0], 0);
    EXPECT_EQ(at_start.Groups[1], "x");
}

// A long text is analysed without reading which bytes it holds, and the modules that start
// lines find them in one list of the text's line starts: a section repeated past that length
// renders as the section alone does, repeated, whatever the line breaks.
TEST_F(Engine, ALongTextRendersAsItsSectionsDoAlone) {
    const std::vector<std::string> sections = {
        "Some **bold** and *italic* text with a [http://a.b/c link] and ``code``.\n"
        "- one\n- two\n  - nested [x]\n> a quote (-) {v}\n\n"
        "'''js\nlet x = 1 < 2;\n'''\n\n[|\n|^ a | b\n| 1 | 2\n|]\n\n",
        "plain line\r\nnext __line__\r\n\r\n1. first\r\n2. second\r\n\r\n",
        "[[include missing.md]]\n~~old~~\n\n= Not a title\n\n",
    };
    for (const std::string& section : sections) {
        std::string text;
        std::string expected;
        const std::string alone = Raw(section);
        while (text.size() < 40000) {
            text += section;
            expected += alone;
        }
        EXPECT_EQ(Raw(text), expected) << section;
    }
}
