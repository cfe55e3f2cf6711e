// Tables at block level: attributes, sections, header and data cells, column spans and
// quoted cells.

#include <gtest/gtest.h>

#include <cctype>
#include <string>

#include "BlocksTestSupport.h"

namespace {

using namespace BlocksTest;

// A document and the exact HTML it has to give. The name also becomes part of the test's name, so
// two cases need names that still differ once every character but letters and digits has turned
// into an underscore.
struct TableCase {
    const char* name;
    std::string input;
    std::string expected;
};

// The table around its three sections.
std::string Table(const std::string& attributes, const std::string& head, const std::string& body,
                  const std::string& foot) {
    // The three sections are written even when they are empty, so a case without head rows still
    // expects an empty thead. The attributes follow the space after the tag name; with none, that
    // space stays in front of the closing bracket.
    return R"(<div class="qlo-table"><table )" + attributes + ">" + "<thead>" + head +
           "</thead><tbody>" + body + "</tbody><tfoot>" + foot + "</tfoot></table></div>";
}

class TableCases : public ::testing::TestWithParam<TableCase> {};

TEST_P(TableCases, RendersExactly) {
    const TableCase& c = GetParam();
    EXPECT_EQ(Raw(c.input), c.expected) << c.name;
}

// The run of bars before a cell is its column span: two bars give 2, three give 3. A row marked =
// is expected in both head and foot. For the rows _ 1, = 2, _ 3, = 4 the foot reads 4, 2, 1, 3: an
// = row goes in front of the rows already there, a _ row goes behind them.
INSTANTIATE_TEST_SUITE_P(
    Tables, TableCases,
    ::testing::Values(
        TableCase{"no attributes", "[|\n| a | b\n|]",
                  Table("", "", "<tr><td>a</td><td>b</td></tr>", "")},
        TableCase{"attributes copied", "[| class=\"grid\" \n| a\n|]",
                  Table("class=\"grid\"", "", "<tr><td>a</td></tr>", "")},
        TableCase{"closing bar makes an empty cell", "[|\n| a | b |\n|]",
                  Table("", "", "<tr><td>a</td><td>b</td><td></td></tr>", "")},
        TableCase{
            "column spans", "[|\n|| a | b\n||| c\n|]",
            Table("", "",
                  R"(<tr><td colspan="2">a</td><td>b</td></tr><tr><td colspan="3">c</td></tr>)",
                  "")},
        TableCase{"head, body, foot and both", "[|\n|^ h\n| d\n|_ f\n|= e\n|]",
                  Table("", "<tr><th>h</th></tr><tr><th>e</th></tr>", "<tr><td>d</td></tr>",
                        "<tr><th>e</th></tr><tr><th>f</th></tr>")},
        TableCase{"foot rows keep the order of their kinds", "[|\n|_ 1\n|= 2\n|_ 3\n|= 4\n|]",
                  Table("", "<tr><th>2</th></tr><tr><th>4</th></tr>", "",
                        "<tr><th>4</th></tr><tr><th>2</th></tr><tr><th>1</th></tr>"
                        "<tr><th>3</th></tr>")},
        TableCase{"quoted cell holds bars and line breaks", "[|\n| \"a|b\nc\" | d\n|]",
                  Table("", "", "<tr><td>a|b\nc</td><td>d</td></tr>", "")},
        TableCase{"single-quoted cell", "[|\n| 'x | y' | z\n|]",
                  Table("", "", "<tr><td>x | y</td><td>z</td></tr>", "")},
        TableCase{"two quotes make an empty cell", "[|\n| \"\" | b\n|]",
                  Table("", "", "<tr><td></td><td>b</td></tr>", "")},
        // The cell text is not unescaped; the two backslashes then read as an escaped
        // backslash inside the cell.
        TableCase{"backslashes inside quotes", "[|\n| \"a\\\\\"b\" | c\n|]",
                  Table("", "", "<tr><td>a\\\"b</td><td>c</td></tr>", "")},
        TableCase{"markup in cells", "[|\n| **b** | __u__\n|]",
                  Table("", "", "<tr><td><b>b</b></td><td><u>u</u></td></tr>", "")},
        TableCase{"no body lines", "[|\n|]", Table("", "", "", "")},
        TableCase{"text after the closing bar", "[|\n| a\n|] tail",
                  Table("", "", "<tr><td>a</td></tr>", "") + "<p>tail</p>"},
        TableCase{"single bar line in the middle", "[|\n| a\n|\n| b\n|]",
                  Table("", "", "<tr><td>a</td></tr><tr><td></td></tr><tr><td>b</td></tr>", "")},
        // A last row of a single bar reads like a single bar anywhere else.
        TableCase{"single bar as the last row", "[|\n| a\n|\n|]",
                  Table("", "", "<tr><td>a</td></tr><tr><td></td></tr>", "")},
        TableCase{"CR LF line breaks", "[|\r\n|^ h\r\n| a | b\r\n|]",
                  Table("", "<tr><th>h</th></tr>", "<tr><td>a</td><td>b</td></tr>", "")}),
    [](const ::testing::TestParamInfo<TableCase>& info) {
        std::string name;
        // GoogleTest wants letters, digits and underscores here, so "no attributes" becomes
        // no_attributes.
        for (const char c : std::string(info.param.name)) name += std::isalnum(c) ? c : '_';
        return name;
    });

// The quoted cell holds one backslash before the b, unlike the doubled backslashes in the cases
// above, and then no table may come out at all. Only the absence of the table tag is checked, not
// what the text turns into instead.
TEST(TableModule, LoneBackslashInQuotesIsNoTable) {
    const std::string html = Raw("[|\n| \"a\\b\" | c\n|]");
    EXPECT_EQ(html.find("<table"), std::string::npos) << html;
}

// Flags of 0 leave out the HTML bit, and the module then has to give empty text even for a
// well-formed table.
TEST(TableModule, NothingWithoutHTML) { EXPECT_EQ(Module("table", "[|\n| a\n|]", 0), ""); }

}  // namespace
