/*
 * Checks how a route text is parsed into a method, a regular expression, variable names and a
 * target, and how the resulting route matches request targets. The parsing and matching cases are
 * tables run through parameterised tests, and the other tests build their routes inline. Each
 * route comes from NewRoutesModel, whose Ok flag has to be checked before the expression is used,
 * since a refused text leaves URL null. Matching is checked twice, through the compiled expression
 * and through Matches, and both must give the same answer and the same captures.
 */
#include <gtest/gtest.h>

#include "Models/RoutesModel.h"
#include "Utils/Utils.h"

using Models::NewRoutesModel;
using Models::RoutesModel;
using Utils::Dictionary;
using Utils::DictionaryPtr;
using Utils::TextList;
using Utils::Value;

namespace {

// A route text and the fields expected from it. The variables stand in the order of the capture
// groups. In these rows type is 1 when path is filled, 2 when view is filled, and 0 for api:item,
// which fills neither.
struct ParseCase {
    const char* text;
    const char* method;
    const char* expression;
    TextList variables;
    const char* view;
    const char* path;
    int type;
};

class RouteParsing : public ::testing::TestWithParam<ParseCase> {};

TEST_P(RouteParsing, FieldsAndExpression) {
    const ParseCase& c = GetParam();
    RoutesModel route = NewRoutesModel(c.text, nullptr);
    // An assertion that ends the test, because the lines below dereference route.URL.
    ASSERT_TRUE(route.Ok) << c.text;
    EXPECT_EQ(route.Method, c.method);
    EXPECT_EQ(route.URLPattern, c.expression);
    ASSERT_NE(route.URL, nullptr);
    EXPECT_TRUE(route.URL->ok()) << route.URL->error();
    EXPECT_EQ(route.Variables, c.variables);
    EXPECT_EQ(route.View, c.view);
    EXPECT_EQ(route.Path, c.path);
    EXPECT_EQ(route.Type, c.type);
    EXPECT_EQ(route.I, 0);
    EXPECT_EQ(route.Options, nullptr);
    EXPECT_TRUE(route.Permissions.empty());
}

// In get:/blog/{year}/{slug} /Blog each placeholder becomes ([^\/]+), and the path target adds a
// closing (.*) together with the variable path, so three groups line up with year, slug and path.
// A view route gets no such group: /about about_page ends in $ right after the literal text and
// matches nothing longer.
INSTANTIATE_TEST_SUITE_P(
    Routes, RouteParsing,
    ::testing::Values(
        ParseCase{"get:/ /Public", "get", R"((?i)^\/(.*)$)", {"path"}, "", "/Public", 1},
        ParseCase{"get:/blog/{year}/{slug} /Blog",
                  "get",
                  R"((?i)^\/blog\/([^\/]+)\/([^\/]+)(.*)$)",
                  {"year", "slug", "path"},
                  "",
                  "/Blog",
                  1},
        ParseCase{"/about about_page", "", R"((?i)^\/about$)", {}, "about_page", "", 2},
        ParseCase{"/api/{id} api:item", "", R"((?i)^\/api\/([^\/]+)$)", {"id"}, "", "", 0},
        ParseCase{"GET:/x /P", "get", R"((?i)^\/x(.*)$)", {"path"}, "", "/P", 1},
        ParseCase{"/ Public", "", R"((?i)^\/$)", {}, "Public", "", 2},
        ParseCase{"/ ./Public", "", R"((?i)^\/(.*)$)", {"path"}, "", "./Public", 1},
        // A colon in the URL field without a method prefix is read as the method.
        ParseCase{"/a:b /c", "/a", R"((?i)^b(.*)$)", {"path"}, "", "/c", 1},
        // Braces that are no placeholder and every special character are escaped.
        ParseCase{"/a.b{-}(x)[y]*^|!?+$ v",
                  "",
                  R"((?i)^\/a\.b\{\-\}\(x\)\[y\]\*\^\|\!\?\+\$$)",
                  {},
                  "v",
                  "",
                  2},
        ParseCase{"/x//{a}{B_2} /D",
                  "",
                  R"((?i)^\/x\/\/([^\/]+)([^\/]+)(.*)$)",
                  {"a", "B_2", "path"},
                  "",
                  "/D",
                  1}));

TEST(RoutesModel, TextsThatAreNoRoute) {
    // These texts break the form in different ways: a missing target, a third field without a
    // fourth, a leading or doubled space, a tab inside the last field, or a JSON list in place of
    // a route.
    for (const char* text : {"", "/onlyurl", "get:/ /Public *", "get:/ /Public a,b", " /x /y",
                             "[\"/x\",\"/y\"]", "/x  /y * z extra", "/x /y * z\tw"}) {
        RoutesModel route = NewRoutesModel(text, nullptr);
        EXPECT_FALSE(route.Ok) << text;
        EXPECT_EQ(route.URL, nullptr) << text;
        EXPECT_EQ(route.Type, 0);
        EXPECT_TRUE(route.Variables.empty());
    }
}

TEST(RoutesModel, PermissionsAndHeaderSets) {
    auto table = std::make_shared<Dictionary>();
    (*table)["cors"] =
        Utils::MakeDictionary({{"Access-Control-Allow-Origin", "*"}, {"X-A", "cors"}});
    (*table)["cache"] = Utils::MakeDictionary({{"Cache-Control", "max-age=60"}, {"X-A", "cache"}});
    (*table)["broken"] = Value("not a set");

    // The set cache brings Cache-Control and X-A, missing is passed over, and cors adds only
    // Access-Control-Allow-Origin because X-A is already taken. That makes three headers out of
    // four entries. The * in the third field leaves the permissions empty.
    RoutesModel route = NewRoutesModel("get:/ /Public * cache,missing,cors", table);
    ASSERT_TRUE(route.Ok);
    EXPECT_TRUE(route.Permissions.empty());
    ASSERT_NE(route.Options, nullptr);
    EXPECT_EQ(route.Options->size(), 3u);
    EXPECT_EQ(Utils::ToString(route.Options->at("X-A")), "cache");  // the first named set wins
    EXPECT_EQ(Utils::ToString(route.Options->at("Access-Control-Allow-Origin")), "*");

    // The empty text between the two commas stays in the list as a permission of its own, so the
    // list has three entries.
    RoutesModel with_permissions = NewRoutesModel("/x /P admin,,user broken", table);
    ASSERT_TRUE(with_permissions.Ok);
    EXPECT_EQ(with_permissions.Permissions, (TextList{"admin", "", "user"}));
    // Naming only unknown or broken sets still gives a present, empty header set.
    ASSERT_NE(with_permissions.Options, nullptr);
    EXPECT_TRUE(with_permissions.Options->empty());

    // Options is present even without a table, because the route names a set. It is null only in
    // the parsing cases above, where the route has no fourth field.
    RoutesModel no_table = NewRoutesModel("get:/ /Public * x", nullptr);
    ASSERT_TRUE(no_table.Ok);
    ASSERT_NE(no_table.Options, nullptr);
    EXPECT_TRUE(no_table.Options->empty());
}

struct MatchCase {
    const char* route;
    const char* target;
    bool matches;
    Dictionary variables;
};

class RouteMatching : public ::testing::TestWithParam<MatchCase> {};

TEST_P(RouteMatching, TargetsAndCaptures) {
    const MatchCase& c = GetParam();
    RoutesModel route = NewRoutesModel(c.route, nullptr);
    ASSERT_TRUE(route.Ok);
    // The target is matched whole, query included, which is why /about?x=1 does not match the
    // literal route /about.
    Utils::PatternMatch match = Utils::Patterns.Match(c.target, *route.URL);
    EXPECT_EQ(match.Ok, c.matches) << c.route << " against " << c.target;
    if (match.Ok) {
        EXPECT_EQ(route.GetVariables(match), c.variables);
    }
    // The comparison that stands in for the expression of a literal route says the same.
    Dictionary captured;
    EXPECT_EQ(route.Matches(c.target, captured), c.matches) << c.route << " against " << c.target;
    if (c.matches) {
        EXPECT_EQ(captured, c.variables) << c.route << " against " << c.target;
    }
}

// For /blog/{slug} /Blog and the target /blog/a/b, the slug group stops at the next slash and
// takes a, and the closing group takes the rest, /b. A placeholder needs at least one character,
// so /blog/ fails, whereas the path capture may be empty, as the target / shows.
INSTANTIATE_TEST_SUITE_P(
    Routes, RouteMatching,
    ::testing::Values(
        MatchCase{"/About page", "/about", true, {}}, MatchCase{"/About page", "/ABOUT", true, {}},
        MatchCase{"/about page", "/about?x=1", false, {}},
        MatchCase{"/about page", "/about/", false, {}},
        MatchCase{"/about page", "x/about", false, {}},
        MatchCase{"get:/ /Public", "/index.md?x=1", true, {{"path", "index.md?x=1"}}},
        MatchCase{"get:/ /Public", "/", true, {{"path", ""}}},
        MatchCase{"/blog/{slug} post", "/blog/", false, {}},
        MatchCase{"/blog/{slug} post", "/blog/a/b", false, {}},
        MatchCase{"/blog/{slug} post", "/blog/a", true, {{"slug", "a"}}},
        MatchCase{"/blog/{slug} /Blog", "/blog/a/b", true, {{"slug", "a"}, {"path", "/b"}}},
        MatchCase{"/a.b v", "/a.b", true, {}}, MatchCase{"/a.b v", "/axb", false, {}},
        // A placeholder named path in a path route: the later capture wins.
        MatchCase{"/{path}/x /P", "/one/x/two", true, {{"path", "/two"}}},
        // Raw bytes of any value reach the path capture unchanged.
        MatchCase{
            "get:/ /Public", "/caf\xc3\xa9/\xff.txt", true, {{"path", "caf\xc3\xa9/\xff.txt"}}},
        // "." takes no line feed; letters past ASCII have no case to fold against ASCII.
        MatchCase{"get:/ /Public", "/a\nb", false, {}},
        MatchCase{"/Docs/ /D", "/docs/\xe9", true, {{"path", "\xe9"}}},
        MatchCase{"/k page", "/\xcb", false, {}},
        // Characters the expression escapes are matched as they stand.
        MatchCase{"/a+(b)|c$ page", "/A+(B)|C$", true, {}},
        MatchCase{"/a+(b)|c$ page", "/aa(b)|c", false, {}},
        // A route past ASCII is left to its expression.
        MatchCase{"/caf\xc3\xa9 page", "/CAF\xc3\xa9", true, {}},
        MatchCase{"/caf\xc3\xa9 page", "/caf", false, {}}));

TEST(RoutesModel, IsSame) {
    struct Case {
        const char* a;
        const char* b;
        bool same;
    };
    // The placeholder names do not count, since {a} and {b} give the same expression. The kind of
    // target counts only where it changes the expression: /P adds a closing group that page does
    // not, while a:b and view both add none. The literal text is compared with its letter case, so
    // /x and /X differ although either would match the same targets.
    for (const Case& c :
         {Case{"get:/x/{a} /P", "get:/x/{b} /Q", true}, Case{"get:/x /P", "get:/x page", false},
          Case{"get:/x /P", "post:/x /P", false}, Case{"GET:/x /P", "get:/x /Q * s", true},
          Case{"/x v", "/X v", false}, Case{"/x a:b", "/x view", true}}) {
        RoutesModel a = NewRoutesModel(c.a, nullptr);
        RoutesModel b = NewRoutesModel(c.b, nullptr);
        ASSERT_TRUE(a.Ok && b.Ok) << c.a << " / " << c.b;
        EXPECT_EQ(a.IsSame(b), c.same) << c.a << " / " << c.b;
        EXPECT_EQ(b.IsSame(a), c.same);
    }
}

TEST(RoutesModel, HostileRouteTextsStayBounded) {
    // Long and odd URL fields compile into valid expressions that match in linear time.
    std::string url = "/";
    // Each turn adds one placeholder and two characters that must be escaped. The repeated name a
    // is kept every time, so 2000 placeholders and the added path make 2001 variables.
    for (int i = 0; i < 2000; ++i) url += "{a}(*";
    RoutesModel route = NewRoutesModel(url + " /P", nullptr);
    ASSERT_TRUE(route.Ok);
    EXPECT_TRUE(route.URL->ok());
    EXPECT_EQ(route.Variables.size(), 2001u);
    EXPECT_FALSE(Utils::Patterns.Match(std::string(100000, 'a'), *route.URL).Ok);
}

}  // namespace
