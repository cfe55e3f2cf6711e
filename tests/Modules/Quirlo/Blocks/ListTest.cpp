// Lists at block level: marks, nesting by indentation and by repeated marks, start numbers,
// numbering types and the collapsible state of nested lists.

#include <gtest/gtest.h>

#include <string>

#include "BlocksTestSupport.h"
#include "Modules/Quirlo/ModuleList.h"

namespace {

using namespace BlocksTest;
using Modules::Quirlo::list_deployed;
using Modules::Quirlo::list_start;
using Modules::Quirlo::NewQLOListLevel;

// One input and the exact markup expected for it. The name also becomes part of the test's name,
// so it must be unique in the suite.
struct ListCase {
    const char* name;
    std::string input;
    std::string expected;
};

// The opening tag of an unordered list that cannot be collapsed: the outermost one, or one nested
// under a mark other than "-" or "+".
const std::string kUl = R"(<ul class="qlo-list" data-deployed="null">)";
// The opening tag of a list nested under a "-" item. It starts closed and carries the extra
// attribute that only collapsible lists have.
const std::string kCollapsed =
    R"(<ul class="qlo-list" data-deployed="false" data-list-unprocessed="true">)";

class ListCases : public ::testing::TestWithParam<ListCase> {};

TEST_P(ListCases, RendersExactly) {
    const ListCase& c = GetParam();
    EXPECT_EQ(Raw(c.input), c.expected) << c.name;
}

// Depth follows the order of the columns, not their size. In the case that returns between two
// open levels, the items stand at columns 0, 2, 4 and 3. The last one is left of c but right of b,
// so the list of c is closed and d joins the list of b. A step from column 0 to 8 likewise opens
// one level and not several. The first line of a list fixes its kind and start number: "3."
// followed by "2." still gives one list with start 3.
INSTANTIATE_TEST_SUITE_P(
    Lists, ListCases,
    ::testing::Values(
        ListCase{"three hyphen items", "- a\n- b\n- c\n",
                 kUl + "<li>a</li><li>b</li><li>c</li></ul>"},
        ListCase{"numbered from one", "1. a\n",
                 R"(<ol class="qlo-list" start="1" data-deployed="null"><li>a</li></ol>)"},
        ListCase{
            "numbered from three", "3. a\n2. b\n",
            R"(<ol class="qlo-list" start="3" data-deployed="null"><li>a</li><li>b</li></ol>)"},
        ListCase{"lettered a", "a. x\n",
                 R"(<ol class="qlo-list" data-deployed="null" type="a"><li>x</li></ol>)"},
        ListCase{"lettered b has no type", "b. x\n",
                 R"(<ol class="qlo-list" data-deployed="null"><li>x</li></ol>)"},
        ListCase{"roman iv", "iv. x\n",
                 R"(<ol class="qlo-list" data-deployed="null" type="i"><li>x</li></ol>)"},
        ListCase{"capital I", "I. x\n",
                 R"(<ol class="qlo-list" data-deployed="null" type="I"><li>x</li></ol>)"},
        ListCase{"word and full stop", "Note. some text\n",
                 R"(<ol class="qlo-list" data-deployed="null"><li>some text</li></ol>)"},
        ListCase{"hash line without empty line", "# x\nmore",
                 R"(<ol class="qlo-list" data-deployed="null"><li>x</li></ol><p>more</p>)"},
        ListCase{"nested under hyphen is collapsed", "- a\n  - b\n- c\n",
                 kUl + "<li>a" + kCollapsed + "<li>b</li></ul></li><li>c</li></ul>"},
        ListCase{"nested under plus is expanded", "+ a\n  - b\n",
                 kUl + "<li>a" +
                     R"(<ul class="qlo-list" data-deployed="true" data-list-unprocessed="true">)" +
                     "<li>b</li></ul></li></ul>"},
        ListCase{"nested under star is not collapsible", "* a\n  - b\n",
                 kUl + "<li>a" + kUl + "<li>b</li></ul></li></ul>"},
        ListCase{"two hyphens nest like two spaces", "- a\n-- b\n- c\n",
                 kUl + "<li>a" + kCollapsed + "<li>b</li></ul></li><li>c</li></ul>"},
        ListCase{"tab indentation counts one column", "- a\n\t- b\n",
                 kUl + "<li>a" + kCollapsed + "<li>b</li></ul></li></ul>"},
        ListCase{"a big step nests one level only", "- a\n        - b\n          - c\n",
                 kUl + "<li>a" + kCollapsed + "<li>b" + kCollapsed +
                     "<li>c</li></ul></li></ul></li></ul>"},
        ListCase{"return between two open levels", "- a\n  - b\n    - c\n   - d\n",
                 kUl + "<li>a" + kCollapsed + "<li>b" + kCollapsed +
                     "<li>c</li></ul></li><li>d</li></ul></li></ul>"},
        ListCase{
            "nested ordered list", "- a\n  1. b\n",
            kUl + "<li>a" +
                R"(<ol class="qlo-list" start="1" data-deployed="false" data-list-unprocessed="true">)" +
                "<li>b</li></ol></li></ul>"},
        ListCase{
            "lettered sublist keeps its type after deployed", "- a\n  a. b\n",
            kUl + "<li>a" +
                R"(<ol class="qlo-list" data-deployed="false" data-list-unprocessed="true" type="a">)" +
                "<li>b</li></ol></li></ul>"},
        ListCase{
            "inline markup in items", "- **b** x\n- [x] y\n",
            kUl + "<li><b>b</b> x</li><li>" +
                R"(<label class="qlo-icon checkbox"><input type="checkbox" readonly onclick="return false;" checked /><span data-icon="checkbox"></span></label>)" +
                " y</li></ul>"},
        ListCase{"empty line ends the list", "- a\n\n- b\n",
                 kUl + "<li>a</li></ul>\n" + kUl + "<li>b</li></ul>"},
        ListCase{"one line without line break is a paragraph", "- a", "<p>- a</p>"},
        ListCase{"CR LF and lone CR line breaks", "- a\r\n- b\r- c\r\n",
                 kUl + "<li>a</li><li>b</li><li>c</li></ul>"},
        // Where the lines of one list are of mixed kinds, every list is closed by the tag
        // that opened it.
        ListCase{"ordered line in an unordered list", "- a\n1. b\n",
                 kUl + "<li>a</li><li>b</li></ul>"},
        ListCase{
            "unordered line in an ordered list", "1. a\n- b\n",
            R"(<ol class="qlo-list" start="1" data-deployed="null"><li>a</li><li>b</li></ol>)"},
        ListCase{
            "ordered sublist leaves the outer tag alone", "- a\n  1. b\n- c\n",
            kUl + "<li>a" +
                R"(<ol class="qlo-list" start="1" data-deployed="false" data-list-unprocessed="true">)" +
                "<li>b</li></ol></li><li>c</li></ul>"},
        // A first line with a repeated mark run opens the outermost list at its own depth.
        ListCase{"first line with two hyphens", "-- a\n- b\n", kUl + "<li>a</li><li>b</li></ul>"},
        // Only a parent marked "-" or "+" makes a sublist collapsible, not one marked "--".
        ListCase{"first line with two hyphens then deeper", "-- a\n--- b\n",
                 kUl + "<li>a" + kUl + "<li>b</li></ul></li></ul>"},
        ListCase{
            "first line with two hashes", "## a\n### b\n",
            R"(<ol class="qlo-list" data-deployed="null"><li>a<ol class="qlo-list" data-deployed="null"><li>b</li></ol></li></ol>)"}),
    [](const ::testing::TestParamInfo<ListCase>& info) {
        // GoogleTest accepts only letters, digits and underscores in these names, so "lettered a"
        // becomes "lettered_a". Two names that differ only in blanks or punctuation would become
        // equal and be rejected as duplicates.
        std::string name;
        for (const char c : std::string(info.param.name)) name += std::isalnum(c) ? c : '_';
        return name;
    });

// With no output flags set the module returns nothing, even for a valid list.
TEST(ListModule, NothingWithoutHTML) { EXPECT_EQ(Module("list", "- a\n- b\n", 0), ""); }

TEST(ListModule, TagsStayBalancedOnAnyMixOfMarks) {
    // Every combination of kinds and depths for short lists: the open and close tags of each
    // kind must pair up.
    const std::string marks[] = {"- ", "-- ", "1. ", "  - ", "    1. ", "# ", "a. ", "+ "};
    // The set mixes both kinds of list with depth given by repeated marks and by indentation. Six
    // of the eight marks may stand first, so 6 times 8 times 8, or 384, lists are rendered.
    for (const std::string& first : marks) {
        for (const std::string& second : marks) {
            for (const std::string& third : marks) {
                if (first.front() == ' ') continue;  // a list starts at the line start
                const std::string input = first + "x\n" + second + "y\n" + third + "z\n";
                const std::string html = Raw(input);
                // The opening tags are searched without their closing bracket because attributes
                // follow the name. Each kind is counted on its own: a list opened as ul and closed
                // as ol would keep the total right but fail here.
                EXPECT_EQ(Count(html, "<ul"), Count(html, "</ul>")) << input << html;
                EXPECT_EQ(Count(html, "<ol"), Count(html, "</ol>")) << input << html;
                EXPECT_EQ(Count(html, "<li>"), Count(html, "</li>")) << input << html;
            }
        }
    }
}

TEST(ListHelpers, StartAttribute) {
    // With true as the first argument no start is written, even when the mark is a number. With
    // false the mark decides.
    EXPECT_EQ(list_start(true, "1."), "");
    EXPECT_EQ(list_start(false, "1."), R"( start="1")");
    // The full stop is dropped and all digits are kept. The result begins with a blank so that it
    // can follow another attribute directly.
    EXPECT_EQ(list_start(false, "12."), R"( start="12")");
    // Letters and the hash sign carry no number, so no start attribute is written and the browser
    // counts from one.
    EXPECT_EQ(list_start(false, "a."), "");
    EXPECT_EQ(list_start(false, "#"), "");
}

TEST(ListHelpers, DeployedAttributes) {
    // There are three states, not two: "null" means that the list cannot be collapsed at all, and
    // it is the only one without the attribute that marks the list as unprocessed.
    const std::string null_state = R"( data-deployed="null")";
    const std::string collapsed = R"( data-deployed="false" data-list-unprocessed="true")";
    const std::string expanded = R"( data-deployed="true" data-list-unprocessed="true")";
    // The outermost list is never collapsible.
    EXPECT_EQ(list_deployed(NewQLOListLevel(0, 'u', "-"), "-", 0), null_state);
    // The level and its mark are the same as in the call before; only the depth changes from 0 to
    // 1, and that alone makes the list collapsible.
    EXPECT_EQ(list_deployed(NewQLOListLevel(0, 'u', "-"), "-", 1), collapsed);
    EXPECT_EQ(list_deployed(NewQLOListLevel(0, 'u', "+"), "+", 1), expanded);
    // A star gives the plain state even at depth 1, so depth is needed for a collapsible list but
    // is not enough.
    EXPECT_EQ(list_deployed(NewQLOListLevel(0, 'u', "*"), "*", 1), null_state);
    // The mark of the line before decides; without one the level's own mark does.
    EXPECT_EQ(list_deployed(NewQLOListLevel(0, 'u', "+"), "-", 1), collapsed);
    EXPECT_EQ(list_deployed(NewQLOListLevel(0, 'u', "-"), "", 1), collapsed);
    // When both the line before and the level lack a mark, the list is expanded, unlike the "-"
    // case just above.
    EXPECT_EQ(list_deployed(NewQLOListLevel(0, 'u', ""), "", 1), expanded);
    // The mixed run "+-" gives the expanded state, as a single "+" does.
    EXPECT_EQ(list_deployed(NewQLOListLevel(0, 'u', "+-"), "+-", 1), expanded);
}

}  // namespace
