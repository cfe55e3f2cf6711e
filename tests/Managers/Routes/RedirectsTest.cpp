// Redirect rules: how "FROM TO [CODE]" texts are read, which target each sends where, and
// that nothing in a request can turn a Location towards another host or break its header.

#include <gtest/gtest.h>

#include <string>

#include "Managers/Redirects.h"
#include "Utils/Utils.h"

using Managers::Redirects;

namespace {

Redirects Read(const std::string& json, Utils::TextList* problems = nullptr) {
    Utils::Value setting;
    EXPECT_TRUE(Utils::JSONDecode(json, setting)) << json;
    Utils::TextList found;
    Redirects redirects = Redirects::Parse(setting, found);
    if (problems) *problems = found;
    return redirects;
}

struct FindCase {
    const char* rules;   // the setting, as JSON
    const char* target;  // the raw request target
    int code;            // 0: no rule matches
    const char* location;
};

class RedirectFind : public ::testing::TestWithParam<FindCase> {};

TEST_P(RedirectFind, SendsTheTargetWhereTheFirstMatchingRuleSays) {
    const FindCase& c = GetParam();
    Utils::TextList problems;
    Redirects redirects = Read(c.rules, &problems);
    EXPECT_TRUE(problems.empty()) << problems.front();
    auto answer = redirects.Find(c.target);
    if (c.code == 0) {
        EXPECT_FALSE(answer) << c.target << " -> " << answer->location;
        return;
    }
    ASSERT_TRUE(answer) << c.target;
    EXPECT_EQ(answer->code, c.code) << c.target;
    EXPECT_EQ(answer->location, c.location) << c.target;
}

INSTANTIATE_TEST_SUITE_P(
    Rules, RedirectFind,
    ::testing::Values(
        FindCase{R"(["/old /new"])", "/old", 301, "/new"},
        FindCase{R"("/old /new 308")", "/old", 308, "/new"},
        // The whole path must match, letter case aside, as a route's URL does.
        FindCase{R"(["/old /new"])", "/OLD", 301, "/new"},
        FindCase{R"(["/old /new"])", "/old/", 0, ""}, FindCase{R"(["/old /new"])", "/older", 0, ""},
        FindCase{R"(["/a.b /c"])", "/axb", 0, ""},
        // The query string is no part of the match and follows the client, unless TO has
        // its own.
        FindCase{R"(["/old /new"])", "/old?x=1&y=2", 301, "/new?x=1&y=2"},
        FindCase{R"(["/old /new?from=old 302"])", "/old?x=1", 302, "/new?from=old"},
        // Placeholders, in any order, each one path segment.
        FindCase{R"(["/blog/{slug} /posts/{slug}.md 302"])", "/blog/hello", 302, "/posts/hello.md"},
        FindCase{R"(["/blog/{slug} /posts/{slug}.md"])", "/blog/a/b", 0, ""},
        FindCase{R"(["/{y}/{m}/{slug} /archive/{slug}/{y}-{m} 307"])", "/2024/05/x", 307,
                 "/archive/x/2024-05"},
        FindCase{R"(["/p/{id} https://example.org/items/{id} 301"])", "/p/7?a=b", 301,
                 "https://example.org/items/7?a=b"},
        // The first rule that matches answers.
        FindCase{R"(["/x/{a} /first/{a}", "/x/y /second"])", "/x/y", 301, "/first/y"},
        // Values keep their escapes; what could leave the segment is encoded.
        FindCase{R"(["/blog/{slug} /posts/{slug}"])", "/blog/caf%C3%A9", 301, "/posts/caf%C3%A9"},
        FindCase{R"(["/blog/{slug} /posts/{slug}"])", "/blog/\\\\evil.example", 301,
                 "/posts/%5C%5Cevil.example"},
        FindCase{R"(["/blog/{slug} /posts/{slug}"])", "/blog/a#b", 301, "/posts/a%23b"},
        FindCase{R"(["/blog/{slug} /posts/{slug}"])", "/blog/a b\"<>", 301,
                 "/posts/a%20b%22%3C%3E"},
        FindCase{R"(["/blog/{slug} /posts/{slug}"])", "/blog/\u00e9\r\n", 301,
                 "/posts/%C3%A9%0D%0A"},
        // A placeholder that opens TO cannot make it another host's address.
        FindCase{R"(["/go/{to} /{to}"])", "/go/\\\\evil.example", 301, "/%5C%5Cevil.example"},
        FindCase{R"(["/go/{to} /{to}"])", "/go/%2F%2Fevil.example", 301, "/%2F%2Fevil.example"}));

struct ProblemCase {
    const char* rules;
    const char* problem;  // a part of the one problem reported
};

class RedirectProblems : public ::testing::TestWithParam<ProblemCase> {};

TEST_P(RedirectProblems, AMistakeIsNamedAndTheRuleLeftOut) {
    const ProblemCase& c = GetParam();
    Utils::TextList problems;
    Redirects redirects = Read(c.rules, &problems);
    EXPECT_TRUE(redirects.Empty()) << c.rules;
    ASSERT_EQ(problems.size(), 1u) << c.rules;
    EXPECT_NE(problems[0].find(c.problem), std::string::npos) << problems[0];
}

INSTANTIATE_TEST_SUITE_P(
    Rules, RedirectProblems,
    ::testing::Values(ProblemCase{R"(["/old"])", "not of the form"},
                      ProblemCase{R"(["/a /b 301 extra"])", "not of the form"},
                      ProblemCase{R"(["/a /b 200"])", "CODE must be 301, 302, 307 or 308"},
                      ProblemCase{R"(["/a /b 303"])", "CODE must be"},
                      ProblemCase{R"(["old /new"])", "FROM must begin with \"/\""},
                      ProblemCase{R"(["/a/{x} /b/{y}"])", "TO uses {y}"},
                      ProblemCase{R"(["/a //evil.example/"])", "names another host"},
                      ProblemCase{R"(["/a /\\evil.example/"])", "names another host"},
                      ProblemCase{R"(["/a/{x} {x}"])", "must be a path"},
                      ProblemCase{R"(["/a evil.example/x"])", "must be a path"},
                      ProblemCase{R"(["/a javascript:alert"])", "must be a path"},
                      ProblemCase{R"(["/a/{h} https://{h}/x"])", "host of TO must be written out"},
                      ProblemCase{R"(["/a/{h} https://site.example{h}"])",
                                  "host of TO must be written out"},
                      ProblemCase{R"(["/a/{h} https://site.example?{h}"])", "after the \"/\""},
                      ProblemCase{R"(["/a https:///x"])", "host of TO must be written out"},
                      ProblemCase{R"(["/a /b\u0001"])", "control character"},
                      ProblemCase{R"(7)", "must be a list"}, ProblemCase{R"([7])", "not a text"}));

TEST(Redirects, SoundRulesStayBesideRefusedOnes) {
    Utils::TextList problems;
    Redirects redirects = Read(R"(["/a //b", "/c /d", "nonsense"])", &problems);
    EXPECT_EQ(problems.size(), 2u);
    ASSERT_TRUE(redirects.Find("/c"));
    EXPECT_EQ(redirects.Find("/c")->location, "/d");
    EXPECT_FALSE(redirects.Find("/a"));
    EXPECT_TRUE(Read("null").Empty());
}

TEST(Redirects, LocalLocationsNeverNameAnotherHost) {
    const std::pair<const char*, const char*> cases[] = {
        {"/guide", "/guide"},
        {"//evil.example/x", "/evil.example/x"},
        {"/\\evil.example", "/evil.example"},
        {"\\/\\/x?y", "/x?y"},
        {"", "/"},
    };
    for (const auto& [path, location] : cases) EXPECT_EQ(Managers::LocalLocation(path), location);
}

}  // namespace
