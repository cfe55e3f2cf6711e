/*
 * Pins down how attribute sources become HTML attribute text, and how class names are split and
 * joined. Create is checked on its finished text, while process and process_fixed are checked
 * through the name, value and flag they hand to a callback. Most sources are given as JSON; kinds
 * that JSON cannot express, such as bytes and 64-bit integers, are built directly. The tests of
 * the free functions need no builder and stand outside the fixture.
 */
#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

#include "Application/Attributes.h"
#include "Application/TestSupport.h"

namespace {

using Application::Attributes;
using Utils::Value;

// GoogleTest makes a new fixture object for each test, so no test sees a builder that another one
// has used.
class AttributesTest : public ::testing::Test {
  protected:
    std::unique_ptr<Attributes> builder = Application::NewAttributes(Models::KovraModel{});
};

// "null" as a filter means no filter. `expected` is the exact output, in which each attribute
// brings its own leading space, so that an empty text means nothing was written.
struct CreateCase {
    const char* source;    // JSON
    const char* included;  // JSON
    const char* excluded;  // JSON
    const char* expected;
};

// Attributes come out in the byte order of the source keys, not of the converted names: "Data
// Status" is written before "aria__label" because "D" sorts before "a". The same row shows a run
// of other characters, "__", shrinking to one hyphen, and "datasources" getting the prefix because
// it merely starts with the letters "data".
TEST_F(AttributesTest, CreateWritesConfiguredSources) {
    const std::vector<CreateCase> cases = {
        // Nothing to write.
        {"null", "null", "null", ""},
        {"{}", "null", "null", ""},
        {"[]", "null", "null", ""},
        {R"("id")", "null", "null", ""},
        {"5", "null", "null", ""},
        // Names are converted, then moved into data- unless standard or already namespaced.
        {R"({"data_i18n": "home"})", "null", "null", R"( data-i18n="home")"},
        {R"({"class": "a b"})", "null", "null", R"( class="a b")"},
        {R"({"CLASS": "x"})", "null", "null", R"( class="x")"},
        {R"({"onclick": "go", "rel": "next", "for": "x"})", "null", "null",
         R"( data-for="x" data-onclick="go" data-rel="next")"},
        {R"({"Data Status": "on", "aria__label": "L", "datasources": "d"})", "null", "null",
         R"( data-status="on" aria-label="L" data-datasources="d")"},
        {R"({"src": "a", "alt": "b", "placeholder": "c", "readonly": "r"})", "null", "null",
         R"( alt="b" placeholder="c" readonly="r" src="a")"},
        // Values: display text; only a double quote forces Base64.
        {R"({"value": true, "min": 0, "step": 1.5})", "null", "null",
         R"( min="0" step="1.5" value="true")"},
        {R"({"title": "<b> & 'x'"})", "null", "null", R"( title="<b> & 'x'")"},
        {R"({"title": "say \"hi\""})", "null", "null", R"( title="c2F5ICJoaSI=")"},
        {R"({"data_urls": ["https://a", "https://b"]})", "null", "null",
         R"( data-urls="WyJodHRwczovL2EiLCJodHRwczovL2IiXQ==")"},
        {R"({"data_vars": {"a": "b"}})", "null", "null", R"( data-vars="eyJhIjoiYiJ9")"},
        // Filters compare with the converted name, before the data- prefix.
        {R"({"build": 1, "Build": 2, "BUILD": 3, "id": "x"})", "null", R"("build")", R"( id="x")"},
        {R"({"build": 1})", "null", R"("build_x")", R"( data-build="1")"},
        {R"({"id": "i", "class": "c", "title": "t", "onclick": "o"})", R"(["id", "class"])", "null",
         R"( class="c" id="i")"},
        {R"({"onclick": "x", "id": "y"})", R"("onclick")", "null", R"( data-onclick="x")"},
        {R"({"id": "y"})", R"("ID")", "null", ""},
        {R"({"id": "y", "title": "t"})", R"(["id", "title"])", R"("title")", R"( id="y")"},
        // Lists: depth first, in order; no merging of repeated names.
        {R"([{"title": "a"}, {"title": "b"}])", "null", "null", R"( title="a" title="b")"},
        {R"([[{"id": "a"}], "skip", 3, {"id": "b"}])", "null", "null", R"( id="a" id="b")"},
        // A null value: bare name for the two value-less attributes, nothing otherwise.
        {R"({"disabled": null, "readonly": null, "title": null, "id": "x"})", "null", "null",
         R"( disabled id="x" readonly)"},
        {R"({"Disabled": null, "data_disabled": null, "onclick": null})", "null", "null",
         " disabled"},
        {R"({"disabled": null})", R"("id")", "null", ""},
        {R"({"disabled": null})", "null", R"("disabled")", ""},
    };
    for (const CreateCase& c : cases) {
        // All rows fail at this same line, so the inputs are printed to tell which one it was.
        EXPECT_EQ(builder->Create(J(c.source), J(c.included), J(c.excluded)), c.expected)
            << c.source << " included " << c.included << " excluded " << c.excluded;
    }
}

// The big integer is one past 2^53 in magnitude, which a double cannot hold, so a detour through
// floating point would change its last digit. The empty text list is written as plain "[]": its
// JSON has no double quote and needs no Base64.
TEST_F(AttributesTest, ValuesOfProgramKinds) {
    Utils::Dictionary source{{"data_i", 0},
                             {"data_sources", Utils::TextList{}},
                             {"data_big", std::int64_t{-9007199254740993}},
                             {"data_bytes", Utils::Bytes{"ab"}}};
    EXPECT_EQ(
        builder->Create(Utils::MakeDictionary(source), nullptr, nullptr),
        // Bytes are written as the JSON text of their Base64, which holds quotes.
        R"( data-big="-9007199254740993" data-bytes="IllXST0i" data-i="0" data-sources="[]")");
}

// The flag is what marks a bare name, since the value text passed with it is merely empty. The "<"
// reaches the callback unescaped.
TEST_F(AttributesTest, ProcessReportsBareNamesWithoutValue) {
    std::vector<std::tuple<std::string, std::string, bool>> seen;
    builder->process(J(R"({"readonly": null, "data_x": "<"})"), nullptr, nullptr,
                     [&](const std::string& name, const std::string& value, bool has_value) {
                         seen.emplace_back(name, value, has_value);
                     });
    std::vector<std::tuple<std::string, std::string, bool>> expected = {{"data-x", "<", true},
                                                                        {"readonly", "", false}};
    EXPECT_EQ(seen, expected);
}

TEST_F(AttributesTest, ProcessFixedTakesNameListsAsGiven) {
    // Already-reduced lists are not filtered again: an entry with a space never matches a
    // converted name, so it excludes nothing.
    std::string text;
    // The key "a b" is compared as "a-b" and so passes the exclusion, while "id" is caught. The
    // empty first list lets all names through, as a null filter does in Create.
    builder->process_fixed(
        J(R"({"a b": "1", "id": "2"})"), {}, {"a b", "id"},
        [&](const std::string& name, const std::string&, bool) { text += name + ";"; });
    EXPECT_EQ(text, "data-a-b;");
}

// nest wraps one dictionary in `depth` lists, one inside the other. Ten levels must still be read
// and 5000 must give nothing; the exact limit lies between them and is not fixed here.
TEST_F(AttributesTest, DeeplyNestedSourceIsCutOffWithoutCrashing) {
    auto nest = [](int depth) {
        Value value = Utils::MakeDictionary({{"id", "deep"}});
        for (int i = 0; i < depth; ++i) value = Utils::MakeList({value});
        return value;
    };
    EXPECT_EQ(builder->Create(nest(10), nullptr, nullptr), R"( id="deep")");
    EXPECT_EQ(builder->Create(nest(5000), nullptr, nullptr), "");
}

// Spaces at either end leave an empty text there, and an empty input gives one empty text rather
// than no items. A tab does not split. A typed TextList comes back with its items unsplit, but a
// dynamic list that merely holds texts gives nothing, like null and numbers.
TEST(GetClassesTest, SplitsTextsAtRunsOfSpacesOnly) {
    EXPECT_EQ(Application::GetClasses("  big  a "), (Utils::TextList{"", "big", "a", ""}));
    EXPECT_EQ(Application::GetClasses("a\tb c"), (Utils::TextList{"a\tb", "c"}));
    EXPECT_EQ(Application::GetClasses(""), (Utils::TextList{""}));
    EXPECT_EQ(Application::GetClasses(Utils::TextList{"x y", "z"}), (Utils::TextList{"x y", "z"}));
    EXPECT_TRUE(Application::GetClasses(J(R"(["a", "b"])")).empty());
    EXPECT_TRUE(Application::GetClasses(nullptr).empty());
    EXPECT_TRUE(Application::GetClasses(3.0).empty());
}

// Names that are not key-shaped are dropped whole: "x.y" goes, and so does "a\tb", as a tab is no
// separator. Repeats are dropped across sets, so "image" followed by "  big image x.y" gives
// "image big". Items of a TextList are not split, which is why "b c" disappears instead of adding
// two names.
TEST(JoinClassesTest, KeepsKeyShapedNamesOnceInOrder) {
    const std::vector<std::pair<Utils::List, std::string>> cases = {
        {{}, ""},
        {{"   "}, ""},
        {{"a a b"}, "a b"},
        {{"image", "  big image x.y"}, "image big"},
        {{Utils::TextList{"a", "b c", "d"}, "a"}, "a d"},
        {{nullptr, 5.0, J(R"(["a"])"), J(R"({"a": 1})")}, ""},
        {{"a\tb c"}, "c"},
        {{"x-y_Z"}, "x-y_Z"},
    };
    for (const auto& [sets, expected] : cases) {
        // The list is wrapped in a Value so that ToString can print the failing row.
        EXPECT_EQ(Application::JoinClasses(sets), expected) << Utils::ToString(Value(sets));
    }
}

// Neither case nor punctuation is converted here, unlike in Create: "B" leaves "b" alone and
// "data-x" leaves "data_x". The absent "zz" is ignored.
TEST(AttributesRemoveTest, DeletesExactKeysInPlace) {
    Utils::Dictionary attributes{{"a", 1}, {"b", 2}, {"c", 3}, {"data_x", 4}};
    Application::AttributesRemove(attributes, {"a", "c", "zz", "B", "data-x"});
    // The two values hold separate dictionaries, so this compares their content, including the
    // kind of each number.
    EXPECT_EQ(Value(attributes), Utils::MakeDictionary({{"b", 2}, {"data_x", 4}}));
}

}  // namespace
