// What a site asks of dispatch beyond files and pages: a folder's address with its slash,
// redirects tried before the routes, clean URLs and the site's own error pages.

#include <gtest/gtest.h>

#include <string>

#include "Managers/Routes/Fixture.h"
#include "Models/RenderDeferral.h"

using Managers::RoutesManager;
using Utils::Dictionary;
using Utils::DictionaryPtr;
using Utils::TextList;
using Utils::Value;

namespace {

using routes_test::Request;

// One dispatch, as a test reads it.
struct Answer {
    // The second half of the pair that RoutesManager::Go returns. It is false when the request's
    // domain is not the site's own.
    bool claimed = false;
    int code = 0;
    std::string location;  // the Location header, when the answer carries one
    // True as soon as the answer has a "response" entry, even an empty one, so a test can tell no
    // body from an empty body.
    bool has_body = false;
    std::string body;
    std::string mime;
    bool deferred = false;
};

// Builds the site's files, one manager per configuration, and flattens a response dictionary into
// an Answer so that the tests compare plain fields.
class SiteRules : public routes_test::RoutesFixture {
  protected:
    void SetUp() override {
        // The base comes first because the writes below go through the dir inherited from it.
        RoutesFixture::SetUp();
        // The template that rendered documents are put into. A body that begins with "<page>"
        // therefore proves that the text was rendered and not sent as a raw file.
        dir.Write("HTML/Kovra.quirlo.html", "<page>{contents}</page>");
        dir.Write("Public/index.html", "home");
        dir.Write("Public/guide/index.md", "Guide [[step2.md]]");
        dir.Write("Public/guide/step2.md", "Step two");
        // A folder with a file but no index, so asking for it must give 404 and no redirect.
        dir.Write("Public/empty/readme.txt", "no index");
        dir.Write("Public/changelog.md", "Changes");
        dir.Write("Public/notes.html", "<p>notes</p>");
        // The two files of one name hold different texts, so the body tells which of them won the
        // lookup.
        dir.Write("Public/both.md", "From md");
        dir.Write("Public/both.html", "from html");
        dir.Write("Public/data", "no extension");
        // A page and a folder share this name. Without the slash the page must answer, with the
        // slash the folder's index.
        dir.Write("Public/topic.md", "Topic page");
        dir.Write("Public/topic/index.html", "topic folder");
        dir.Write("Public/hello.txt", "Hello");
        dir.Write("Errors/404.md", "Nothing here");
        dir.Write("Errors/500.md", "It broke");
        dir.Write("Errors/502.md", "No route");
        dir.Write("Errors/503.md", "Not yet");
    }

    // Puts the JSON configuration together from text. The extra part is given without a leading
    // comma: "clean_urls": true becomes {"domain": "site.test", "routes": [...], "clean_urls":
    // true}. An empty extra adds no comma either, which keeps the JSON valid.
    std::unique_ptr<RoutesManager> Site(const std::string& extra,
                                        const std::string& routes = R"(["get:/ @/Public"])") {
        return Manager(R"({"domain": "site.test", "routes": )" + routes +
                       (extra.empty() ? "" : ", " + extra) + "}");
    }

    // Sends one request through the manager with the test folder as the only root. The domain can
    // be changed to ask as a visitor of some other site.
    Answer Go(RoutesManager& manager, const std::string& url,
              const std::string& domain = "site.test") {
        auto [response, claimed] =
            manager.Go(Request(domain, url), attributes, TextList{dir.Path()});
        return Read(response, claimed);
    }

    // Only "code" is required, and a response without it makes at() throw. The other entries are
    // optional and leave the Answer's defaults when absent.
    static Answer Read(const DictionaryPtr& response, bool claimed) {
        Answer answer;
        answer.claimed = claimed;
        const Dictionary& r = *response;
        answer.code = Utils::Get<int>(r.at("code"));
        if (auto options = r.find("options"); options != r.end()) {
            const DictionaryPtr headers = Utils::Get<DictionaryPtr>(options->second);
            if (headers && headers->contains("Location"))
                answer.location = Utils::Get<std::string>(headers->at("Location"));
        }
        if (auto body = r.find("response"); body != r.end()) {
            answer.has_body = true;
            // A body comes either as Bytes or as a string, and both end up in the same field.
            if (const Utils::Bytes* bytes = body->second.As<Utils::Bytes>())
                answer.body = bytes->data;
            else
                answer.body = Utils::Get<std::string>(body->second);
        }
        if (auto mime = r.find("mime"); mime != r.end())
            answer.mime = Utils::Get<std::string>(mime->second);
        // Notes only that work is waiting. Reading an answer does not run it, so the same response
        // can be read before and after.
        answer.deferred = r.contains(Models::kDeferredKey);
        return answer;
    }

    // Passed with each request. The expected mime types of the HTML answers name this same
    // charset.
    DictionaryPtr attributes =
        Utils::GetDictionary(Utils::MakeDictionary({{"charset", "utf-8"}}), false);
};

// The routes are the text of a JSON array, pasted as it stands into the configuration by Site.
struct SlashCase {
    const char* routes;
    const char* url;
    int code;
    const char* location;  // "" when none
};

class FolderSlash : public SiteRules, public ::testing::WithParamInterface<SlashCase> {};

TEST_P(FolderSlash, AFoldersIndexIsAnsweredOnlyAtTheAddressWithItsSlash) {
    const SlashCase& c = GetParam();
    auto site = Site("", c.routes);
    Answer answer = Go(*site, c.url);
    EXPECT_EQ(answer.code, c.code) << c.routes << " " << c.url;
    EXPECT_EQ(answer.location, c.location) << c.routes << " " << c.url;
    // The body is checked only for redirects; the other cases are held to their code and to an
    // empty Location.
    if (c.code == 301) {
        EXPECT_FALSE(answer.has_body) << c.url;
    }
}

// The Location is built from the address asked for, not from the folder on disk: /docs serves
// Public/guide, yet it redirects to /docs/. The slash goes in before the query, so
// /guide?lang=en&x becomes /guide/?lang=en&x. The last two cases hold the same two routes in
// opposite order, and the later one decides between 503 and 301.
INSTANTIATE_TEST_SUITE_P(
    Routes, FolderSlash,
    ::testing::Values(SlashCase{R"(["get:/ @/Public"])", "/guide", 301, "/guide/"},
                      SlashCase{R"(["get:/ @/Public"])", "/guide?lang=en&x", 301,
                                "/guide/?lang=en&x"},
                      SlashCase{R"(["get:/ @/Public"])", "/guide/", 200, ""},
                      SlashCase{R"(["get:/ @/Public"])", "/guide/?lang=en", 200, ""},
                      // A doubled slash in front cannot make the Location another host's address.
                      SlashCase{R"(["get:/ @/Public"])", "//guide", 301, "/guide/"},
                      SlashCase{R"(["get:/ @/Public"])", "/\\guide", 301, "/guide/"},
                      // A folder without an index, or a file, is answered as before.
                      SlashCase{R"(["get:/ @/Public"])", "/empty", 404, ""},
                      SlashCase{R"(["get:/ @/Public"])", "/hello.txt", 200, ""},
                      SlashCase{R"(["get:/ @/Public"])", "/", 200, ""},
                      // A route's own folder asked without the slash.
                      SlashCase{R"(["get:/docs @/Public/guide"])", "/docs", 301, "/docs/"},
                      SlashCase{R"(["get:/docs @/Public/guide"])", "/docs?a=1", 301, "/docs/?a=1"},
                      SlashCase{R"(["get:/docs @/Public/guide"])", "/docs/", 200, ""},
                      // A later route that sets a status has the last word, without the Location.
                      SlashCase{R"(["get:/ @/Public", "/guide page"])", "/guide", 503, ""},
                      SlashCase{R"(["/guide page", "get:/ @/Public"])", "/guide", 301, "/guide/"}));

// With an empty body_part only the code is checked. A page that needs two checks, such as the
// template and its text, takes two cases.
struct CleanCase {
    const char* url;
    bool clean;
    int code;
    const char* body_part;  // a part of the body, "" for none
};

class CleanURLs : public SiteRules, public ::testing::WithParamInterface<CleanCase> {};

TEST_P(CleanURLs, APathWithoutExtensionTriesMdThenHtml) {
    const CleanCase& c = GetParam();
    auto site = Site(c.clean ? R"("clean_urls": true)" : R"("clean_urls": false)");
    Answer answer = Go(*site, c.url);
    EXPECT_EQ(answer.code, c.code) << c.url << (c.clean ? " clean" : "");
    if (*c.body_part) {
        EXPECT_NE(answer.body.find(c.body_part), std::string::npos) << c.url << ": " << answer.body;
    }
}

// The query plays no part in finding the file: /changelog?v=2 still reaches changelog.md. For
// /both the Markdown file wins over the HTML one. The address /changelog/ asks for a folder, and
// as none has that name the page is not used in its place.
INSTANTIATE_TEST_SUITE_P(
    Routes, CleanURLs,
    ::testing::Values(
        CleanCase{"/changelog", true, 200, "<page>"}, CleanCase{"/changelog", true, 200, "Changes"},
        CleanCase{"/changelog", false, 404, ""}, CleanCase{"/changelog?v=2", true, 200, "Changes"},
        CleanCase{"/notes", true, 200, "<p>notes</p>"}, CleanCase{"/both", true, 200, "From md"},
        // The file of that very name comes first, then the clean forms, then
        // a folder of that name.
        CleanCase{"/data", true, 200, "no extension"}, CleanCase{"/topic", true, 200, "Topic page"},
        CleanCase{"/topic/", true, 200, "topic folder"},
        // Only a path without an extension is tried again.
        CleanCase{"/changelog.txt", true, 404, ""}, CleanCase{"/changelog/", true, 404, ""},
        CleanCase{"/missing", true, 404, ""}, CleanCase{"/.changelog", true, 404, ""}));

TEST_F(SiteRules, CleanURLsAndFolderSlashMeetInOneLookup) {
    // Without a page of its name, a folder still sends the client to its slash.
    auto site = Site(R"("clean_urls": true)");
    // Public has neither guide.md nor guide.html, so both clean forms miss and the folder's own
    // rule answers.
    Answer guide = Go(*site, "/guide");
    EXPECT_EQ(guide.code, 301);
    EXPECT_EQ(guide.location, "/guide/");
}

// Public/hello.txt exists and would be served with 200, so the 301 proves that the redirect was
// tried first. The redirect targets are not written to disk, since a rule does not need its target
// to exist.
TEST_F(SiteRules, RedirectsComeBeforeTheRoutes) {
    auto site =
        Site(R"("redirects": ["/hello.txt /greeting.txt", "/blog/{slug} /posts/{slug}.md 302"])");
    Answer moved = Go(*site, "/hello.txt");
    EXPECT_TRUE(moved.claimed);
    EXPECT_EQ(moved.code, 301);
    EXPECT_EQ(moved.location, "/greeting.txt");
    EXPECT_FALSE(moved.has_body);
    EXPECT_TRUE(moved.mime.empty());

    // The slug "first" is filled into /posts/{slug}.md and the query is carried over, which gives
    // /posts/first.md?ref=feed. The 302 written in the rule replaces the 301 that a rule without a
    // code gets.
    Answer post = Go(*site, "/blog/first?ref=feed");
    EXPECT_EQ(post.code, 302);
    EXPECT_EQ(post.location, "/posts/first.md?ref=feed");

    // Another application's domain: not this application's redirect.
    Answer elsewhere = Go(*site, "/hello.txt", "other.test");
    EXPECT_FALSE(elsewhere.claimed);
    EXPECT_EQ(elsewhere.location, "");
    // What no rule matches goes to the routes.
    EXPECT_EQ(Go(*site, "/guide/").code, 200);
}

// The body is compared whole, so a page that is rendered twice or left out of the template would
// fail.
struct ErrorCase {
    const char* routes;
    const char* url;
    int code;
    const char* body;  // the whole body, "" when there is none
};

class ErrorPageFor : public SiteRules, public ::testing::WithParamInterface<ErrorCase> {};

TEST_P(ErrorPageFor, TheStatusIsKeptAndThePageRenderedInTheTemplate) {
    const ErrorCase& c = GetParam();
    // The page named for 410 is never written, so the manager must also come up with a page file
    // that does not exist.
    auto site = Site(R"("error_pages": {"404": "Errors/404.md", "502": "Errors/502.md",
                                        "503": "Errors/503.md", "410": "Errors/gone.md"})",
                     c.routes);
    Answer answer = Go(*site, c.url);
    EXPECT_EQ(answer.code, c.code) << c.url;
    if (*c.body) {
        EXPECT_EQ(answer.body, c.body) << c.url;
        // Only the rendered error pages start with "<page>", and they must be sent as HTML. The
        // plain "Hello" of hello.txt must not have its type changed by the error page rule.
        const bool page = std::string_view(c.body).starts_with("<page>");
        EXPECT_EQ(answer.mime.starts_with("text/html;"), page) << c.url << ": " << answer.mime;
    } else {
        EXPECT_FALSE(answer.has_body) << c.url << ": " << answer.body;
        EXPECT_TRUE(answer.mime.empty()) << c.url;
    }
}

// An address that climbs out of the folder is answered just like a missing file. With only the
// /only route, /other matches nothing and gets 502, while /only itself gets 503. The 500 case
// stays bare because this configuration names no page for 500.
INSTANTIATE_TEST_SUITE_P(
    Routes, ErrorPageFor,
    ::testing::Values(
        ErrorCase{R"(["get:/ @/Public"])", "/missing.txt", 404, "<page>Nothing here</page>"},
        ErrorCase{R"(["get:/ @/Public"])", "/../secret", 404, "<page>Nothing here</page>"},
        ErrorCase{R"(["/only page"])", "/other", 502, "<page>No route</page>"},
        ErrorCase{R"(["/only page"])", "/only", 503, "<page>Not yet</page>"},
        // An answer with a body of its own keeps it.
        ErrorCase{R"(["get:/ @/Public", "/hello.txt page"])", "/hello.txt", 503, "Hello"},
        ErrorCase{R"(["get:/ @/Public"])", "/hello.txt", 200, "Hello"},
        // No page for the status: the answer as it was.
        ErrorCase{R"(["/api/{id} api:item"])", "/api/1", 500, ""},
        // A redirect is no error.
        ErrorCase{R"(["get:/ @/Public"])", "/guide", 301, ""}));

TEST_F(SiteRules, AMissingOrFailingErrorPageLeavesTheAnswerAsItWas) {
    auto missing = Site(R"("error_pages": {"404": "Errors/nowhere.md"})");
    Answer answer = Go(*missing, "/missing.txt");
    EXPECT_EQ(answer.code, 404);
    EXPECT_FALSE(answer.has_body);
    EXPECT_TRUE(answer.mime.empty());

    // Past the page bound: no page, the plain 404.
    dir.Write("Errors/huge.md", std::string(4096, 'x'));
    auto huge = Site(R"("page_size_limit": 1024, "error_pages": {"404": "Errors/huge.md"})");
    Answer refused = Go(*huge, "/missing.txt");
    EXPECT_EQ(refused.code, 404);
    // Both a missing body and an empty one are accepted here; what must not appear is text from
    // the oversized page.
    EXPECT_FALSE(refused.has_body && !refused.body.empty()) << refused.body;
    EXPECT_TRUE(refused.mime.empty());
}

// The placeholder must come out unfilled, which shows that an HTML error page is neither put into
// the template nor treated as one.
TEST_F(SiteRules, AnErrorPageThatIsNoDocumentIsSentAsItIs) {
    dir.Write("Errors/404.html", "<h1>{contents} stays</h1>");
    auto site = Site(R"("error_pages": {"404": "Errors/404.html"})");
    Answer answer = Go(*site, "/missing.txt");
    EXPECT_EQ(answer.code, 404);
    EXPECT_EQ(answer.body, "<h1>{contents} stays</h1>");
    EXPECT_EQ(answer.mime, "text/html; charset=utf-8");
}

TEST_F(SiteRules, APageThatFailsToRenderGetsThe500Page) {
    // 4096 bytes against a limit of 1024 make the page itself fail. The 500 page is short enough
    // to render under the same limit.
    dir.Write("Public/huge.md", std::string(4096, 'x'));
    auto site = Site(R"("page_size_limit": 1024, "error_pages": {"500": "Errors/500.md"})");
    Answer answer = Go(*site, "/huge.md");
    EXPECT_EQ(answer.code, 500);
    EXPECT_EQ(answer.body, "<page>It broke</page>");
    EXPECT_EQ(answer.mime, "text/html;charset=utf-8");
}

// The first case defers the error page of a missing file. The second defers a page that fails
// while it is rendered, so its 500 page has to be produced within the same deferred work.
TEST_F(SiteRules, OnANetworkThreadTheErrorPageIsRenderedOnThePool) {
    auto site = Site(R"("error_pages": {"404": "Errors/404.md", "500": "Errors/500.md"})");
    dir.Write("Public/huge.md", std::string(4096, 'x'));
    auto big = Site(R"("page_size_limit": 1024, "error_pages": {"500": "Errors/500.md"})");
    struct Case {
        RoutesManager* manager;
        const char* url;
        int code;
        const char* body;
    };
    for (const Case& c : {Case{site.get(), "/missing.txt", 404, "<page>Nothing here</page>"},
                          Case{big.get(), "/huge.md", 500, "<page>It broke</page>"}}) {
        DictionaryPtr response;
        bool claimed = false;
        // The flag stays set until it is cleared, so it is raised for this one dispatch only. Left
        // on, it would make later dispatches defer their rendering too.
        Models::DeferRendering = true;
        std::tie(response, claimed) =
            c.manager->Go(Request("site.test", c.url), attributes, TextList{dir.Path()});
        Models::DeferRendering = false;
        // Nothing rendered on the network thread: the work waits in the answer.
        Answer early = Read(response, claimed);
        EXPECT_TRUE(early.deferred) << c.url;
        EXPECT_FALSE(early.has_body && !early.body.empty()) << c.url << ": " << early.body;

        // Stops the test when no callable is stored, because the next step would otherwise call
        // through a null pointer or an empty function.
        const Utils::Function* rest = response->at(Models::kDeferredKey).As<Utils::Function>();
        ASSERT_TRUE(rest && rest->call) << c.url;
        // The work gets the response it was stored in and completes that same dictionary in place,
        // which is why reading it again shows the final code and body.
        rest->call({Value(response)});
        Answer done = Read(response, claimed);
        EXPECT_EQ(done.code, c.code) << c.url;
        EXPECT_EQ(done.body, c.body) << c.url;
    }
}

}  // namespace
