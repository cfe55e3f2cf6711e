// The real server on loopback with a fixture site: applications, routes, files, documents,
// templates and translations as a browser would meet them.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <ctime>

#include "e2e/sites/SiteProcess.h"

namespace {

using sites_test::SiteProcess;

// One server process serves all tests of the suite, which saves a start for each. The tests
// therefore share its state and its site folder, and must leave both as they found them to stay
// independent of their order.
class Sites : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        // The function runs after the fixture is copied and before the server starts, so the extra
        // file is in place from the first request and the fixture folder itself stays untouched.
        site = new SiteProcess("basic", [](const std::filesystem::path& root, int) {
            std::string all_bytes;
            // Every byte value from 0 to 255 occurs, zero included; written twice, the file is 512
            // bytes long.
            for (int i = 0; i < 256; ++i) all_bytes.push_back(static_cast<char>(i));
            sites_test::WriteFile(root / "Public/bytes.bin", all_bytes + all_bytes);
        });
    }
    static void TearDownTestSuite() {
        // Deleting the object also stops the server process.
        delete site;
        site = nullptr;
    }
    // A fatal failure here keeps the test body from running, so a server that did not start is
    // reported as such and not as a row of wrong answers.
    void SetUp() override { ASSERT_TRUE(site && site->Ready()) << "the server did not start"; }

    // Adds the server's port to the host, so "site.test" is sent as, say, "site.test:41000", while
    // the domains in the tests stay free of ports. A request without an answer gives a default
    // Response, which the callers notice only by their checks on its content.
    static testhttp::Response Get(const std::string& target,
                                  const std::string& host = "site.test") {
        return site->Get(target, host + ":" + std::to_string(site->port));
    }

    static SiteProcess* site;
};
SiteProcess* Sites::site = nullptr;

TEST_F(Sites, StatusCodes) {
    struct Case {
        const char* target;
        const char* host;
        int status;
    };
    for (const Case& c : {
             Case{"/marker.txt", "site.test", 200},
             Case{"/missing.txt", "site.test", 404},
             // The query string is no part of the file name.
             Case{"/marker.txt?x=1", "site.test", 200},
             Case{"/view/anything", "site.test", 503},
             Case{"/api/7", "site.test", 500},
             // A target that is no path is refused before any route is asked.
             Case{"no-slash", "site.test", 400},
             // No application claims these domains; letter case counts.
             Case{"/marker.txt", "nobody.test", 502},
             Case{"/marker.txt", "SITE.test", 502},
         }) {
        testhttp::Response response = Get(c.target, c.host);
        EXPECT_EQ(response.status, c.status) << c.host << c.target;
        // Refusals and errors alike come without a body in this fixture site.
        if (c.status != 200) {
            EXPECT_EQ(response.body, "") << c.host << c.target;
        }
    }
}

TEST_F(Sites, ContentTypes) {
    struct Case {
        const char* target;
        const char* host;
        const char* type;
    };
    // The space after the semicolon matters, as the whole value is compared: plain files have ";
    // charset" and rendered documents ";charset". The last two cases ask for the same target under
    // two domains and get different charsets.
    for (const Case& c : {
             Case{"/marker.txt", "site.test", "text/plain; charset=utf-8"},
             Case{"/style.css", "site.test", "text/css; charset=utf-8"},
             Case{"/app.js", "site.test", "application/javascript"},
             Case{"/bytes.bin", "site.test", "application/octet-stream"},
             Case{"/page.md", "site.test", "text/html;charset=utf-8"},
             Case{"/page.md", "latin.test", "text/html;charset=iso-8859-1"},
         }) {
        testhttp::Response response = Get(c.target, c.host);
        EXPECT_EQ(response.status, 200) << c.target;
        EXPECT_EQ(response.Header("content-type"), c.type) << c.host << c.target;
    }
}

TEST_F(Sites, BodiesTravelUnchanged) {
    std::string all_bytes;
    for (int i = 0; i < 256; ++i) all_bytes.push_back(static_cast<char>(i));
    // Comparing std::string values covers the length and the bytes after a zero, so a body cut at
    // the first zero byte or converted as text would fail.
    EXPECT_EQ(Get("/bytes.bin").body, all_bytes + all_bytes);
    // The literal is split after \x9f because a hex escape takes in every hex digit that follows;
    // the "e" would otherwise become part of it.
    EXPECT_EQ(Get("/hello.txt").body,
              "Gr\xc3\xbc\xc3\x9f"
              "e\r\nline two\r\n");
    EXPECT_EQ(Get("/app.js").body, "console.log(\"kovra\");\n");
    // Only ".md" in that exact case is a document.
    testhttp::Response upper = Get("/upper.MD");
    EXPECT_EQ(upper.status, 200);
    // The block comes back with its fence, as the source text and not as a rendered page.
    EXPECT_EQ(upper.body, "```qlo\n# Not a document\n```\n");
}

TEST_F(Sites, HeaderSetsOnlyOnSuccess) {
    testhttp::Response served = Get("/marker.txt");
    EXPECT_EQ(served.Header("access-control-allow-origin"), "*");
    EXPECT_EQ(served.Header("x-site"), "fixture");
    testhttp::Response missing = Get("/missing.txt");
    EXPECT_EQ(missing.status, 404);
    EXPECT_FALSE(missing.Has("access-control-allow-origin"));
    EXPECT_FALSE(missing.Has("x-site"));
    // The route without header sets (another application) sends none.
    EXPECT_FALSE(Get("/marker.txt", "latin.test").Has("x-site"));
}

TEST_F(Sites, IndexFilesInOrder) {
    // The address names only the folder, so the text in the body tells which index was chosen: the
    // index.q.md text must be there and the index.html text must not.
    testhttp::Response docs = Get("/docs/");
    EXPECT_EQ(docs.status, 200);
    EXPECT_EQ(docs.Header("content-type"), "text/html;charset=utf-8");
    EXPECT_NE(docs.body.find("From index.q.md"), std::string::npos) << docs.body;
    EXPECT_EQ(docs.body.find("docs index.html"), std::string::npos);

    EXPECT_EQ(Get("/plain/").body, "<p>plain index.html</p>\n");
    // Without its slash the folder's address sends the client to the address with it, where
    // the index's relative links resolve.
    testhttp::Response plain = Get("/plain?x=1");
    // The slash goes in before the query, which is kept: /plain?x=1 leads to /plain/?x=1.
    EXPECT_EQ(plain.status, 301);
    EXPECT_EQ(plain.Header("location"), "/plain/?x=1");
    EXPECT_EQ(plain.body, "");
    // The route's folder itself has no index.
    EXPECT_EQ(Get("/").status, 404);
}

TEST_F(Sites, NothingAboveTheRouteFolder) {
    // The targets go out exactly as written, since Get only joins strings. They cover a plain
    // climb, one through a subfolder, a backslash, percent-encoded dots and a leading "." segment.
    for (const char* target : {"/../secret.txt", "/docs/../../secret.txt", "/..\\secret.txt",
                               "/%2e%2e/secret.txt", "/./../secret.txt"}) {
        testhttp::Response response = Get(target);
        EXPECT_EQ(response.status, 404) << target;
        EXPECT_EQ(response.body.find("secret"), std::string::npos) << target;
    }
    // A ".." that stays inside is refused all the same; plain names are served.
    EXPECT_EQ(Get("/docs/../marker.txt").status, 404);
    EXPECT_EQ(Get("/./marker.txt").body, "public\n");
}

TEST_F(Sites, RoutesFilesAndApplicationReplacement) {
    EXPECT_EQ(Get("/extra/marker.txt").body, "extra\n");
    EXPECT_EQ(Get("/more").status, 503);
    // "site" of the default applications is replaced by the later "applications" entry.
    EXPECT_EQ(Get("/marker.txt").body, "public\n");
    // Replacement goes by application name: a default application under another name remains and
    // still serves its own folder.
    EXPECT_EQ(Get("/marker.txt", "kept.test").body, "old\n");
    EXPECT_EQ(Get("/marker.txt", "files.test").body, "other\n");
}

// Gives the file's modification day in the local time zone, for example 20240305, or an empty
// string if the file can't be read. The test and the server must use the same time zone for the
// dates to agree. The buffer needs 9 characters, eight digits and the terminator.
std::string LocalDate(const std::filesystem::path& file) {
    struct stat info {};
    if (::stat(file.c_str(), &info) != 0) return "";
    std::tm local{};
    localtime_r(&info.st_mtime, &local);
    char digits[16];
    return std::string(digits, std::strftime(digits, sizeof digits, "%Y%m%d", &local));
}

TEST_F(Sites, DocumentTemplate) {
    testhttp::Response page = Get("/page.md");
    ASSERT_EQ(page.status, 200);
    const std::string& body = page.body;
    EXPECT_NE(body.find("<meta charset=\"utf-8\"><title>Welcome to Fixture Site</title>"),
              std::string::npos)
        << body;
    EXPECT_NE(body.find("<body class=\"fixture kovra\">"), std::string::npos);
    EXPECT_NE(
        body.find("<main>\n<p class=\"before\">Before the block</p>\n<div class=\"qlo quirlo\""),
        std::string::npos)
        << body;
    EXPECT_NE(body.find("<b>bold</b>"), std::string::npos);
    EXPECT_EQ(body.find("qlo-options"), std::string::npos);
    // The date is taken from the copy in the site folder, the file the server reads. {nothing} and
    // {slug} are expected literally: a placeholder without a value stays as written, and this
    // address captures no slug.
    std::string vars = LocalDate(site->root / "Public/page.md") +
                       "|localhost|Fixture Site|{nothing}|Home page|Solo en español|"
                       "Written by Ann|{slug}</p>";
    EXPECT_NE(body.find("<p id=\"vars\">" + vars), std::string::npos) << body;

    // The alternative domain names the request domain.
    EXPECT_NE(Get("/page.md", "www.example.org").body.find("|example.org|Fixture Site|"),
              std::string::npos);
}

TEST_F(Sites, RequestCapturesAreEscapedInPages) {
    // The captured segment is a&b'c"d. In the page, & becomes &amp;, ' becomes &#39; and " becomes
    // &quot;, so a visitor's address can't add markup of its own.
    testhttp::Response post = Get("/blog/a&b'c\"d/post.md");
    ASSERT_EQ(post.status, 200);
    EXPECT_NE(post.body.find("|Written by Blog Writer|a&amp;b&#39;c&quot;d</p>"), std::string::npos)
        << post.body;
}

TEST_F(Sites, MenuAndLicences) {
    std::string body = Get("/page.md").body;
    size_t menu = body.find("<nav class=\"main-menu\"><ul><li><a ");
    ASSERT_NE(menu, std::string::npos) << body;
    // Searching from the menu's position keeps an equal link earlier in the page from satisfying
    // the check.
    EXPECT_NE(body.find("href=\"/docs/\"", menu), std::string::npos);
    EXPECT_NE(body.find("<span data-i18n=\"menu_home\">Home page</span>", menu), std::string::npos);

    size_t licenses = body.find("<footer><span class=\"licenses\">");
    ASSERT_NE(licenses, std::string::npos) << body;
    EXPECT_NE(body.find("class=\"license gpl-v3\"", licenses), std::string::npos);
    EXPECT_NE(body.find("class=\"license cc-by-nc-sa-4\"", licenses), std::string::npos);
    EXPECT_NE(body.find("\xc2\xa9 Copyright 2020-2024. Ann Example. All rights reserved.</span>",
                        licenses),
              std::string::npos)
        << body;
}

}  // namespace
