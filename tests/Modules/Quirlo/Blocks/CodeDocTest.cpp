// Code documentation blocks: the definition notation, parameters, protection of generic
// types and quoted defaults, and the fieldset written for them.

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "BlocksTestSupport.h"
#include "Modules/Quirlo/ModuleCodeDoc.h"

namespace {

using namespace BlocksTest;
using Modules::Quirlo::doc_type_format;
using Modules::Quirlo::IsReference;
using Modules::Quirlo::MarkReplace;
using Modules::Quirlo::Patterns;
using Modules::Quirlo::ProtectArguments;
using Modules::Quirlo::RestoreMarks;

// Builds one labelled span of the description. The content goes in as given, so callers pass it
// already escaped, as in Map&lt;string, int&gt;, and may pass nested spans, as the arguments label
// does.
std::string Label(const std::string& cls, const std::string& key, const std::string& title,
                  const std::string& content) {
    return R"(<span class=")" + cls + R"(" data-i18n=")" + key +
           R"(" data-i18n-without="true" title=")" + title + R"(">)" + content + "</span>";
}

// The heading row, which Fieldset places in both the head and the foot of the table. Its third
// cell reads Nullable, while the cells written by Row say Nullish, so the two texts cannot be
// shared.
const std::string kHeader =
    R"(<tr><th data-i18n="name" title="Name">Name</th><th data-i18n="required" title="Required">Required</th><th data-i18n="nullable" title="Nullable">Nullable</th><th data-i18n="typed" title="Typed">Typed</th><th data-i18n="default_value" title="Default value">Default value</th></tr>)";

// One table line for a parameter. The flags become the words True and False, and the type and
// default value must arrive already escaped.
std::string Row(const std::string& name, bool required, bool nullish, const std::string& type,
                const std::string& _default) {
    return R"(<tr><td data-i18n="name" data-i18n-without="true" title="Name">)" + name +
           R"(</td><td data-i18n="required" data-i18n-without="true" title="Required">)" +
           (required ? "True" : "False") +
           R"(</td><td data-i18n="nullish" data-i18n-without="true" title="Nullish">)" +
           (nullish ? "True" : "False") +
           R"(</td><td data-i18n="typed" data-i18n-without="true" title="Typed">)" + type +
           R"(</td><td data-i18n="default_value" data-i18n-without="true" title="Default value">)" +
           _default + "</td></tr>";
}

// Puts the whole expected block together. The count is passed separately and not worked out from
// the rows, so each test states the data-arguments-l value it expects.
std::string Fieldset(int count, const std::string& legend, const std::string& description,
                     const std::string& rows) {
    return R"(<fieldset class="qlo-code-doc" data-arguments-l=")" + std::to_string(count) +
           R"(">)" + "<legend>" + legend + "</legend>" + R"(<div class="description">)" +
           description + "</div>" + R"(<div class="qlo-table definition"><table><thead>)" +
           kHeader + "</thead><tbody>" + rows + "</tbody><tfoot>" + kHeader +
           "</tfoot></table></div></fieldset>";
}

// Written out in full because it lacks the data-i18n-without attribute that Label always adds.
const std::string kNullish =
    R"(<span class="nullish" data-i18n="nullish" title="Nullish">Nullish</span>)";

// The ? before int marks b as nullish and = 0 gives its default, so its argument span has two
// pieces more than that of a. Both parameters appear twice in the result, as spans in the
// description and as rows in the table. The dot in Math.sum gives the environment object.
TEST(CodeDoc, MethodWithParameters) {
    const std::string arguments =
        R"(<span class="argument">)" + Label("typed", "typed", "Typed", "int") +
        Label("name", "name", "Name", "a") + "</span>" + R"(<span class="argument">)" + kNullish +
        Label("typed", "typed", "Typed", "int") + Label("name", "name", "Name", "b") +
        R"(<span class="default_value" data-i18n="default_value" title="Default value">0</span>)" +
        "</span>";
    const std::string description = Label("return-type", "return", "Return", "int") +
                                    Label("environment", "environment", "Environment", "object") +
                                    Label("access", "access", "Access", "global") +
                                    Label("full-method", "method", "Method", "Math.sum") +
                                    Label("arguments", "arguments", "Arguments", arguments);
    EXPECT_EQ(Raw("[[@[int] Math.sum(int a, ?int b = 0)]]"),
              Fieldset(2, "Math.sum", description,
                       Row("a", false, false, "int", "") + Row("b", false, true, "int", "0")));
}

// With no owner before the name, run does not reach the output: the legend and the method label
// stay empty, and return type, environment and access show void, global and global.
TEST(CodeDoc, DefinitionWithoutOwnerKeepsEveryDefault) {
    const std::string description = Label("return-type", "return", "Return", "void") +
                                    Label("environment", "environment", "Environment", "global") +
                                    Label("access", "access", "Access", "global") +
                                    Label("full-method", "method", "Method", "");
    EXPECT_EQ(Raw("[[@run()]]"), Fieldset(0, "", description, ""));
}

// The ! before the owner gives private access, and the colon gives the static environment. The
// colon is still written as a dot, so Store:cache is shown as Store.cache.
TEST(CodeDoc, StaticPrivateMemberWithGenericType) {
    const std::string description =
        Label("return-type", "return", "Return", "Map&lt;string, int&gt;") +
        Label("environment", "environment", "Environment", "static") +
        Label("access", "access", "Access", "private") +
        Label("full-method", "method", "Method", "Store.cache");
    EXPECT_EQ(Raw("[[@[Map<string, int>] !Store:cache]]"),
              Fieldset(0, "Store.cache", description, ""));
}

// The = before the owner marks a constant, and the second = introduces its value. The constant
// label comes right after the return type, and the value label closes the description.
TEST(CodeDoc, ConstantWithValue) {
    const std::string description = Label("return-type", "return", "Return", "number") +
                                    Label("constant", "constant", "Constant", "constant") +
                                    Label("environment", "environment", "Environment", "static") +
                                    Label("access", "access", "Access", "global") +
                                    Label("full-method", "method", "Method", "Config.MAX") +
                                    Label("default-value", "default_value", "Default value", "10");
    EXPECT_EQ(Raw("[[@[number] =Config:MAX = 10]]"), Fieldset(0, "Config.MAX", description, ""));
}

// The & puts a reference label ahead of everything else. No type is given in brackets, so the
// return type reads void.
TEST(CodeDoc, ReferenceMember) {
    const std::string description = Label("reference", "reference", "Reference", "reference") +
                                    Label("return-type", "return", "Return", "void") +
                                    Label("environment", "environment", "Environment", "object") +
                                    Label("access", "access", "Access", "global") +
                                    Label("full-method", "method", "Method", "Node.next");
    EXPECT_EQ(Raw("[[@&Node.next]]"), Fieldset(0, "Node.next", description, ""));
}

// The same signs mean different things by position. Before the owner ? gives protected access,
// while before a parameter it means nullish; ! means private before an owner and required before a
// parameter. A leading * makes the parameter a pointer and is dropped, but the * that belongs to
// the type stays, so *char* name has the type char*.
TEST(CodeDoc, ParameterKinds) {
    const std::string html = Raw("[[@[void] ?App.run(&Context ctx, *char* name, !int n)]]");
    EXPECT_NE(html.find(Label("access", "access", "Access", "protected")), std::string::npos);
    EXPECT_NE(html.find(R"(<span class="argument">)" +
                        Label("reference", "reference", "Reference", "reference") +
                        Label("typed", "typed", "Typed", "Context") +
                        Label("name", "name", "Name", "ctx") + "</span>"),
              std::string::npos)
        << html;
    EXPECT_NE(html.find(R"(<span class="argument">)" +
                        Label("reference", "reference", "Reference", "pointer") +
                        Label("typed", "typed", "Typed", "char*") +
                        Label("name", "name", "Name", "name") + "</span>"),
              std::string::npos)
        << html;
    EXPECT_NE(
        html.find(
            R"(<span class="argument"><span class="required" data-i18n="required" title="Required">Required</span>)"),
        std::string::npos)
        << html;
    EXPECT_NE(html.find(Row("n", true, false, "int", "")), std::string::npos) << html;
    EXPECT_NE(html.find(R"(data-arguments-l="3")"), std::string::npos);
}

// The text between the parentheses holds three commas, and splitting at each would give four
// pieces. Only the one after m separates parameters, so the count has to be 2, and the generic
// type and the quoted default have to come back whole.
TEST(CodeDoc, CommasInsideGenericsAndQuotesDoNotSplit) {
    const std::string html = Raw("[[@[void] a.b(Map<string, List<int>> m, string s = \"a,b\")]]");
    EXPECT_NE(html.find(R"(data-arguments-l="2")"), std::string::npos) << html;
    EXPECT_NE(html.find(Row("m", false, false, "Map&lt;string, List&lt;int&gt;&gt;", "")),
              std::string::npos)
        << html;
    EXPECT_NE(html.find(Row("s", false, false, "string", "\"a,b\"")), std::string::npos) << html;
}

TEST(CodeDoc, EmptyAndSkippedParameters) {
    // Empty parentheses: no arguments span at all.
    const std::string empty = Raw("[[@[void] a.b()]]");
    EXPECT_EQ(empty.find(R"(class="arguments")"), std::string::npos) << empty;
    EXPECT_NE(empty.find(R"(data-arguments-l="0")"), std::string::npos) << empty;
    // A parameter without a type is skipped, but the arguments span is written.
    const std::string skipped = Raw("[[@[void] a.b(x)]]");
    EXPECT_NE(skipped.find(Label("arguments", "arguments", "Arguments", "")), std::string::npos)
        << skipped;
    EXPECT_NE(skipped.find(R"(data-arguments-l="0")"), std::string::npos) << skipped;
}

TEST(CodeDoc, DefaultsAreEscapedValuesAreNot) {
    const std::string html = Raw("[[@[T] a.b(int x = 1<2)]]");
    EXPECT_NE(html.find(Row("x", false, false, "int", "1&lt;2")), std::string::npos) << html;
    const std::string value = Raw("[[@=a:b = <b>x</b>]]");
    EXPECT_NE(value.find(Label("default-value", "default_value", "Default value", "<b>x</b>")),
              std::string::npos)
        << value;
}

// The expected result is an empty text and not the helper's no-match text, so the pattern does
// match and it is the language value 0 that suppresses the output.
TEST(CodeDoc, NothingWithoutHTML) { EXPECT_EQ(Module("code_doc", "[[@a.b]]", 0), ""); }

TEST(CodeDocHelpers, TypeFormatAndReference) {
    // Spaces around brackets and commas are dropped and one space is put after each comma. An
    // empty part is kept, so b,,c becomes b, , c.
    EXPECT_EQ(doc_type_format("Map<string,int>"), "Map&lt;string, int&gt;");
    EXPECT_EQ(doc_type_format(" Map < string ,  int > "), "Map&lt;string, int&gt;");
    EXPECT_EQ(doc_type_format("a,b,,c"), "a, b, , c");
    // When both signs are present, & is taken before *. Other signs are ignored.
    EXPECT_EQ(IsReference("&*"), "reference");
    EXPECT_EQ(IsReference("!*"), "pointer");
    EXPECT_EQ(IsReference("!?"), "");
}

TEST(CodeDocHelpers, MarkReplaceAndRestore) {
    std::vector<std::string> fragments;
    const auto match = Patterns.Match("f(<a>, \"b\")", Patterns.RE_CODE_DOC_SUBARGUMENTS);
    // Only the matched piece is replaced, so the quoted b stays. The number in the mark is the
    // position of the piece in fragments: the list was empty, so <a> is stored at 0.
    const std::string once = MarkReplace("f(<a>, \"b\")", match, fragments);
    EXPECT_EQ(once, "f(###@&&_0_&&@###, \"b\")");
    ASSERT_EQ(fragments, std::vector<std::string>{"<a>"});
    EXPECT_EQ(MarkReplace(once, Patterns.Match(once, Patterns.RE_INTEGER), fragments), once);
    EXPECT_EQ(RestoreMarks(once, fragments), "f(<a>, \"b\")");
    // A mark naming no fragment restores to nothing.
    EXPECT_EQ(RestoreMarks("x###@&&_7_&&@###y", fragments), "xy");
}

TEST(CodeDocHelpers, ForgedMarksNeitherLoopNorMultiply) {
    // A fragment that names itself, and one named many times over.
    const std::vector<std::string> fragments = {"<###@&&_0_&&@###>",
                                                "<###@&&_0_&&@######@&&_0_&&@###>"};
    // The mark brings in fragment 0, which contains its own mark. That inner mark restores to
    // nothing because the fragment is already used, so only the outer brackets remain.
    EXPECT_EQ(RestoreMarks("###@&&_0_&&@###", fragments), "<>");
    // The first mark brings in fragment 1, whose first inner mark gives <> from fragment 0. The
    // second inner mark and the second outer mark name fragments already used and give nothing, so
    // the result is <<>>. A fragment is therefore restored once at most, which bounds the output
    // however often it is named.
    EXPECT_EQ(RestoreMarks("###@&&_1_&&@######@&&_1_&&@###", fragments), "<<>>");
    // A huge position is no fragment.
    EXPECT_EQ(RestoreMarks("###@&&_99999999999999999999999_&&@###", fragments), "");
}

// Replaces the leftmost match again and again, as the notation defines the protection.
std::string ProtectStepByStep(std::string text, std::vector<std::string>& fragments) {
    // The loop ends because each round swaps a bracketed or quoted piece for a mark that holds
    // neither brackets nor quotes, so fewer remain each time. Every round searches from the start
    // again, which is slow but makes it a simple yardstick for ProtectArguments.
    while (true) {
        const auto match = Patterns.Match(text, Patterns.RE_CODE_DOC_SUBARGUMENTS);
        if (!match.Ok) return text;
        text = MarkReplace(text, match, fragments);
    }
}

TEST(CodeDocHelpers, OnePassProtectionEqualsStepByStep) {
    // The inputs mix nested brackets, brackets inside quotes, quotes inside brackets and openings
    // that are never closed, where a single pass could easily choose other pieces than the
    // repeated search does.
    const std::string cases[] = {
        "",
        "<a<b>>",
        "<<<<a>>>>",
        "<a \"b\" c>",
        "<a \"b\" <c>",
        "<x \"a<b\" c>",
        "<x \"a>b\" c>",
        "\"a <b\"c> d\"",
        "<a \"b> c\"",
        "<>a<b>",
        "Map<string, List<int>> m, string s = \"a,b\"",
        "'a\"b' \"c'd\" <'>",
    };
    for (const std::string& input : cases) {
        std::vector<std::string> expected_fragments;
        std::vector<std::string> fragments;
        EXPECT_EQ(ProtectArguments(input, fragments), ProtectStepByStep(input, expected_fragments))
            << input;
        // The order matters as much as the content, since a mark refers to its fragment by
        // position.
        EXPECT_EQ(fragments, expected_fragments) << input;
        // Assigning {} empties the list before it is filled again, so the marks count from 0.
        // Pieces left from the first call would otherwise shift the numbers.
        EXPECT_EQ(RestoreMarks(ProtectArguments(input, fragments = {}), fragments), input);
    }
    // And on random texts of the characters that matter.
    std::mt19937 random(20240611);
    const std::string alphabet = "<>\"'a ,";
    // The seed is fixed and the numbers are reduced with %, not with a library distribution, so
    // each run tries the same texts. Lengths run from 0 to 23, and four of the seven characters
    // are brackets or quotes, which makes nested and unclosed pieces frequent.
    for (int round = 0; round < 20000; ++round) {
        std::string input;
        const int length = static_cast<int>(random() % 24);
        for (int i = 0; i < length; ++i) input += alphabet[random() % alphabet.size()];
        std::vector<std::string> expected_fragments;
        std::vector<std::string> fragments;
        const std::string protected_text = ProtectArguments(input, fragments);
        // Assertions stop at the first text that differs, where expectations could report up to
        // 20000 of them.
        ASSERT_EQ(protected_text, ProtectStepByStep(input, expected_fragments)) << input;
        ASSERT_EQ(fragments, expected_fragments) << input;
        ASSERT_EQ(RestoreMarks(protected_text, fragments), input) << input;
    }
}

}  // namespace
