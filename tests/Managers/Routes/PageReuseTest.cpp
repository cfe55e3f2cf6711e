// Reuse of rendered pages inside the routes manager: the settings that size it, and inputs
// that reach the page without passing through any file (the application's attributes, the
// route's values), each of which must give the page a fresh rendering would.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "HTTP/HTTPConditional.h"
#include "Managers/Routes/Fixture.h"

namespace {

using Managers::RoutesManager;
using Utils::Dictionary;
using Utils::DictionaryPtr;
using Utils::Value;

class PageReuse : public routes_test::RoutesFixture {
  protected:
    // Status, type and body of one dispatch.
    std::string Go(RoutesManager& manager, const std::string& url,
                   const DictionaryPtr& attributes) {
        Models::RequestModel request = routes_test::Request("site.test", url);
        Utils::TextList paths{dir.Path()};
        auto [response, claimed] = manager.Go(request, attributes, paths);
        const Dictionary& r = *response;
        std::string answer = std::to_string(Utils::Get<int>(r.at("code"))) + " ";
        if (auto mime = r.find("mime"); mime != r.end())
            answer += Utils::Get<std::string>(mime->second);
        answer += " ";
        if (auto body = r.find("response"); body != r.end())
            answer += Utils::ToString(body->second);
        return answer;
    }
};

TEST_F(PageReuse, SettingsSizeTheStoreAndTheBound) {
    struct Case {
        std::string members;
        std::size_t store;  // 0: no store
        std::uint64_t limit;
    };
    const Case cases[] = {
        {"", Managers::default_page_reuse_bytes, Managers::default_page_size_limit},
        {R"(,"page_reuse_bytes": 0)", 0, Managers::default_page_size_limit},
        {R"(,"page_reuse_bytes": 1000, "page_size_limit": 5000)", 1000, 5000},
        // Not a size: the defaults.
        {R"(,"page_reuse_bytes": -1, "page_size_limit": "big")", Managers::default_page_reuse_bytes,
         Managers::default_page_size_limit},
    };
    for (const Case& c : cases) {
        const auto manager = Manager(R"({"domain": "site.test")" + c.members + "}");
        EXPECT_EQ(manager->page_store ? manager->page_store->capacity() : 0, c.store) << c.members;
        EXPECT_EQ(manager->page_size_limit, c.limit) << c.members;
    }
    // The settings give it when the application's entry does not.
    settings.settings->emplace("page_reuse_bytes", Value(0.0));
    EXPECT_EQ(Manager(R"({"domain": "site.test"})")->page_store, nullptr);
}

TEST_F(PageReuse, AttributesAndRouteValuesReachEveryAnswer) {
    dir.Write("Public/page.md", "```qlo\n# Title\n\ntext\n```\n");
    dir.Write("Blog/post.md", "```qlo\npost\n```\n");
    dir.Write("HTML/Kovra.quirlo.html", "{title}|{slug}|{contents}");
    const auto manager = Manager(
        R"({"domain": "site.test", "routes": ["get:/ @/Public", "get:/blog/{slug} @/Blog"]})");
    ASSERT_NE(manager->page_store, nullptr);
    auto attributes = [](Value title, Value charset) {
        auto dictionary = std::make_shared<Dictionary>();
        dictionary->emplace("title", std::move(title));
        dictionary->emplace("charset", std::move(charset));
        return dictionary;
    };
    const auto a = attributes(Value("A"), Value("utf-8"));
    const auto b = attributes(Value("B"), Value("utf-8"));
    // Same text once written, another kind: the page's type differs.
    const auto number = attributes(Value("A"), Value(8.0));
    const auto text = attributes(Value("A"), Value("8"));

    const std::string first = Go(*manager, "/page.md", a);
    EXPECT_NE(first.find("200 text/html;charset=utf-8 A|{slug}|"), std::string::npos) << first;
    EXPECT_NE(Go(*manager, "/page.md", b).find(" B|{slug}|"), std::string::npos);
    EXPECT_EQ(Go(*manager, "/page.md", a), first);
    EXPECT_NE(Go(*manager, "/page.md", number), Go(*manager, "/page.md", text));
    EXPECT_NE(Go(*manager, "/page.md", text).find("charset=8 "), std::string::npos);

    // Each request's route values in its own page, escaped.
    const std::string one = Go(*manager, "/blog/one/post.md", a);
    EXPECT_NE(one.find(" A|one|"), std::string::npos) << one;
    const std::string other = Go(*manager, "/blog/<x>/post.md", a);
    EXPECT_NE(other.find(" A|&lt;x&gt;|"), std::string::npos) << other;
    EXPECT_EQ(Go(*manager, "/blog/one/post.md", a), one);

    // A manager without reuse gives the same answers.
    const auto fresh = Manager(R"({"domain": "site.test", "page_reuse_bytes": 0,
        "routes": ["get:/ @/Public", "get:/blog/{slug} @/Blog"]})");
    EXPECT_EQ(Go(*fresh, "/page.md", a), first);
    EXPECT_EQ(Go(*fresh, "/blog/one/post.md", a), one);
    EXPECT_EQ(Go(*fresh, "/blog/<x>/post.md", a), other);
}

TEST_F(PageReuse, APageOverTheBoundAnswers500) {
    dir.Write("Public/big.md", "```qlo\n" + std::string(3000, 'w') + "\n```\n");
    dir.Write("Public/huge.md", std::string(6000, 'h'));
    dir.Write("Public/small.md", "small");
    dir.Write("HTML/Kovra.quirlo.html", "{contents}");
    const auto manager = Manager(
        R"({"domain": "site.test", "page_size_limit": 5000, "routes": ["get:/ @/Public"]})");
    // The rendered page passes the bound; the document itself does.
    EXPECT_EQ(Go(*manager, "/big.md", nullptr).substr(0, 4), "200 ");
    dir.Write("HTML/Kovra.quirlo.html", "{contents}{contents}");
    EXPECT_EQ(Go(*manager, "/big.md", nullptr), "500  ");
    EXPECT_EQ(Go(*manager, "/huge.md", nullptr), "500  ");
    EXPECT_EQ(Go(*manager, "/small.md", nullptr).substr(0, 4), "200 ");
}

TEST_F(PageReuse, EveryPageCarriesTheTagOfItsOwnBytes) {
    dir.Write("Public/page.md", "```qlo\nfirst\n```\n");
    dir.Write("Public/big.md", std::string(6000, 'h'));
    dir.Write("HTML/Kovra.quirlo.html", "{title}:{contents}");
    const auto manager = Manager(
        R"({"domain": "site.test", "page_size_limit": 5000, "routes": ["get:/ @/Public"]})");
    auto attributes = std::make_shared<Dictionary>();
    (*attributes)["title"] = Value("A");
    // The tag handed on is the one the HTTP layer would compute from the body it sends.
    auto tag_and_body = [&](const std::string& url, const DictionaryPtr& with) {
        auto [response, claimed] =
            manager->Go(routes_test::Request("site.test", url), with, {dir.Path()});
        auto etag = response->find("etag");
        auto body = response->find("response");
        std::pair<std::string, std::string> found{
            etag == response->end() ? "<none>" : Utils::Get<std::string>(etag->second),
            body == response->end() ? "<none>" : Utils::Get<std::string>(body->second)};
        return found;
    };
    const auto rendered = tag_and_body("/page.md", attributes);
    EXPECT_EQ(rendered.first, HTTP::DocumentETag(rendered.second));
    const auto reused = tag_and_body("/page.md", attributes);
    EXPECT_EQ(reused, rendered);
    // Another attribute, another page and its own tag; then the first is reused again.
    auto other = std::make_shared<Dictionary>(*attributes);
    (*other)["title"] = Value("B");
    const auto second = tag_and_body("/page.md", other);
    EXPECT_NE(second.second, rendered.second);
    EXPECT_EQ(second.first, HTTP::DocumentETag(second.second));
    EXPECT_EQ(tag_and_body("/page.md", attributes), rendered);
    // The document changed: a fresh page with a fresh tag.
    dir.Write("Public/page.md", "```qlo\nchanged\n```\n");
    const auto changed = tag_and_body("/page.md", attributes);
    EXPECT_NE(changed.second.find("changed"), std::string::npos) << changed.second;
    EXPECT_EQ(changed.first, HTTP::DocumentETag(changed.second));
    // A refused page has nothing to tag.
    EXPECT_EQ(tag_and_body("/big.md", attributes).first, "<none>");
}

TEST_F(PageReuse, AQueryStringNoPlaceholderReadsSharesOnePage) {
    dir.Write("Public/page.md", "```qlo\n# Title\n\ntext\n```\n");
    dir.Write("HTML/Kovra.quirlo.html", "{contents}");
    const auto manager = Manager(R"({"domain": "site.test", "routes": ["get:/ @/Public"]})");
    ASSERT_NE(manager->page_store, nullptr);
    const std::string first = Go(*manager, "/page.md?a", nullptr);
    for (const char* url : {"/page.md?b", "/page.md?c=1&d", "/page.md"})
        EXPECT_EQ(Go(*manager, url, nullptr), first) << url;
    EXPECT_EQ(manager->page_store->count(), 1U);

    // A template that shows the captured path reads the query: each has a page of its own.
    dir.Write("HTML/Kovra.quirlo.html", "{path}|{contents}");
    const std::string a = Go(*manager, "/page.md?a", nullptr);
    const std::string b = Go(*manager, "/page.md?<b>", nullptr);
    EXPECT_NE(a.find(" page.md?a|"), std::string::npos) << a;
    EXPECT_NE(b.find(" page.md?&lt;b&gt;|"), std::string::npos) << b;
    EXPECT_EQ(Go(*manager, "/page.md?a", nullptr), a);
    // The same letters in another case are another placeholder, never filled.
    dir.Write("HTML/Kovra.quirlo.html", "{PATH}|{contents}");
    EXPECT_NE(Go(*manager, "/page.md?x", nullptr).find(" {PATH}|"), std::string::npos);
}

}  // namespace
