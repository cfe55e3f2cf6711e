#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Support.h"

using namespace quirlo_test;

namespace {

class InlineModules : public ::testing::Test, public RendererTest {};

struct Case {
    std::string text;
    std::string expected;
};

std::string Check(const std::string& class_type, const std::string& input_type,
                  const std::string& flags, const std::string& icon) {
    return R"(<label class="qlo-icon )" + class_type + R"("><input type=")" + input_type +
           R"(" readonly onclick="return false;")" + flags + R"( /><span data-icon=")" + icon +
           R"("></span></label>)";
}

std::string Color(const std::string& color) {
    return R"(<span class="qlo-color-sample" style="background-color:)" + color + R"(" title=")" +
           color + R"("><span data-sample=")" + color + R"("></span><span class="color">)" + color +
           "</span></span>";
}

}  // namespace

TEST_F(InlineModules, EscapesAndTextStyles) {
    const std::vector<Case> cases = {
        {"\\*not italic*", "*not italic*"},
        {"\\(\\{\\[\\\\", "({[\\"},
        // Only five characters can be escaped.
        {"a\\_b \\~c \\x", "a\\_b \\~c \\x"},
        {"**bold** x", "<b>bold</b> x"},
        {"x**b**", "x<b>b</b>"},
        // A backslash before "**" prevents bold there; what is left reads as italic.
        {"\\**b**", "*<i>b</i>*"},
        {"**a *b* c**", "<b>a <i>b</i> c</b>"},
        {"*a **b** c*", "<i>a <b>b</b> c</i>"},
        {"**two\nlines**", "<b>two\nlines</b>"},
        {"__under__ ~~gone~~", "<u>under</u> <del>gone</del>"},
        {"__a_b__ ~~a~b~~", "<u>a_b</u> <del>a~b</del>"},
        // One pair of backquotes is no code item; two are, and markup inside still renders.
        {"`x` and ``y **z** <t>``", "`x` and <code>y <b>z</b> <t></code>"},
        {"__~~``*deep*``~~__", "<u><del><code><i>deep</i></code></del></u>"},
        {"** not closed", "** not closed"},
    };
    for (const Case& c : cases) EXPECT_EQ(Inline(c.text), c.expected) << c.text;
}

TEST_F(InlineModules, FormLikeMarks) {
    const std::vector<Case> cases = {
        {"[-]", Check("checkbox", "checkbox", " disabled", "checkbox")},
        {"[x]", Check("checkbox", "checkbox", " checked", "checkbox")},
        {"[X]", Check("checkbox", "checkbox", " checked", "checkbox")},
        {"[ ]", Check("checkbox", "checkbox", "", "checkbox")},
        {"(-)", Check("radio-button", "radio", " disabled", "radio_button")},
        {"(X)", Check("radio-button", "radio", " checked", "radio_button")},
        {"( )", Check("radio-button", "radio", "", "radio_button")},
        {"{W}", Check("tick", "checkbox", " disabled", "tick")},
        {"{v}", Check("tick", "checkbox", " checked", "tick")},
        {"{x}", Check("tick", "checkbox", "", "tick")},
        {"a [x] b", "a " + Check("checkbox", "checkbox", " checked", "checkbox") + " b"},
    };
    for (const Case& c : cases) EXPECT_EQ(Inline(c.text), c.expected) << c.text;
}

TEST_F(InlineModules, ColourSamplesAndExclusions) {
    const std::vector<Case> cases = {
        {"[[#fff]]", Color("#fff")},
        {"[[#A0b1C2d3]]", Color("#A0b1C2d3")},
        // The named form keeps everything after the word, trailing blanks included.
        {"[[color light blue ]]", Color("light blue ")},
        {"[[COLOR\tred]]", Color("red")},
        // Nine digits are no hash colour: the text is a bracketed link instead.
        {"[[#123456789]]",
         Anchor("[#123456789", "self", "[#123456789", "http", "[#123456789") + "]"},
        {"[[!a *b* [c]\nd]]", "<span class=\"qlo-excluded\">a *b* [c]\nd</span>"},
        {"x [[!]] y", "x <span class=\"qlo-excluded\"></span> y"},
    };
    for (const Case& c : cases) EXPECT_EQ(Inline(c.text), c.expected) << c.text;
}

TEST_F(InlineModules, WithoutTheHTMLBitEveryModuleRendersNothing) {
    const auto matches = Modules::Quirlo::PatternMatch{};
    EXPECT_EQ(Modules::Quirlo::ModuleCheckbox(matches, 0, ""), "");
    EXPECT_EQ(Modules::Quirlo::ModuleSpecialCharacters(matches, 0, ""), "");
    EXPECT_EQ(Modules::Quirlo::ModuleColorSample(matches, 0, ""), "");
    EXPECT_EQ(Modules::Quirlo::ModuleExclude(matches, 0, ""), "");
    EXPECT_EQ(renderer->ModuleBold(matches, 0, ""), "");
    EXPECT_EQ(renderer->Analyse("[x] (x) {v} [[#fff]] [[!e]] ``c`` \\*", 0, QLO.SUBITEM, ""),
              "      ");
}

// Which modules take part is read off the bytes of the text, eight at a time with a tail:
// a mark whose bytes first appear anywhere in a long plain run, at any offset within a round
// or in the tail, is still rendered.
TEST_F(InlineModules, AMarkAfterALongPlainRunRendersAtAnyOffset) {
    const std::vector<Case> marks = {
        {"**b**", "<b>b</b>"},
        {"*i*", "<i>i</i>"},
        {"__u__", "<u>u</u>"},
        {"~~s~~", "<del>s</del>"},
        {"``c``", "<code>c</code>"},
        {"\\*", "*"},
        {"[x]", Check("checkbox", "checkbox", " checked", "checkbox")},
        {"(-)", Check("radio-button", "radio", " disabled", "radio_button")},
        {"[[#fff]]", Color("#fff")},
        {"[[!kept]]", R"(<span class="qlo-excluded">kept</span>)"},
    };
    for (const std::size_t plain : {0u, 1u, 7u, 8u, 9u, 119u, 120u, 127u, 128u, 129u, 1000u}) {
        const std::string run(plain, 'a');
        for (const Case& mark : marks) {
            EXPECT_EQ(Inline(run + mark.text), run + mark.expected) << plain << " " << mark.text;
            EXPECT_EQ(Inline(run + mark.text + run), run + mark.expected + run)
                << plain << " " << mark.text;
        }
    }
}
