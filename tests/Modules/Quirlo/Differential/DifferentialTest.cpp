// The renderer against the frozen copy of the engine (Reference/): generated documents and
// every committed document, identical HTML, options and title ids. The long run is the
// fuzz target fuzz_render_differential (make fuzz).
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "Differential.h"
#include "Modules/Quirlo/Quirlo.h"

namespace {

// A few thousand documents here; KOVRA_DIFFERENTIAL_DOCUMENTS asks for more.
std::uint64_t DocumentCount() {
    if (const char* count = std::getenv("KOVRA_DIFFERENTIAL_DOCUMENTS")) {
        return std::strtoull(count, nullptr, 10);
    }
    return 3000;
}

TEST(Differential, GeneratedDocumentsRenderAsTheReferenceEngineDoes) {
    const std::string path = Differential::FixturePath();
    const std::uint64_t count = DocumentCount();
    int failures = 0;
    for (std::uint64_t seed = 1; seed <= count && failures < 5; ++seed) {
        const std::string document = Differential::GenerateDocument(seed);
        const std::string difference = Differential::Compare(document, path);
        if (!difference.empty()) {
            ++failures;
            ADD_FAILURE() << "seed " << seed << ": " << difference;
        }
    }
}

TEST(Differential, CommittedDocumentsRenderAsTheReferenceEngineDoes) {
    const auto files = Differential::CorpusAndFixtures();
    // The corpus, the fixtures and the example site: a folder gone missing shows here.
    ASSERT_GT(files.size(), 40u);
    for (const auto& [path, content] : files) {
        EXPECT_EQ(Differential::Compare(content, path), "") << path;
    }
}

// The generator is what makes the comparison worth anything: it has to reach every module
// and the damaged forms, or a fast path could differ where no document goes.
TEST(Differential, GeneratedDocumentsReachEveryConstruct) {
    // What the rendered HTML must show somewhere over a few hundred documents, and what the
    // documents themselves must hold.
    const char* const in_html[] = {
        "class=\"qlo-title\"",
        "<ul",
        "<ol",
        "<pre",
        "<table",
        "<blockquote",
        "data-include=\"true\"",
        "<img",
        "qlo-code-doc",
        "<p>",
        "<b>",
        "<i>",
        "<u>",
        "<del>",
        "<code>",
        "type=\"checkbox\"",
        "type=\"radio\"",
        "data-icon=\"tick\"",
        "qlo-color-sample",
        "qlo-excluded",
        "<a href=",
        "data-avatar",
    };
    const char* const in_documents[] = {
        "-options", "\r\n",     "\xff",         "[[qlo]]", "` ` `",
        "' ' '",    "\" \" \"", "\"\"\"",       "'''",     "<code-sample-block",
        "[[\"\"\"", "\t",       "\xe6\x97\xa5",
    };
    const std::string path = Differential::FixturePath();
    const auto renderer = Modules::Quirlo::NewQuirlo();
    std::string documents, html;
    for (std::uint64_t seed = 1; seed <= 400; ++seed) {
        const std::string document = Differential::GenerateDocument(seed);
        documents += document;
        html += renderer->Process(document, Modules::Quirlo::QLO.HTML, path).first;
    }
    for (const char* text : in_html) EXPECT_NE(html.find(text), std::string::npos) << text;
    for (const char* text : in_documents) {
        EXPECT_NE(documents.find(text), std::string::npos) << text;
    }
    bool lone_cr = false;
    for (std::size_t i = 0; i + 1 < documents.size() && !lone_cr; ++i) {
        lone_cr = documents[i] == '\r' && documents[i + 1] != '\n';
    }
    EXPECT_TRUE(lone_cr) << "a line ended by a lone CR";
}

// Documents drawn at random from short pieces, compared with the reference engine; the
// first few differences are reported with the document.
// `before` and `after` go around each drawn text, inside the block.
void ExpectSoupsAgree(const std::vector<std::string_view>& pieces, std::uint64_t state,
                      std::string_view before = "", std::string_view after = "") {
    const std::string path = Differential::FixturePath();
    const auto next = [&state] {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        return state;
    };
    int failures = 0;
    for (int i = 0; i < 4000 && failures < 5; ++i) {
        std::string text;
        const std::size_t count = next() % 40;
        for (std::size_t k = 0; k < count; ++k) text += pieces[next() % pieces.size()];
        const std::string document =
            "```qlo\n" + std::string(before) + text + std::string(after) + "\n```\n";
        const std::string difference = Differential::Compare(document, path);
        if (!difference.empty()) {
            ++failures;
            ADD_FAILURE() << testing::PrintToString(document) << ": " << difference;
        }
    }
}

// Lists and paragraphs are found and read by hand, not by their patterns: every way a line
// can start and end (marks, ordinals with and without their dot, indentation, each kind of
// line break, marks that start other blocks), so that the boundaries of both blocks are hit
// far more often than in whole documents.
TEST(Differential, LineSoupsRenderAsTheReferenceEngineDoes) {
    ExpectSoupsAgree(
        {"-",    "*",    "#", "+",  "12", "7.", "a.", "Zz.",  "ab", "x",  " ",   "\t",   "\n", "\r",
         "\r\n", "\n\n", ".", "**", "> ", "[",  "1",  "word", "- ", "= ", "b.c", "\r\r", "9a."},
        0x9e3779b97f4a7c15u);
}

// Titles, links and text styles have their usual shapes read by hand and the others left to
// their patterns: hashes by the run, bracketed addresses and their texts in every spacing,
// the forms the link pattern tries first (telephone numbers, "[text](address)"), marks
// left open or doubled.
TEST(Differential, TitleAndLinkSoupsRenderAsTheReferenceEngineDoes) {
    ExpectSoupsAgree({"#",
                      "###",
                      "#######",
                      "=",
                      "==",
                      " ",
                      "\t",
                      "\n",
                      "\n\n",
                      "\r\n",
                      "\r",
                      "[",
                      "]",
                      "(",
                      ")",
                      "[a b]",
                      "[http://x.org",
                      " text",
                      "+1",
                      "12345",
                      "[x](y)",
                      "a@b.c",
                      "http://e.org/p",
                      "**",
                      "*",
                      "``",
                      "__",
                      "~~",
                      "\\",
                      "w",
                      "[[",
                      "]]",
                      "[12 345 6]",
                      "[+1 555 0100 call]",
                      "5 6"},
                     0x2545f4914f6cdd1du);
}

// Rows and cells without quotes are read by hand, quoted ones by the table expressions: rows
// of every kind and spacing, bars in runs, quotes that hold bars and line breaks or are
// never closed.
TEST(Differential, TableSoupsRenderAsTheReferenceEngineDoes) {
    const std::vector<std::string_view> pieces = {
        "\n|", "\n|", "|",  "||", "^",    "_",  "=", " a ", "b",     "\"q|\"", "'x\ny'",
        "\"",  "'",   "\\", "\n", "\r\n", "\r", " ", "\t",  "**c**", "]"};
    ExpectSoupsAgree(pieces, 0x5851f42d4c957f2du, "[| class=\"t\"\n|", "\n|]");
    ExpectSoupsAgree(pieces, 0x2f4a7c15d4c957f2u, "text\n[|\n|^", "\n|]\nafter");
}

TEST(Differential, TheSameSeedGivesTheSameDocument) {
    EXPECT_EQ(Differential::GenerateDocument(7), Differential::GenerateDocument(7));
    EXPECT_NE(Differential::GenerateDocument(7), Differential::GenerateDocument(8));
}

}  // namespace
