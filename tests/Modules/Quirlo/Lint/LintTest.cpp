// The linter: each trap found where the renderer falls into it, at the right place, and
// nowhere else; the rendering itself is never touched.

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "Modules/Quirlo/AnalyseObserver.h"
#include "Modules/Quirlo/Lint.h"
#include "Support/TempTree.h"

namespace {

using Modules::Quirlo::Lint;
using Modules::Quirlo::LintFinding;
using Modules::Quirlo::QLO;

struct TrapCase {
    const char* id;
    std::string text;
    std::size_t line;
    std::size_t column;
    // A piece the message must hold (the suggested writing, mostly).
    std::string says;
};

// One row per trap: the text as a new author wrote it and where the trap starts.
const std::vector<TrapCase> kTrapCases = {
    {"word-list", "```qlo\nYes. All data ships daily.\n```\n", 2, 1, "&#89;es."},
    {"word-list", "```qlo\nNote. The API is frozen.\n\nText\n```\n", 2, 1, "&#78;ote."},
    {"number-list", "```qlo\n2024. The year we shipped.\n```\n", 2, 1, "2024&#46;"},
    {"number-list", "```qlo\n3.5 million people came.\n```\n", 2, 1, "3&#46;5"},
    {"word-list", "```qlo\ne.g. this one, then more.\n```\n", 2, 1, "&#101;.g."},
    {"glued-mark", "```qlo\n**Tidewater** predicts the tide.\n```\n", 2, 1,
     "<b>Tidewater</b> predicts"},
    {"glued-mark", "```qlo\n-5 degrees tonight.\n```\n", 2, 1, "&#45;5 degrees"},
    {"hash-list", "```qlo\n# Title\nText right under it.\n```\n", 2, 1, "\"# Title\""},
    {"title-at-block-end", "```qlo\nText\n\n## Outro\n```\n", 4, 1, "\"## Outro\""},
    {"underlined-title", "```qlo\nTitle\n=====\n\nText\n```\n", 3, 1, "## Title"},
    {"numbered-title", "```qlo\n#1 priority\n\nText\n```\n", 2, 1, "&#35;1 priority"},
    {"single-backquotes", "```qlo\nRun `make` first.\n```\n", 2, 5, "``make``"},
    {"empty-item", "```qlo\nAbove\n\n---\n\nBelow\n```\n", 4, 1, "<hr>"},
    {"glued-block", "```qlo\nItems:\n- one\n- two\n```\n", 3, 1, "\"- one\""},
    {"glued-block", "```qlo\n[|\n| a | \"b\\\" |\n|]\n```\n", 2, 1, "[|"},
    {"paren-link", "```qlo\nThe file (about 300 KB) was sent.\n```\n", 2, 10, "\\(about 300 KB)"},
    {"paren-link", "```qlo\nA bug (reported by @marta).\n```\n", 2, 7, "\\(reported by @marta)"},
    {"md-link", "```qlo\nSee [the docs](/x) first.\n```\n", 2, 5, "[the docs](/x )"},
    {"md-image", "```qlo\nLogo: ![logo](/img.png)\n```\n", 2, 7, "((!image /img.png logo))"},
    {"bracket-link", "```qlo\nAs written [sic] here.\n```\n", 2, 12, "\\[sic]"},
    {"email-case", "```qlo\nMail Someone@Example.org today.\n```\n", 2, 6,
     "[mailto:Someone@Example.org Someone@Example.org]"},
    {"url-punctuation", "```qlo\nSee https://example.org. Then go.\n```\n", 2, 5,
     "[https://example.org]."},
    {"url-line-break", "```qlo\nAt https://example.org/a\nruns on.\n```\n", 2, 4,
     "[https://example.org/a]"},
    {"spaced-emphasis", "```qlo\nWe had 10 * 3 = 30, and 2 * 4 = 8.\n```\n", 2, 11, "\\*"},
    {"closing-hashes", "```qlo\n## Intro ##\n\nText\n```\n", 2, 1, "\"##\""},
    {"empty-code-block", "```qlo\n\"\"\"\"\"\"\n```\n", 2, 1, "UNKNOWN_BLOCK"},
    {"missing-include", "```qlo\n[[include nowhere.md]]\n```\n", 2, 1, "\"nowhere.md\""},
    {"unclosed-block", "Intro\n``` qlo\n# T\n\ntext\n", 2, 1, "(``` )"},
    {"block-closed-early", "```qlo\nText\n```js\nx = 1\n```\n", 3, 1, "\"```js\""},
    {"crlf-options", "```qlo-options\r\ntitle = Home\r\n```\r\n```qlo\r\nText\r\n```\r\n", 1, 1,
     "LF line ends"},
    {"no-block", "# Hello\n\nJust text\n", 1, 1, "```qlo"},
};

// Each test gets a fresh fixture, so files written to the tree and any state of the renderer do
// not pass from one test to the next.
class LintTest : public ::testing::Test {
  protected:
    LintTest() : renderer(Modules::Quirlo::NewQuirlo()), lint(*renderer) {}
    // The text is handed over directly and page.md is never written. Its path only gives the text
    // a place beside the files a test puts in the tree, such as part.md.
    std::vector<LintFinding> Check(const std::string& text) {
        return lint.Check(text, tree.Path("page.md"));
    }
    std::string Render(const std::string& text) {
        return renderer->Process(text, QLO.HTML, tree.Path("page.md")).first;
    }
    TempTree tree{"lint-test"};
    std::unique_ptr<Modules::Quirlo::Quirlo> renderer;
    // Must stay declared after renderer: members are built in the order of declaration, and the
    // constructor passes *renderer to this one. Destruction runs the other way, so lint goes
    // first.
    Lint lint;
};

// Gives one "line:column [id] message" entry per finding, for failure output. No findings give an
// empty string, which the test of clean texts compares against.
std::string Describe(const std::vector<LintFinding>& findings) {
    std::string text;
    for (const LintFinding& f : findings)
        text += std::to_string(f.line) + ":" + std::to_string(f.column) + " [" + std::string(f.id) +
                "] " + f.message + "\n";
    return text;
}

TEST_F(LintTest, EachTrapIsFoundWhereItStarts) {
    for (const TrapCase& c : kTrapCases) {
        SCOPED_TRACE(c.text);
        const std::vector<LintFinding> findings = Check(c.text);
        // A wrong count ends the whole test here, because findings[0] below needs an element. The
        // later checks only record a failure, so the remaining rows still run.
        ASSERT_EQ(findings.size(), 1u) << Describe(findings);
        EXPECT_EQ(findings[0].id, c.id);
        EXPECT_EQ(findings[0].line, c.line);
        EXPECT_EQ(findings[0].column, c.column);
        // Only a piece of the message is compared, so its wording may change as long as the
        // suggestion stays. In the first row that piece is "&#89;es.", where 89 is the character
        // code of Y: the reader still sees "Yes." but the line no longer starts with the plain
        // letter.
        EXPECT_NE(findings[0].message.find(c.says), std::string::npos) << findings[0].message;
        // "what it renders as; what was meant and how to write it".
        EXPECT_NE(findings[0].message.find("; "), std::string::npos);
    }
}

TEST_F(LintTest, EveryTrapOfTheTableHasACase) {
    // A set, since several rows may share an id, as the word-list rows do. A trap added to
    // Lint::Traps() without a row in kTrapCases fails this test.
    std::set<std::string> covered;
    for (const TrapCase& c : kTrapCases) covered.insert(c.id);
    for (const auto& trap : Lint::Traps())
        EXPECT_TRUE(covered.contains(std::string(trap.id))) << trap.id;
}

// What a careful author writes, the suggested writings of the traps among it: no finding.
TEST_F(LintTest, IntendedWritingIsLeftAlone) {
    // The include among the texts below needs a real target, otherwise it would itself be reported
    // as missing-include.
    tree.Write("part.md", "Part\n");
    const std::vector<std::string> clean = {
        "```qlo\n# Title\n\nText under it.\n```\n",
        "```qlo\n- one\n- two\n  - nested\n+ open\n-- deep\n```\n",
        "```qlo\n1. one\n2. two\n\na. first\niv. fourth\n# numbered\n# again\n```\n",
        "```qlo\n&#89;es. All data ships daily.\n\n2024&#46; The year.\n```\n",
        "```qlo\n<b>Tidewater</b> predicts; **bold** in the middle.\n```\n",
        "```qlo\nText with [a link](/docs/ \"The reference\") and [/docs/ reference pages].\n```\n",
        "```qlo\n[the docs](/x ) and ((!image /img.png logo)) and (https://x.org/ title).\n```\n",
        "```qlo\nA remark \\(about 300 KB) and \\[sic] stay text.\n```\n",
        "```qlo\nMail someone@example.org or [mailto:A@B.org A] or +34 600 000 000.\n```\n",
        "```qlo\nSee [https://example.org]. Or https://example.org/a then.\n```\n",
        "```qlo\nWe had 10 \\* 3 = 30; *italic* and **bold *nested* here**.\n```\n",
        "```qlo\nItems:\n\n- one\n- two\n\n> [!info Note] A quote\n```\n",
        "```qlo\n[[include part.md]]\n\n'''js\nx = 1\n'''\n```\n",
        "```qlo-options\ntitle = Home\n```\n```qlo\nText\n```\n",
        "<div>An HTML fragment without blocks</div>\n",
        "```qlo\n[|\n|^ a | b\n| 1 | 2\n|]\n```\n",
        "<!-- [[qlo]] -->\nText\n",
        "<!-- [[qlo]] -->\nText\n\n## Outro\n\n<!-- [[qlo]] -->\n&#35;1 priority\n",
        "```qlo\nRun ``make`` and ``a `quoted` b`` first.\n\nTitle\n\n- item\n```\n",
    };
    for (const std::string& text : clean) {
        SCOPED_TRACE(text);
        // Comparing the description instead of testing for emptiness makes a failure print which
        // findings were wrongly reported.
        EXPECT_EQ(Describe(Check(text)), "");
    }
}

TEST_F(LintTest, RenderingIsTheSameWithOrWithoutTheLinter) {
    for (const TrapCase& c : kTrapCases) {
        SCOPED_TRACE(c.text);
        const std::string before = Render(c.text);
        // Proves that the linter really worked on the text between the two renderings; without a
        // finding, the comparison would say little.
        EXPECT_FALSE(Check(c.text).empty());
        // An observer still current after Check has returned would also watch the rendering that
        // follows.
        EXPECT_EQ(Modules::Quirlo::AnalyseObserver::Current(), nullptr);
        EXPECT_EQ(Render(c.text), before);
    }
}

// Places are read in the file as written: after the options block is cut out, inside an
// indented block, past multibyte characters, in several blocks; includes are not blamed.
TEST_F(LintTest, PlacesAreThoseOfTheFileAsWritten) {
    // The included part holds a word-list trap of its own, so blaming the including page for it
    // would add a place to the case that expects none.
    tree.Write("part.md", "Yes. In the part.\n");
    struct Case {
        std::string text;
        // Pairs of line and column, in the order the findings are returned. Columns count
        // characters, not bytes: in "À été (about 3 KB) ok." the parenthesis is the 7th character
        // but the 10th byte in UTF-8, and 7 is expected. For the indented block, the four leading
        // spaces count too, which puts "Yes." at column 5.
        std::vector<std::pair<std::size_t, std::size_t>> places;
    } cases[] = {
        {"```qlo-options\ntitle = T\n```\n```qlo\nText\n\nYes. data\n```\n", {{7, 1}}},
        {"```qlo\n    Intro\n\n    Yes. data\n      Note. more\n```\n", {{4, 5}, {5, 7}}},
        {"```qlo\nÀ été (about 3 KB) ok.\n```\n", {{2, 7}}},
        {"```qlo\nYes. a\n```\n<p>between</p>\n```qlo\n\nNote. b\n```\n", {{2, 1}, {7, 1}}},
        {"```qlo\n[[include part.md]]\n```\n", {}},
        {"```qlo\r\nYes. a\r\n\r\nNote. b\r\n```\r\n", {{2, 1}, {4, 1}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        std::vector<std::pair<std::size_t, std::size_t>> places;
        for (const LintFinding& f : Check(c.text)) places.emplace_back(f.line, f.column);
        // Compares whole vectors, so an extra, missing, repeated or reordered finding fails.
        EXPECT_EQ(places, c.places);
    }
}

TEST_F(LintTest, APageNamesTheTrapsItShowsOnPurpose) {
    // Holds exactly two traps, a word-list and a paren-link, so each case shows which of them its
    // allowance silences. The allowance may stand in the options block, as a comma-separated list,
    // or in an HTML comment; an unknown name silences nothing and adds no finding.
    const std::string traps = "```qlo\nYes. data\n\nA (remark here).\n```\n";
    struct Case {
        std::string text;
        std::set<std::string> ids;
    } cases[] = {
        {traps, {"word-list", "paren-link"}},
        {"```qlo-options\nlint-allow = word-list\n```\n" + traps, {"paren-link"}},
        {"```qlo-options\nlint-allow = word-list, paren-link\n```\n" + traps, {}},
        {"<!-- lint-allow: paren-link -->\n" + traps, {"word-list"}},
        {"```qlo-options\nlint-allow = no-such-trap\n```\n" + traps, {"word-list", "paren-link"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // Only the kinds of trap matter here, so a set drops order and repeats.
        std::set<std::string> ids;
        for (const LintFinding& f : Check(c.text)) ids.insert(std::string(f.id));
        EXPECT_EQ(ids, c.ids);
    }
}

// Hostile and odd input ends with an answer: many traps, deep nesting, binary bytes, an
// options block that never closes.
TEST_F(LintTest, HostileInputGetsABoundedAnswer) {
    std::string many = "```qlo\n";
    // The blank line makes each copy a paragraph of its own, hence one finding per copy. The exact
    // total below also shows that the list of findings is not cut short.
    for (int i = 0; i < 20000; ++i) many += "Yes. a\n\n";
    many += "```\n";
    EXPECT_EQ(Check(many).size(), 20000u);

    // 5000 marks on either side of a single letter. What is found is left open; the call must
    // return without an exception, and a stack overflow would end the test program.
    std::string deep = "```qlo\n" + std::string(5000, '*') + "x" + std::string(5000, '*') + "\n```";
    EXPECT_NO_THROW(Check(deep));
    std::string binary = "```qlo\n";
    // 4096 bytes run through all 256 values 16 times, so the text holds NUL bytes, line ends,
    // backquotes and sequences that are not valid UTF-8.
    for (int i = 0; i < 4096; ++i) binary += static_cast<char>(i % 256);
    EXPECT_NO_THROW(Check(binary));
    EXPECT_NO_THROW(Check("```qlo-options\ntitle = x\n"));
    // Empty text has no block either, yet it must not be reported as no-block the way a page with
    // plain text is.
    EXPECT_TRUE(Check("").empty());
}

// A report is one line whatever the text quoted in it spans.
TEST_F(LintTest, EachReportIsOneLine) {
    // Puts line breaks inside links, parentheses, an image and bold text, so that a message
    // quoting the source unchanged would carry them along.
    const std::string text =
        "```qlo\nSee [a\nb](/x) and [c\nd] (e\nf g) http://a.b/c\nd. ![p\nq](r\ns)\n"
        "A@B.org [|\n## T ##| a | b](/x)\n\n**x\ny** z\n```\n";
    const std::vector<LintFinding> findings = Check(text);
    // Without this check, an empty list would let the loop below pass without testing a single
    // message.
    EXPECT_FALSE(findings.empty());
    for (const LintFinding& f : findings)
        EXPECT_EQ(f.message.find_first_of("\r\n"), std::string::npos) << f.message;
}

}  // namespace
