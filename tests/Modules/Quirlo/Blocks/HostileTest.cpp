// Hostile documents: very large or very deep blocks and malformed tables must render to a
// bounded result without crashing. No timing is asserted here; the benchmarks measure speed.

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "BlocksTestSupport.h"

namespace {

using namespace BlocksTest;

// Header and body cells are counted apart, so a row that lost its kind or a cell would show up.
// The 100 rows give 101 header cells and 99 times 101, which is 9999, body cells.
TEST(Hostile, TableOfTenThousandCells) {
    std::string table = "[|\n";
    for (int row = 0; row < 100; ++row) {
        // Only the first row starts with "|^", and that mark is what turns its cells into th. The
        // other 99 rows start with a plain bar and give td.
        table += row == 0 ? "|^" : "|";
        for (int cell = 0; cell < 100; ++cell) table += " c" + std::to_string(cell) + " |";
        table += "\n";
    }
    table += "|]";
    const std::string html = Raw(table);
    // Each row ends with a bar, which opens one more (empty) cell.
    EXPECT_EQ(Count(html, "<th>"), 101u);
    EXPECT_EQ(Count(html, "<td>"), 99u * 101u);
    EXPECT_EQ(Count(html, "<tr>"), 100u);
}

// The same depth is spelled in two ways that must give the same tree. Depth 3 is "--- x" in one
// input and two blanks followed by "- x" in the other.
TEST(Hostile, ListNestedAThousandDeep) {
    std::string by_marks;
    std::string by_indentation;
    for (int depth = 1; depth <= 1000; ++depth) {
        by_marks += std::string(static_cast<std::size_t>(depth), '-') + " x\n";
        by_indentation += std::string(static_cast<std::size_t>(depth - 1), ' ') + "- x\n";
    }
    for (const std::string& input : {by_marks, by_indentation}) {
        const std::string html = Raw(input);
        // Each line goes one level deeper than the one before, so every list holds a single item.
        // Equal open and close counts show that all 1000 levels are unwound at the end of the
        // input.
        EXPECT_EQ(Count(html, "<ul"), 1000u);
        EXPECT_EQ(Count(html, "</ul>"), 1000u);
        EXPECT_EQ(Count(html, "<li>"), 1000u);
        EXPECT_EQ(Count(html, "</li>"), 1000u);
    }
}

TEST(Hostile, OneMegabyteCodeBlock) {
    std::string body;
    while (body.size() < (1u << 20)) body += "if (a < b && c > d) { x = \"y\"; }\n";
    const std::string html = Raw("```cpp\n" + body + "```");
    const std::size_t lines = Count(body, "\n");
    // The shown size is one more than the body, which fits the line break after "```cpp" being
    // counted too. A body line has 33 bytes, so the loop stops at 31776 lines or 1048608 bytes,
    // and the block must show 1048609.
    EXPECT_NE(html.find(R"(<span class="value">)" + std::to_string(body.size() + 1) + "</span>"),
              std::string::npos);
    EXPECT_NE(html.find(R"(<span class="value">)" + std::to_string(lines) + "</span>"),
              std::string::npos);
    EXPECT_EQ(Count(html, "<li></li>"), lines);
    // Each body line holds one "<" and one "&&", so the counts equal the line count only if every
    // character is escaped exactly once and the two ampersands stay side by side.
    EXPECT_EQ(Count(html, "&lt;"), lines);
    EXPECT_EQ(Count(html, "&amp;&amp;"), lines);
}

TEST(Hostile, UnclosedCodeBlockAndSampleBlock) {
    std::string body = "```js\n";
    while (body.size() < (1u << 18)) body += "`` a ` b ''' c\n";
    EXPECT_FALSE(Raw(body).empty());
    EXPECT_FALSE(Raw("<code-sample-block>\n" + body).empty());
}

TEST(Hostile, UnbalancedQuotesAndBackslashesInCells) {
    const std::string cells[] = {"\"",        "'",          "\\",   "\"a\\",    "'a\\'",
                                 "\"a\\\\\"", "\"\"\"",     "\\\\", "\"|\"|\"", "'\n'",
                                 "\"\n\n\"",  "x\"y'z\"w'", "|",    "\\\"",     "''''"};
    // The seed is fixed and the values are reduced with %, not with a library distribution, so the
    // same 300 tables are built on every run and a failure can be repeated from the printed table.
    std::mt19937 random(7);
    for (int round = 0; round < 300; ++round) {
        std::string table = "[|\n";
        const int rows = 1 + static_cast<int>(random() % 8);
        for (int row = 0; row < rows; ++row) {
            table += "|";
            const int count = 1 + static_cast<int>(random() % 5);
            for (int cell = 0; cell < count; ++cell) {
                table += " " + cells[random() % std::size(cells)] + " |";
            }
            table += "\n";
        }
        // A cell may leave a quote open across the closing mark, so the input need not become a
        // table at all. Zero tables is therefore accepted below, but the text after the mark must
        // survive in every case.
        table += "|] tail";
        const std::string html = Raw(table);
        EXPECT_EQ(Count(html, "<table"), Count(html, "</table>")) << table;
        EXPECT_NE(html.find("tail"), std::string::npos) << table;
    }
}

TEST(Hostile, ManyUnclosedQuotesInOneTable) {
    // Every row opens a quote that no later text closes.
    std::string table = "[|\n";
    // A search that ran from each of the 5000 quotes to the end of the text would cost time in the
    // square of the row count.
    for (int row = 0; row < 5000; ++row) table += "|\"open " + std::to_string(row) + "\n";
    table += "|]";
    const std::string html = Raw(table);
    EXPECT_EQ(Count(html, "<table"), Count(html, "</table>"));
}

TEST(Hostile, CodeDocWithDeeplyNestedGenerics) {
    std::string type;
    for (int i = 0; i < 20000; ++i) type += "L<";
    type += "int";
    for (int i = 0; i < 20000; ++i) type += ">";
    const std::string html = Raw("[[@[void] a.b(" + type + " x, \"q\" y)]]");
    EXPECT_EQ(Count(html, "L&lt;"), 2u * 20000u);  // in the arguments span and in the row
    // Neither the 20000 nested brackets nor the quoted type may upset the split at the comma: the
    // nested type with x is one argument and "q" with y is the other.
    EXPECT_NE(html.find(R"(data-arguments-l="2")"), std::string::npos);
}

TEST(Hostile, CodeDocWithManyBrackets) {
    std::string arguments;
    // Each turn adds 8 characters and no comma, so the renderer gets 800000 characters of brackets
    // and quotes with nothing to split at.
    for (int i = 0; i < 100000; ++i) arguments += "<a> \"b\" ";
    const std::string html = Raw("[[@[void] a.b(T " + arguments + ")]]");
    EXPECT_NE(html.find("fieldset"), std::string::npos);
}

TEST(Hostile, ManyPresentationEntriesAndMedia) {
    std::string links = "[[\"\"\"\n";
    std::string media;
    for (int i = 0; i < 5000; ++i) {
        links +=
            "P" + std::to_string(i) + "\n *a.png\n https://x.example/" + std::to_string(i) + "\n";
        // Both addresses stand in one pair of quotes and so belong to one image, which is why 5000
        // placeholders are expected and not 10000.
        media += "((!image \"a.png b.png\" 't')) ";
    }
    links += "\"\"\"]]";
    EXPECT_EQ(Count(Raw(links), "qlo-favicon"), 5000u);
    EXPECT_EQ(Count(Inline(media), "emd-image"), 5000u);
}

}  // namespace
