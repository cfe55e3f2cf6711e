// Code blocks in their six fence forms, escaping, and code sample blocks.

#include <gtest/gtest.h>

#include <string>

#include "BlocksTestSupport.h"
#include "Modules/Quirlo/ModuleCodeBlock.h"

namespace {

using namespace BlocksTest;
using Modules::Quirlo::FilterHTMLSpecialCharacters;

std::string DataLine(const std::string& key, const std::string& value) {
    return R"(<li data-i18n=")" + key + R"(" data-i18n-without="true" title=")" + key + R"(">)" +
           R"(<span data-icon=")" + key + R"("></span><span data-i18n=")" + key + R"(">)" + key +
           R"(</span><span class="value">)" + value + "</span></li>";
}

// The whole panel of a code block, written out piece by piece.
std::string Panel(const std::string& type, std::size_t characters, std::size_t lines,
                  const std::string& escaped) {
    std::string items;
    for (std::size_t i = 0; i < lines; ++i) items += "<li></li>";
    return R"(<div class="qlo-code-block" data-type=")" + type + R"(" data-processed="false">)" +
           R"(<ul class="data"><li><span data-icon=")" + type + R"("></span></li>)" +
           DataLine("type", type) + DataLine("characters", std::to_string(characters)) +
           DataLine("lines", std::to_string(lines)) + "</ul>" + R"(<div class="code">)" +
           R"(<ol class="lines">)" + items + R"(<pre class="content">)" + escaped +
           "</pre></div></div>";
}

TEST(FilterHTMLSpecialCharacters, EscapesOnlyTheThree) {
    const std::pair<std::string, std::string> cases[] = {
        {"", ""},
        {"plain", "plain"},
        {"a<b>c&d", "a&lt;b&gt;c&amp;d"},
        {"&amp;", "&amp;amp;"},
        {"\"quoted\" 'single'", "\"quoted\" 'single'"},
        {"<<>>&&", "&lt;&lt;&gt;&gt;&amp;&amp;"},
        {"end<", "end&lt;"},
    };
    for (const auto& [input, expected] : cases) {
        EXPECT_EQ(FilterHTMLSpecialCharacters(input), expected) << input;
    }
}

TEST(CodeBlock, EverySixFenceFormReadsItsOwnGroups) {
    const std::string expected = Panel("py", 9, 2, "\nx=1\ny=2\n");
    const std::string fences[] = {"```", "` ` `", "'''", "' ' '", "\"\"\"", "\" \" \""};
    for (const std::string& fence : fences) {
        EXPECT_EQ(Raw(fence + "Py\nx=1\ny=2\n" + fence), expected) << fence;
    }
}

TEST(CodeBlock, EdgeCases) {
    // No type after the fence.
    EXPECT_EQ(Raw("```\nx\n```"), Panel("unamed", 3, 1, "\nx\n"));
    // Six double quotes: nothing at all between the fences.
    EXPECT_EQ(Raw("\"\"\"\"\"\""), "UNKNOWN_BLOCK");
    // On one line the whole rest of the line is the type.
    EXPECT_EQ(Raw("```Py x```"), Panel("py x", 0, 0, ""));
    // Special characters are escaped, quotes are not.
    EXPECT_EQ(Raw("```html\na<b & \"c\"\n```"), Panel("html", 11, 1, "\na&lt;b &amp; \"c\"\n"));
    // A block whose last line runs into the closing fence counts one line less.
    EXPECT_EQ(Raw("```c\na\nb```"), Panel("c", 4, 1, "\na\nb"));
    // CR LF counts as one line break, in the count and in the lines.
    EXPECT_EQ(Raw("```c\r\na\r\nb\r\n```"), Panel("c", 8, 2, "\r\na\r\nb\r\n"));
    // Text around the block is kept by the analysis.
    EXPECT_EQ(Raw("```c\na\n``` after"), Panel("c", 3, 1, "\na\n") + "<p>after</p>");
}

TEST(CodeBlock, NothingWithoutHTML) {
    EXPECT_EQ(Module("code_block", "```py\nx\n```", 0), "");
    EXPECT_EQ(
        Module("code_sample_block", "<code-sample-block>```js\na\n```</code-sample-block>", 0), "");
}

std::string Tab(const std::string& type) {
    return R"(<li data-language=")" + type + R"(" data-i18n=")" + type + R"(" title=")" + type +
           R"(" data-selected="true">)" + type + "</li>";
}

TEST(CodeSampleBlock, TabsAndPanelsInOrder) {
    const std::string input =
        "<code-sample-block>\nintro\n```js\na\n```\nbetween\n```css\nb {}\n```\nend\n"
        "</code-sample-block>";
    EXPECT_EQ(Raw(input), R"(<div class="qlo-code-sample-block" data-processed="false">)"
                          R"(<nav class="languages"><ul>)" +
                              Tab("js") + Tab("css") + "</ul></nav>" + R"(<div class="content">)" +
                              Panel("js", 3, 1, "\na\n") + Panel("css", 6, 1, "\nb {}\n") +
                              "</div></div>");
}

TEST(CodeSampleBlock, Attributes) {
    const std::string empty_tail =
        R"( data-processed="false"><nav class="languages"><ul></ul></nav><div class="content"></div></div>)";
    // An id only: the default class, then the attributes as written.
    EXPECT_EQ(Raw(R"(<code-sample-block id="s1"></code-sample-block>)"),
              R"(<div class="qlo-code-sample-block" id="s1")" + empty_tail);
    // Classes given in the tag replace the default one and stay in the copied attributes.
    EXPECT_EQ(Raw(R"(<code-sample-block class=" a  b "></code-sample-block>)"),
              R"(<div class="a b" class=" a  b ")" + empty_tail);
    // Any letter case.
    EXPECT_EQ(Raw("<CODE-SAMPLE-BLOCK></Code-Sample-Block>"),
              R"(<div class="qlo-code-sample-block")" + empty_tail);
}

TEST(CodeSampleBlock, OpeningTagAloneIsNoSampleBlock) {
    const std::string html = Raw("<code-sample-block>\n\n```js\na\n```\n");
    EXPECT_EQ(html.find("qlo-code-sample-block"), std::string::npos) << html;
    EXPECT_NE(html.find(Panel("js", 3, 1, "\na\n")), std::string::npos) << html;
}

}  // namespace
