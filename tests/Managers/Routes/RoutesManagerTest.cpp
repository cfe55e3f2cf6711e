#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/fsuid.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <utime.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <thread>

#include "Managers/Routes/Fixture.h"
#include "Models/RenderDeferral.h"
#include "Support/CaptureStderr.h"
#include "Support/WorkingDirectory.h"
#include "e2e/load/Sanitized.h"

using Managers::RoutesManager;
using Utils::Dictionary;
using Utils::DictionaryPtr;
using Utils::TextList;
using Utils::Value;

namespace {

using routes_test::Request;

// The answer of one dispatch, in the terms a test checks.
struct Answer {
    bool claimed = false;
    int code = 0;
    bool ok = false;
    bool has_mime = false;
    std::string mime;
    bool is_bytes = false;
    bool has_body = false;
    std::string body;
    DictionaryPtr options;
};

class RoutesManagerTest : public routes_test::RoutesFixture {
  protected:
    Answer Go(RoutesManager& manager, const std::string& url, const DictionaryPtr& attributes = {},
              const std::string& domain = "site.test") {
        Models::RequestModel request = Request(domain, url);
        TextList paths{dir.Path()};
        auto [response, claimed] = manager.Go(request, attributes, paths);
        Answer answer;
        answer.claimed = claimed;
        const Dictionary& r = *response;
        if (auto code = r.find("code"); code != r.end() && code->second.Is<int>()) {
            answer.code = *code->second.As<int>();
        }
        if (auto ok = r.find("ok"); ok != r.end()) answer.ok = Utils::Get<bool>(ok->second);
        if (auto mime = r.find("mime"); mime != r.end()) {
            answer.has_mime = true;
            answer.mime = Utils::Get<std::string>(mime->second);
        }
        if (auto body = r.find("response"); body != r.end()) {
            answer.has_body = true;
            if (const Utils::Bytes* bytes = body->second.As<Utils::Bytes>()) {
                answer.is_bytes = true;
                answer.body = bytes->data;
            } else {
                answer.body = Utils::Get<std::string>(body->second);
            }
        }
        if (auto options = r.find("options"); options != r.end()) {
            answer.options = Utils::Get<DictionaryPtr>(options->second);
        }
        return answer;
    }
};

// ---------------------------------------------------------------- configuration

TEST_F(RoutesManagerTest, DomainsComeFromTheEntryBeforeTheSettings) {
    (*settings.settings)["domains"] = Utils::MakeList({Value("a.test"), Value("b.test")});
    EXPECT_EQ(Manager("{}")->domains, (TextList{"a.test", "b.test"}));
    EXPECT_EQ(Manager(R"({"domain": "own.test"})")->domains, (TextList{"own.test"}));
    // The first key of the list that a source holds decides: default_domain before domains.
    EXPECT_EQ(Manager(R"({"domains": ["x"], "default_domain": "y"})")->domains, (TextList{"y"}));
    EXPECT_TRUE(Manager(R"({"domain": 5})")->domains.empty());
    EXPECT_EQ(Manager(R"({"domains": ["", 3, "z"]})")->domains, (TextList{"", "z"}));
}

TEST_F(RoutesManagerTest, TemplateAlternativeDomainsAndIndexes) {
    auto plain = Manager("{}");
    EXPECT_EQ(plain->quirlo_html_file, "/HTML/Kovra.quirlo.html");
    EXPECT_FALSE(plain->alternative_domains.has_value());
    EXPECT_EQ(plain->indexes, (TextList{"index.q.md", "index.md", "index.html", "index.htm"}));
    EXPECT_TRUE(plain->routes.empty());

    EXPECT_EQ(Manager(R"({"quirlo_html": 3})")->quirlo_html_file, "/HTML/Kovra.quirlo.html");
    EXPECT_EQ(Manager(R"({"quirlo_html": "/T.html"})")->quirlo_html_file, "/T.html");

    auto alternatives =
        Manager(R"({"alternative_domains": {"example.org": ".example.org", "odd": 5}})");
    ASSERT_TRUE(alternatives->alternative_domains.has_value());
    EXPECT_EQ(*alternatives->alternative_domains,
              (std::map<std::string, std::string>{{"example.org", ".example.org"}, {"odd", ""}}));
    EXPECT_FALSE(Manager(R"({"alternative_domains": ["x"]})")->alternative_domains.has_value());
}

TEST_F(RoutesManagerTest, HeaderSetsReachTheRoutes) {
    auto manager = Manager(R"({"routes_options": {"cors": {"Access-Control-Allow-Origin": "*"},
                                                  "broken": 1},
                              "routes": ["get:/ /P * cors,broken", "/v view * nothing"]})");
    ASSERT_EQ(manager->routes.size(), 2u);
    ASSERT_NE(manager->routes[0].Options, nullptr);
    EXPECT_EQ(manager->routes[0].Options->size(), 1u);
    EXPECT_EQ(Utils::ToString(manager->routes[0].Options->at("Access-Control-Allow-Origin")), "*");
    ASSERT_NE(manager->routes[1].Options, nullptr);
    EXPECT_TRUE(manager->routes[1].Options->empty());
}

TEST_F(RoutesManagerTest, LaterRoutesReplaceEqualOnesInPlace) {
    auto manager = Manager(R"({"default_routes": ["/a first", "/b b", "get:/c /C"],
                              "routes": ["/a second", "post:/c /C", "/d d"]})");
    ASSERT_EQ(manager->routes.size(), 5u);
    EXPECT_EQ(manager->routes[0].View, "second");
    EXPECT_EQ(manager->routes[0].I, 0);
    EXPECT_EQ(manager->routes[3].Method, "post");
    EXPECT_EQ(manager->routes[4].View, "d");
    for (size_t i = 0; i < manager->routes.size(); ++i) EXPECT_EQ(manager->routes[i].I, int(i));

    // Without overwrite an equal route is dropped.
    manager->Add(Value("/a third"), false, nullptr);
    EXPECT_EQ(manager->routes[0].View, "second");
    manager->Add(Value("/a third"), true, nullptr);
    EXPECT_EQ(manager->routes[0].View, "third");
    EXPECT_EQ(manager->routes.size(), 5u);

    // Values of other kinds add nothing.
    manager->Add(Utils::MakeDictionary({{"routes", Value("/e e")}}), true, nullptr);
    manager->Add(Value(3.0), true, nullptr);
    manager->Add(Value(), true, nullptr);
    EXPECT_EQ(manager->routes.size(), 5u);
}

TEST_F(RoutesManagerTest, RoutesFilesNestAndCannotLoopForever) {
    dir.Write("routes.json", R"(["/x x", ")" + dir.Path("more.json") + R"("])");
    dir.Write("more.json", R"(["/y y", ")" + dir.Path("loop.json") + R"("])");
    dir.Write("loop.json", R"(["/z z", ")" + dir.Path("loop.json") + R"("])");
    // Configuration never hands a bare text on: a file holding one route string adds nothing.
    dir.Write("text.json", R"("/w w")");
    auto manager = Manager(R"({"routes_files": ["@/routes.json", "@/missing.json", "@/text.json"],
                              "routes": "@/loop.json"})");
    TextList views;
    for (const auto& route : manager->routes) views.push_back(route.View);
    EXPECT_EQ(views, (TextList{"x", "y", "z"}));
}

// ---------------------------------------------------------------- dispatch

class Dispatch : public RoutesManagerTest {
  protected:
    void SetUp() override {
        RoutesManagerTest::SetUp();
        dir.Write("Public/hello.txt", "Hello\n");
        dir.Write("Public/image.png", std::string("\x89PNG\0\x01\xff", 7));
        dir.Write("Public/app.js", "let a = 1;\n");
        dir.Write("Public/UPPER.MD", "```qlo\n# Not rendered\n```\n");
        dir.Write("Public/d1/index.md", "```qlo\n# One\n```\n");
        dir.Write("Public/d1/index.html", "<p>one</p>");
        dir.Write("Public/d2/index.html", "<p>two</p>");
        dir.Write("Public/d2/index.htm", "<p>htm</p>");
        dir.Write("Public/..notes.txt", "notes");
        dir.Write("Public/index.html", "<p>root</p>");
        dir.Write("Public/my file.txt", "spaced");
        dir.Write("Public/caf\xC3\xA9.txt", "accented");
        dir.Write("Public/.env", "SECRET=1");
        dir.Write("Public/d1/.git/config", "[core]");
        dir.Write("Public/.well-known/token", "token");
        dir.Write("Public/d3/readme.txt", "no index here");
        dir.Write("outside.txt", "secret");
        dir.Write("HTML/Kovra.quirlo.html", "<main>{contents}</main>");
    }

    std::unique_ptr<RoutesManager> Site(const std::string& routes) {
        return Manager(R"({"domain": "site.test", "options": {"cors": {"X-Cors": "yes"}},
                          "routes": )" +
                       routes + "}");
    }

    // What the precompressed-copy opener of `url` gives for `suffix`: the copy's bytes,
    // "<none>" when it opens nothing, "<no opener>" when the answer has none.
    std::string OpenedCopy(RoutesManager& manager, const char* url, const char* suffix) {
        auto [answer, claimed] = manager.Go(Request("site.test", url), nullptr, {dir.Path()});
        auto it = answer->find("sidecar");
        const Utils::Function* open =
            it == answer->end() ? nullptr : it->second.As<Utils::Function>();
        if (!open) return "<no opener>";
        const int fd = Utils::Get<int>(open->call({Value(std::string(suffix))}), -2);
        if (fd < 0) return "<none>";
        Drivers::FileHandle file(fd);
        std::string bytes;
        EXPECT_TRUE(Drivers::ReadOpenFile(fd, 0, bytes));
        return bytes;
    }
};

TEST_F(Dispatch, FilesTravelUnchanged) {
    auto site = Site(R"(["get:/ @/Public"])");

    Answer text = Go(*site, "/hello.txt");
    EXPECT_TRUE(text.claimed);
    EXPECT_EQ(text.code, 200);
    EXPECT_TRUE(text.ok);
    EXPECT_TRUE(text.mime.starts_with("text/plain")) << text.mime;
    EXPECT_FALSE(text.is_bytes);
    EXPECT_EQ(text.body, "Hello\n");

    Answer image = Go(*site, "/image.png");
    EXPECT_EQ(image.code, 200);
    EXPECT_EQ(image.mime, "image/png");
    EXPECT_TRUE(image.is_bytes);
    EXPECT_EQ(image.body, std::string("\x89PNG\0\x01\xff", 7));

    // Not a document: ".md" is compared exactly.
    Answer upper = Go(*site, "/UPPER.MD");
    EXPECT_EQ(upper.code, 200);
    EXPECT_EQ(upper.body, "```qlo\n# Not rendered\n```\n");
}

struct CodeCase {
    const char* routes;
    const char* url;
    int code;
    const char* body;  // nullptr: no body
    bool options;
};

class Codes : public Dispatch, public ::testing::WithParamInterface<CodeCase> {};

TEST_P(Codes, LastRouteThatSetACodeDecides) {
    const CodeCase& c = GetParam();
    auto site = Site(c.routes);
    Answer answer = Go(*site, c.url);
    EXPECT_TRUE(answer.claimed);
    EXPECT_EQ(answer.code, c.code) << c.routes << " " << c.url;
    if (c.body) {
        EXPECT_EQ(answer.body, c.body);
    } else {
        EXPECT_FALSE(answer.has_body);
        EXPECT_FALSE(answer.has_mime);
    }
    EXPECT_EQ(answer.options != nullptr, c.options);
}

INSTANTIATE_TEST_SUITE_P(
    Routes, Codes,
    ::testing::Values(
        // No route matches: the default response of a claimed request.
        CodeCase{R"(["/only view"])", "/other", 502, nullptr, false},
        CodeCase{R"(["get:/ @/Public"])", "/missing.txt", 404, nullptr, false},
        // The query string is no part of the file's name; escapes are decoded.
        CodeCase{R"(["get:/ @/Public"])", "/hello.txt?x=1", 200, "Hello\n", false},
        CodeCase{R"(["get:/ @/Public"])", "/?utm_source=x", 200, "<p>root</p>", false},
        CodeCase{R"(["get:/ @/Public"])", "/my%20file.txt", 200, "spaced", false},
        CodeCase{R"(["get:/ @/Public"])", "/caf%C3%A9.txt", 200, "accented", false},
        CodeCase{R"(["get:/ @/Public"])", "/d2%2Findex.htm", 404, nullptr, false},
        // Encoded separators, NUL and climbing never reach the file system.
        CodeCase{R"(["get:/ @/Public"])", "/%2e%2e/outside.txt", 404, nullptr, false},
        CodeCase{R"(["get:/ @/Public"])", "/d1%2f..%2f..%2foutside.txt", 404, nullptr, false},
        CodeCase{R"(["get:/ @/Public"])", "/..%5coutside.txt", 404, nullptr, false},
        CodeCase{R"(["get:/ @/Public"])", "/hello.txt%00.png", 404, nullptr, false},
        CodeCase{R"(["get:/ @/Public"])", "/bad%zz", 404, nullptr, false},
        // Dotted names stay private, except the well-known folder.
        CodeCase{R"(["get:/ @/Public"])", "/.env", 404, nullptr, false},
        CodeCase{R"(["get:/ @/Public"])", "/d1/.git/config", 404, nullptr, false},
        CodeCase{R"(["get:/ @/Public"])", "/%2eenv", 404, nullptr, false},
        CodeCase{R"(["get:/ @/Public"])", "/.well-known/token", 200, "token", false},
        // Nothing above the route's folder is reachable.
        CodeCase{R"(["get:/ @/Public"])", "/../outside.txt", 404, nullptr, false},
        CodeCase{R"(["get:/ @/Public"])", "/d1/../../outside.txt", 404, nullptr, false},
        CodeCase{R"(["get:/ @/Public"])", "/..\\outside.txt", 404, nullptr, false},
        CodeCase{R"(["get:/ @/Public"])", "/..", 404, nullptr, false},
        CodeCase{R"(["get:/ @/Public"])", "/..notes.txt", 404, nullptr, false},
        // Index names in order; a folder with or without its final slash.
        CodeCase{R"(["get:/ @/Public"])", "/d2/", 200, "<p>two</p>", false},
        CodeCase{R"(["get:/ @/Public"])", "/d2", 301, nullptr, true},
        CodeCase{R"(["get:/ @/Public"])", "/", 200, "<p>root</p>", false},
        CodeCase{R"(["get:/ @/Public"])", "/d3/", 404, nullptr, false},
        CodeCase{R"(["get:/ @/Public", "/about about"])", "/about", 503, nullptr, false},
        CodeCase{R"(["/about about", "get:/ @/Public"])", "/about", 503, nullptr, false},
        // A served file followed by a view route keeps its body under 503.
        CodeCase{R"(["get:/ @/Public", "/hello.txt page"])", "/hello.txt", 503, "Hello\n", false},
        CodeCase{R"(["/api/{id} api:item"])", "/api/7", 500, nullptr, false},
        CodeCase{R"(["/hello.txt page", "get:/ @/Public"])", "/hello.txt", 200, "Hello\n", false},
        // Header sets only on success; once given they stay.
        CodeCase{R"(["get:/ @/Public * cors"])", "/hello.txt", 200, "Hello\n", true},
        CodeCase{R"(["get:/ @/Public * cors"])", "/missing.txt", 404, nullptr, false},
        CodeCase{R"(["get:/ @/Public * cors", "/hello.txt v"])", "/hello.txt", 503, "Hello\n",
                 true},
        CodeCase{R"(["/hello.txt v * cors", "get:/ @/Public"])", "/hello.txt", 200, "Hello\n",
                 false}));

TEST_F(Dispatch, PathRouteWithoutPathCaptureAnswers501) {
    // Parsed routes always capture the path; a route built by hand may not.
    auto site = Site(R"(["get:/ @/Public"])");
    Models::RoutesModel handmade = Models::NewRoutesModel("/x view", nullptr);
    handmade.Type = Models::ROUTE_PATH;
    handmade.Path = dir.Path("Public");
    site->routes.push_back(handmade);
    Answer answer = Go(*site, "/x");
    EXPECT_EQ(answer.code, 501);
    EXPECT_FALSE(answer.has_body);
}

TEST_F(Dispatch, IndexFilesAreTriedInOrder) {
    auto site = Site(R"(["get:/ @/Public"])");
    Answer document = Go(
        *site, "/d1/", Utils::GetDictionary(Utils::MakeDictionary({{"charset", "utf-8"}}), false));
    EXPECT_EQ(document.code, 200);
    EXPECT_EQ(document.mime, "text/html;charset=utf-8");
    EXPECT_NE(document.body.find("<main><div class=\"qlo quirlo\""), std::string::npos)
        << document.body;
    EXPECT_EQ(document.body.find("one</p>"), std::string::npos);
}

// The path a served file is named by, whatever separators the route's folder was written
// with, and whichever root the folder was found under.
TEST_F(Dispatch, ServedPathsHaveSingleSeparators) {
    struct Case {
        const char* routes;
        const char* url;
        const char* file;  // below the test folder
    };
    const Case cases[] = {
        {R"(["get:/ @/Public"])", "/hello.txt", "Public/hello.txt"},
        {R"(["get:/ @//Public"])", "/hello.txt", "Public/hello.txt"},
        {R"(["get:/ @/Public//"])", "/d2/", "Public/d2/index.html"},
        {R"(["get:/ @\\Public"])", "/hello.txt", "Public/hello.txt"},
        {R"(["get:/ @/\\/Public"])", "/d2/", "Public/d2/index.html"},
        // Relative folders: not below the working folder, found below the application's.
        {R"(["get:/ ./Public"])", "/hello.txt", "./Public/hello.txt"},
        {R"(["get:/ ./Public//d2"])", "/", "./Public/d2/index.html"},
        {R"(["get:/ .//Public"])", "/d2/", "./Public/d2/index.html"},
        {R"(["get:/ .\\Public"])", "/my%20file.txt", "./Public/my file.txt"},
    };
    for (const Case& c : cases) {
        auto site = Site(c.routes);
        Models::RequestModel request = Request("site.test", c.url);
        TextList paths{dir.Path()};
        auto [response, claimed] = site->Go(request, nullptr, paths);
        ASSERT_TRUE(claimed) << c.routes;
        EXPECT_EQ(Utils::ToString(response->at("code")), "200") << c.routes << " " << c.url;
        auto file = response->find("file");
        ASSERT_NE(file, response->end()) << c.routes << " " << c.url;
        EXPECT_EQ(Utils::Get<std::string>(file->second), dir.Path(c.file))
            << c.routes << " " << c.url;
    }
}

TEST_F(Dispatch, DomainsAreComparedExactly) {
    auto site = Site(R"(["get:/ @/Public"])");
    for (const char* domain : {"SITE.test", "site.test.", "www.site.test", ""}) {
        Answer answer = Go(*site, "/hello.txt", nullptr, domain);
        EXPECT_FALSE(answer.claimed) << domain;
        EXPECT_EQ(answer.code, 502);
        EXPECT_FALSE(answer.has_body);
    }
    auto nowhere = Manager(R"({"routes": ["get:/ @/Public"]})");
    EXPECT_FALSE(Go(*nowhere, "/hello.txt").claimed);

    auto everywhere = Manager(R"({"domains": ["x.test", ""], "routes": ["get:/ @/Public"]})");
    for (const char* domain : {"SITE.test", "", "anything"}) {
        Answer answer = Go(*everywhere, "/hello.txt", nullptr, domain);
        EXPECT_TRUE(answer.claimed);
        EXPECT_EQ(answer.code, 200);
    }
}

TEST_F(Dispatch, FilesAreDescribedForTheHTTPLayer) {
    // The second route renders a document where the first finds a file.
    auto site = Site(R"(["get:/ @/Public", "get:/d1 @/Public/d1x"])");
    dir.Write("Public/d1x/index.html/index.md", "```qlo\n# Page\n```\n");
    // A known date, down to the nanosecond, and a large file.
    const std::string hello = dir.Path("Public/hello.txt");
    timespec times[2] = {{1700000000, 123456789}, {1700000000, 123456789}};
    ASSERT_EQ(utimensat(AT_FDCWD, hello.c_str(), times, 0), 0);
    const std::string large(Managers::file_memory_limit + 1, 'x');
    dir.Write("Public/large.bin", large);

    auto [text, claimed] = site->Go(Request("site.test", "/hello.txt"), nullptr, {dir.Path()});
    ASSERT_TRUE(claimed);
    EXPECT_EQ(Utils::Get<std::string>(text->at("file")), hello);
    EXPECT_EQ(Utils::Get<std::int64_t>(text->at("size")), 6);
    EXPECT_EQ(Utils::Get<std::int64_t>(text->at("modified")), 1700000000123456789);
    EXPECT_EQ(Utils::Get<std::string>(text->at("response")), "Hello\n");
    EXPECT_FALSE(text->contains("document"));

    // Too large to be read per request: described, not loaded.
    auto [big, big_claimed] = site->Go(Request("site.test", "/large.bin"), nullptr, {dir.Path()});
    EXPECT_EQ(Utils::Get<int>(big->at("code")), 200);
    EXPECT_EQ(Utils::Get<std::string>(big->at("mime")), "application/octet-stream");
    EXPECT_EQ(Utils::Get<std::int64_t>(big->at("size")), static_cast<std::int64_t>(large.size()));
    EXPECT_TRUE(big->contains("file"));
    EXPECT_FALSE(big->contains("response"));

    // A document is no file: a page rendered after a file keeps none of its description.
    auto [page, page_claimed] =
        site->Go(Request("site.test", "/d1/index.html/"), nullptr, {dir.Path()});
    EXPECT_EQ(Utils::Get<int>(page->at("code")), 200);
    EXPECT_NE(Utils::Get<std::string>(page->at("response")).find("Page"), std::string::npos);
    EXPECT_TRUE(Utils::Get<std::string>(page->at("document")).ends_with("index.html/index.md"));
    EXPECT_FALSE(page->contains("file"));
    EXPECT_FALSE(page->contains("size"));
    EXPECT_FALSE(page->contains("modified"));
}

// Runs `action` with the file permissions of an ordinary user on this thread: a root test
// run reads every file whatever its mode, so unreadable files need another user to be so.
template <class Action>
void AsOrdinaryUser(const TempTree& dir, Action action) {
    if (::geteuid() != 0) {
        action();
        return;
    }
    // The ordinary user must pass the folder, whatever the umask made of it.
    ::chmod(dir.Path().c_str(), 0755);
    ::setfsuid(65534);
    action();
    ::setfsuid(0);
}

TEST_F(Dispatch, UnreadableFilesAnswer403WithoutTheRouteHeaders) {
    dir.Write("Public/locked.txt", "locked");
    dir.Write("Public/locked.md", "```qlo\n# Locked\n```\n");
    dir.Write("Public/locked-dir/index.html", "<p>in</p>");
    dir.Write("Other/locked.txt", "a copy under a later root");
    ASSERT_EQ(::chmod(dir.Path("Public/locked.txt").c_str(), 0), 0);
    ASSERT_EQ(::chmod(dir.Path("Public/locked.md").c_str(), 0), 0);
    auto site = Site(R"(["get:/ @/Public * cors", "get:/locked.txt @/Other * cors"])");
    AsOrdinaryUser(dir, [&] {
        std::string trace = CaptureStderr([&] {
            for (const char* url : {"/locked.txt", "/locked.md"}) {
                Answer answer = Go(*site, url);
                EXPECT_EQ(answer.code, 403) << url;
                EXPECT_FALSE(answer.ok) << url;
                EXPECT_FALSE(answer.has_body) << url;
                EXPECT_EQ(answer.options, nullptr) << "no cache headers on a failure: " << url;
            }
        });
        EXPECT_NE(trace.find("locked.txt: cannot be opened: Permission denied"), std::string::npos)
            << trace;
        // Readable files beside them are served as ever.
        EXPECT_EQ(Go(*site, "/hello.txt").code, 200);
    });
}

TEST_F(Dispatch, OutOfDescriptorsAnswers503NeverNotFound) {
    // The sanitizers' runtime opens files of its own while it checks a call (UBSan's type
    // checks among them) and reports a false fault when none is left.
    if (loadtest::kSanitized) GTEST_SKIP() << "needs every descriptor; not under a sanitizer";
    auto site = Site(R"(["get:/ @/Public * cors"])");
    rlimit before{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
    rlimit low = before;
    low.rlim_cur = std::min<rlim_t>(before.rlim_cur, 512);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    // Every descriptor taken, as a server holding thousands of connections can find itself.
    std::vector<int> held;
    for (int fd; (fd = ::dup(0)) >= 0;) held.push_back(fd);
    ASSERT_EQ(errno, EMFILE);
    std::vector<Answer> answers;
    for (const char* url : {"/hello.txt", "/d2/", "/d1/index.md"})
        answers.push_back(Go(*site, url));
    for (int fd : held) ::close(fd);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &before), 0);

    for (const Answer& answer : answers) {
        EXPECT_EQ(answer.code, 503);
        EXPECT_FALSE(answer.has_body);
        ASSERT_NE(answer.options, nullptr);
        EXPECT_EQ(answer.options->size(), 1U) << "the route's own headers stay off a failure";
        EXPECT_EQ(Utils::Get<std::string>(answer.options->at("Retry-After")), "1");
    }
    // Once descriptors are back, so are the files.
    EXPECT_EQ(Go(*site, "/hello.txt").code, 200);
    EXPECT_EQ(Go(*site, "/d2/").body, "<p>two</p>");
}

TEST_F(Dispatch, OnlyRegularFilesAreServed) {
    ASSERT_EQ(::mkfifo(dir.Path("Public/pipe").c_str(), 0644), 0);
    ASSERT_EQ(::symlink("/dev/zero", dir.Path("Public/zero").c_str()), 0);
    auto site = Site(R"(["get:/ @/Public"])");
    // A pipe nobody writes to must neither block the request nor give an empty 200.
    Answer pipe = Go(*site, "/pipe");
    EXPECT_EQ(pipe.code, 404);
    EXPECT_FALSE(pipe.has_body);
    auto anywhere = Manager(R"({"domain": "site.test", "follow_symlinks_outside": true,
                                "routes": ["get:/ @/Public"]})");
    Answer device = Go(*anywhere, "/zero");
    EXPECT_EQ(device.code, 404) << "a device is no file, even through a permitted link";
}

TEST_F(Dispatch, LinksStayInsideTheRouteFolderUnlessAllowed) {
    ASSERT_EQ(::symlink("hello.txt", dir.Path("Public/in").c_str()), 0);
    ASSERT_EQ(::symlink("../outside.txt", dir.Path("Public/out").c_str()), 0);
    ASSERT_EQ(::symlink("..", dir.Path("Public/up").c_str()), 0);
    auto site = Site(R"(["get:/ @/Public"])");
    auto anywhere = Manager(R"({"domain": "site.test", "follow_symlinks_outside": true,
                                "routes": ["get:/ @/Public"]})");
    struct Case {
        const char* url;
        int code;
        int code_anywhere;
    };
    for (const Case& c : {Case{"/in", 200, 200}, Case{"/out", 404, 200},
                          Case{"/up/outside.txt", 404, 200}, Case{"/up/Public/in", 404, 200}}) {
        EXPECT_EQ(Go(*site, c.url).code, c.code) << c.url;
        EXPECT_EQ(Go(*anywhere, c.url).code, c.code_anywhere) << c.url << " (anywhere)";
    }
    EXPECT_EQ(Go(*site, "/in").body, "Hello\n");
    EXPECT_EQ(Go(*anywhere, "/out").body, "secret");
}

TEST_F(Dispatch, DotfilesCanBeAllowed) {
    auto open = Manager(R"({"domain": "site.test", "serve_dotfiles": true,
                            "routes": ["get:/ @/Public"]})");
    EXPECT_EQ(Go(*open, "/.env").body, "SECRET=1");
    EXPECT_EQ(Go(*open, "/d1/.git/config").code, 200);
    // Climbing stays refused whatever the setting.
    EXPECT_EQ(Go(*open, "/../outside.txt").code, 404);
}

TEST_F(Dispatch, RootsAreTriedInOrderOnEveryRequest) {
    // The route's folder under the application's two paths, the file only under the second.
    TempTree second;
    second.Write("Site/page.txt", "second");
    auto site = Manager(R"({"domain": "site.test", "routes": ["get:/ ./Site"]})");
    Models::RequestModel request = Request("site.test", "/page.txt");
    TextList paths{dir.Path(), second.Path()};
    auto [first_answer, claimed] = site->Go(request, nullptr, paths);
    EXPECT_EQ(Utils::Get<std::string>(first_answer->at("response")), "second");
    // It appears under the earlier root: the very next request finds it there.
    dir.Write("Site/page.txt", "first");
    auto [next_answer, next_claimed] = site->Go(request, nullptr, paths);
    EXPECT_EQ(Utils::Get<std::string>(next_answer->at("response")), "first");
    EXPECT_EQ(Utils::Get<std::string>(next_answer->at("file")), dir.Path() + "/./Site/page.txt");
    // The first thing of that name decides: a folder under the earlier root leads to the
    // index names (none here), not to the file under the later root.
    std::filesystem::remove(dir.Path("Site/page.txt"));
    dir.Write("Site/page.txt/index.txt", "not an index name");
    auto [third_answer, third_claimed] = site->Go(request, nullptr, paths);
    EXPECT_EQ(Utils::Get<int>(third_answer->at("code")), 404);
    dir.Write("Site/page.txt/index.html", "index");
    auto [fourth_answer, fourth_claimed] =
        site->Go(Request("site.test", "/page.txt/"), nullptr, paths);
    EXPECT_EQ(Utils::Get<std::string>(fourth_answer->at("response")), "index");

    // As it stands, below the working folder, the path counts only when it names a file: a
    // folder there is passed over for the application's paths, and decides where the
    // driver's own roots begin with it, before the program's folders (here `second` again).
    TempTree working;
    working.Write("Site/page.txt/index.txt", "not an index name");
    WorkingDirectory in(working.Path());
    driver =
        std::make_unique<Drivers::URLPathDriver>(Models::KovraModel{}, second.Path("bin/kovra"));
    kovra.Request = driver.get();
    auto rooted = Manager(R"({"domain": "site.test", "routes": ["get:/ ./Site"]})");
    auto [passed, passed_claimed] = rooted->Go(request, nullptr, {second.Path()});
    EXPECT_EQ(Utils::Get<std::string>(passed->at("response")), "second");
    auto [decided, decided_claimed] = rooted->Go(request, nullptr, TextList{});
    EXPECT_EQ(Utils::Get<int>(decided->at("code")), 404);
}

TEST_F(Dispatch, ALargeFileTravelsAsTheDescriptorThatWasOpened) {
    const std::string large(Managers::file_memory_limit + 1, 'x');
    dir.Write("Public/large.bin", large);
    auto site = Site(R"(["get:/ @/Public"])");
    auto [answer, claimed] = site->Go(Request("site.test", "/large.bin"), nullptr, {dir.Path()});
    // Replaced on disk after dispatch: what goes out is still the file that was found.
    std::filesystem::remove(dir.Path("Public/large.bin"));
    dir.Write("Public/large.bin", "replaced");
    const Utils::Function* take = answer->at("file_handle").As<Utils::Function>();
    ASSERT_NE(take, nullptr);
    const int fd = Utils::Get<int>(take->call({}), -1);
    ASSERT_GE(fd, 0);
    Drivers::FileHandle file(fd);
    Drivers::FileContent info;
    ASSERT_TRUE(Drivers::DescribeOpenFile(fd, info));
    EXPECT_EQ(info.size, large.size());
    // Taken once: a second taker gets nothing to close twice.
    EXPECT_EQ(Utils::Get<int>(take->call({}), 0), -1);
}

// A text file found below a route's folder carries the opener of its precompressed copies:
// the same name with a suffix, below the same folder by the same rules, so that a copy that
// is a link leading out is not opened unless links may lead anywhere.
TEST_F(Dispatch, PrecompressedCopiesOpenBelowTheRouteFolderOnly) {
    // Copies are looked for only beside bodies large enough to be worth compressing.
    const std::string padding(2048, ' ');
    dir.Write("Public/app.css", "body{}" + padding);
    dir.Write("Public/app.css.br", "br bytes");
    dir.Write("Public/small.css", "body{}");
    dir.Write("Public/small.css.br", "br bytes");
    dir.Write("Public/sub/deep.css", "p{}" + padding);
    dir.Write("Public/sub/deep.css.gz", "gz bytes");
    dir.Write("outside.css.gz", "secret");
    dir.Write("Public/picture.png", "png" + padding);
    dir.Write("Public/picture.png.br", "png br");
    ASSERT_EQ(::symlink("../outside.css.gz", dir.Path("Public/app.css.gz").c_str()), 0);
    auto site = Site(R"(["get:/ @/Public"])");
    auto anywhere = Manager(R"({"domain": "site.test", "follow_symlinks_outside": true,
                                "routes": ["get:/ @/Public"]})");
    struct Case {
        const char* url;
        const char* suffix;
        const char* expected;
        const char* expected_anywhere;
    };
    for (const Case& c : {
             Case{"/app.css", ".br", "br bytes", "br bytes"},
             Case{"/app.css", ".zst", "<none>", "<none>"},
             Case{"/app.css", ".gz", "<none>", "secret"},
             Case{"/sub/deep.css", ".gz", "gz bytes", "gz bytes"},
             Case{"/sub/deep.css", "/../../outside.css.gz", "<none>", "<none>"},
             Case{"/app.css", "", "<none>", "<none>"},
             // Only text has copies worth looking for.
             Case{"/picture.png", ".br", "<no opener>", "<no opener>"},
             Case{"/small.css", ".br", "<no opener>", "<no opener>"},
         }) {
        EXPECT_EQ(OpenedCopy(*site, c.url, c.suffix), c.expected) << c.url << c.suffix;
        EXPECT_EQ(OpenedCopy(*anywhere, c.url, c.suffix), c.expected_anywhere)
            << c.url << c.suffix << " (anywhere)";
    }
}

// A copy found missing is not opened again while its folder is unchanged, yet one made
// since is found on the next request, whether written there, renamed into place or the
// target of a link that led nowhere; one removed is no longer sent.
TEST_F(Dispatch, APrecompressedCopyMadeAfterAMissIsFoundOnTheNextRequest) {
    const std::string padding(2048, ' ');
    dir.Write("Public/app.css", "body{}" + padding);
    dir.Write("Public/sub/deep.css", "p{}" + padding);
    ASSERT_EQ(::symlink("target.br", dir.Path("Public/sub/deep.css.br").c_str()), 0);
    auto site = Site(R"(["get:/ @/Public"])");
    auto copy = [&](const char* url, const char* suffix) { return OpenedCopy(*site, url, suffix); };
    for (int round = 0; round < 3; ++round) {
        EXPECT_EQ(copy("/app.css", ".br"), "<none>") << round;
        EXPECT_EQ(copy("/sub/deep.css", ".br"), "<none>") << round;
    }
    dir.Write("Public/app.css.br", "br bytes");
    EXPECT_EQ(copy("/app.css", ".br"), "br bytes");
    dir.Write("Public/sub/target.br", "deep br");
    EXPECT_EQ(copy("/sub/deep.css", ".br"), "deep br");

    EXPECT_EQ(copy("/app.css", ".zst"), "<none>");
    dir.Write("Public/staged", "zst bytes");
    std::filesystem::rename(dir.Path("Public/staged"), dir.Path("Public/app.css.zst"));
    EXPECT_EQ(copy("/app.css", ".zst"), "zst bytes");

    std::filesystem::remove(dir.Path("Public/app.css.br"));
    EXPECT_EQ(copy("/app.css", ".br"), "<none>");
    dir.Write("Public/app.css.br", "br again");
    EXPECT_EQ(copy("/app.css", ".br"), "br again");
}

TEST_F(Dispatch, ConcurrentRequestsShareOneManager) {
    auto site = Site(R"(["get:/ @/Public * cors", "/about about"])");
    std::vector<std::thread> threads;
    std::atomic<int> wrong{0};
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 50; ++i) {
                Models::RequestModel request =
                    Request("site.test", i % 2 ? "/hello.txt" : "/about");
                auto [response, claimed] = site->Go(request, nullptr, TextList{dir.Path()});
                int expected = i % 2 ? 200 : 503;
                if (!claimed || Utils::Get<int>(response->at("code")) != expected) ++wrong;
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(wrong.load(), 0);
}

// ---------------------------------------------------------------- documents

class Documents : public RoutesManagerTest {
  protected:
    void SetUp() override {
        RoutesManagerTest::SetUp();
        dir.Write("HTML/Kovra.quirlo.html",
                  "<title>{{title}}</title>[{contents}]\n"
                  "{version}|{request_domain}|{project}|{nothing}|{{menu_{lang}}}|{{no_such}}|"
                  "{slug}|{path}|{charset}|{Project}|{{sentence}}");
        page = dir.Write("Blog/page.md",
                         "```qlo-options\nauthor = Ann\nlang = en\n```\n"
                         "Before\n```qlo\n# Hello\n```\nAfter\n");
        // A fixed local date, so {version} is known.
        std::tm when{};
        when.tm_year = 2021 - 1900;
        when.tm_mon = 2;
        when.tm_mday = 4;
        when.tm_hour = 12;
        when.tm_isdst = -1;
        utimbuf times{std::mktime(&when), std::mktime(&when)};
        utime(page.c_str(), &times);

        i18n.sentences = {{"title", "Welcome to {project}"},
                          {"menu_en", "Menu"},
                          {"sentence", "By {author} on {slug}"}};
        attributes = Utils::GetDictionary(
            Utils::MakeDictionary({{"project", "Demo"}, {"charset", "utf-8"}, {"lang", "fr"}}),
            false);
    }

    std::string Body(RoutesManager& manager, const std::string& url,
                     const std::string& domain = "site.test") {
        Answer answer = Go(manager, url, attributes, domain);
        EXPECT_EQ(answer.code, 200) << url;
        EXPECT_TRUE(answer.ok);
        return answer.body;
    }

    std::string page;
    DictionaryPtr attributes;
};

TEST_F(Documents, TemplatePlaceholdersAndTranslations) {
    auto blog = Manager(R"({"domain": "site.test", "routes": ["get:/blog/{slug} @/Blog"]})");
    Answer answer = Go(*blog, "/blog/first/page.md", attributes);
    EXPECT_EQ(answer.code, 200);
    EXPECT_EQ(answer.mime, "text/html;charset=utf-8");
    const std::string& body = answer.body;
    // The options block is cut out; the line break after it stays.
    EXPECT_TRUE(
        body.starts_with("<title>Welcome to Demo</title>[\nBefore\n<div class=\"qlo quirlo\""))
        << body;
    EXPECT_NE(body.find("Hello"), std::string::npos);
    EXPECT_NE(body.find("</div>\nAfter\n]"), std::string::npos) << body;
    EXPECT_EQ(body.find("qlo-options"), std::string::npos);
    // The document's lang option (en) overrides the application's (fr).
    EXPECT_TRUE(
        body.ends_with("\n20210304|localhost|Demo|{nothing}|Menu|no_such|first|/page.md|"
                       "utf-8|{Project}|By Ann on first"))
        << body;
}

TEST_F(Documents, RequestCapturesAreEscaped) {
    auto blog = Manager(R"({"domain": "site.test", "routes": ["get:/blog/{slug} @/Blog"]})");
    std::string body = Body(*blog, "/blog/<b>\"x'&/page.md");
    EXPECT_NE(body.find("|&lt;b&gt;&quot;x&#39;&amp;|/page.md|"), std::string::npos) << body;
    EXPECT_NE(body.find("By Ann on &lt;b&gt;&quot;x&#39;&amp;"), std::string::npos) << body;
    EXPECT_EQ(body.find("<b>"), std::string::npos);
}

TEST_F(Documents, LaterSourcesOverrideEarlierVariables) {
    auto blog = Manager(R"({"domain": "site.test", "routes": ["get:/blog/{slug} @/Blog"]})");
    (*attributes)["contents"] = Value("from the application");
    (*attributes)["slug"] = Value("<config>");
    dir.Write("Blog/own.md", "```qlo-options\nproject = <Doc>\ncharset = latin1\n```\nx");
    Answer answer = Go(*blog, "/blog/s/own.md", attributes);
    EXPECT_EQ(answer.mime, "text/html;charset=latin1");
    EXPECT_NE(answer.body.find("[from the application]"), std::string::npos) << answer.body;
    // Configuration and document values go in as they stand.
    EXPECT_NE(answer.body.find("|<Doc>|"), std::string::npos) << answer.body;
    EXPECT_NE(answer.body.find("|<config>|"), std::string::npos) << answer.body;
    EXPECT_NE(answer.body.find("Welcome to <Doc>"), std::string::npos) << answer.body;
}

TEST_F(Documents, AlternativeDomainsNameTheRequestDomain) {
    auto blog = Manager(R"({"domains": [""], "routes": ["get:/blog/{slug} @/Blog"],
                           "alternative_domains": {"example.org": ".example.org",
                                                   "long": "a-very-long-suffix.example.org"}})");
    EXPECT_NE(Body(*blog, "/blog/s/page.md", "www.example.org").find("|example.org|Demo|"),
              std::string::npos);
    EXPECT_NE(Body(*blog, "/blog/s/page.md", "example.org").find("|localhost|Demo|"),
              std::string::npos);
    auto catch_all = Manager(R"({"domains": [""], "routes": ["get:/blog/{slug} @/Blog"],
                                "alternative_domains": {"every.test": 7}})");
    EXPECT_NE(Body(*catch_all, "/blog/s/page.md", "x").find("|every.test|Demo|"),
              std::string::npos);
}

TEST_F(Documents, TemplateFallbacks) {
    dir.Write("HTML/Own.html", "own:{project}");
    auto own = Manager(R"({"domain": "site.test", "quirlo_html": "/HTML/Own.html",
                          "routes": ["get:/blog/{slug} @/Blog"]})");
    EXPECT_EQ(Body(*own, "/blog/s/page.md"), "own:Demo");
    auto missing = Manager(R"({"domain": "site.test", "quirlo_html": "/HTML/Missing.html",
                              "routes": ["get:/blog/{slug} @/Blog"]})");
    EXPECT_TRUE(Body(*missing, "/blog/s/page.md").starts_with("<title>Welcome to Demo"));

    // Neither template there: a failure, said as one (an empty 200 would be taken for the
    // page and cached).
    std::filesystem::remove(dir.Path("HTML/Kovra.quirlo.html"));
    Answer failed = Go(*missing, "/blog/s/page.md", attributes);
    EXPECT_EQ(failed.code, 500);
    EXPECT_EQ(failed.body, "");
    EXPECT_EQ(failed.mime, "");

    // A charset that is not a text leaves the type's parameter empty.
    dir.Write("HTML/Kovra.quirlo.html", "{contents}");
    (*attributes)["charset"] = Value(5.0);
    EXPECT_EQ(Go(*missing, "/blog/s/page.md", attributes).mime, "text/html;charset=");
}

TEST_F(Documents, TheTemplateIsTheFirstThatExistsUnderTheRoots) {
    // Under the first root a folder has the configured template's name, under the second the
    // file: the first that exists decides, and a folder is no template, so the default serves.
    TempTree second;
    second.Write("HTML/Own.html", "own:{project}");
    dir.Write("HTML/Own.html/x", "a folder");
    auto own = Manager(R"({"domain": "site.test", "quirlo_html": "/HTML/Own.html",
                          "routes": ["get:/blog/{slug} @/Blog"]})");
    Models::RequestModel request = Request("site.test", "/blog/s/page.md");
    auto [hidden, claimed] = own->Go(request, attributes, TextList{dir.Path(), second.Path()});
    EXPECT_TRUE(Utils::Get<std::string>(hidden->at("response")).starts_with("<title>Welcome"));
    // Without the folder the second root's file is the template.
    std::filesystem::remove_all(dir.Path("HTML/Own.html"));
    auto [found, found_claimed] = own->Go(request, attributes, TextList{dir.Path(), second.Path()});
    EXPECT_EQ(Utils::Get<std::string>(found->at("response")), "own:Demo");
}

// Sets DeferRendering for one scope, as the HTTP adapter does on a network thread.
class NetworkThread {
  public:
    NetworkThread() { Models::DeferRendering = true; }
    ~NetworkThread() { Models::DeferRendering = false; }
    NetworkThread(const NetworkThread&) = delete;
    NetworkThread& operator=(const NetworkThread&) = delete;
};

TEST_F(Documents, OnANetworkThreadTheDocumentFoundIsTheOneRenderedLater) {
    auto blog = Manager(R"({"domain": "site.test", "routes": ["get:/blog/{slug} @/Blog"]})");
    auto dispatch = [&] {
        NetworkThread network;
        return blog->Go(Request("site.test", "/blog/s/page.md"), attributes, {dir.Path()}).first;
    };
    DictionaryPtr response = dispatch();
    // Nothing rendered yet: the rest of the work waits in the answer.
    EXPECT_EQ(response->count("response"), 0u);
    const Utils::Function* rest = response->at(Models::kDeferredKey).As<Utils::Function>();
    ASSERT_TRUE(rest && rest->call);

    // Replaced on disk before the pool's turn: the page is the document that was found, with
    // its date, never a mix of the two files.
    std::filesystem::remove(page);
    dir.Write("Blog/page.md", "replaced");
    rest->call({Value(response)});
    EXPECT_EQ(Utils::Get<int>(response->at("code")), 200);
    EXPECT_TRUE(Utils::Get<bool>(response->at("ok")));
    const std::string body = Utils::Get<std::string>(response->at("response"));
    EXPECT_NE(body.find("Hello"), std::string::npos) << body;
    EXPECT_EQ(body.find("replaced"), std::string::npos) << body;
    EXPECT_NE(body.find("\n20210304|"), std::string::npos) << body;

    // Deleted before the pool's turn: still the page of what was found.
    DictionaryPtr again = dispatch();
    std::filesystem::remove(page);
    const Utils::Function* later = again->at(Models::kDeferredKey).As<Utils::Function>();
    ASSERT_TRUE(later && later->call);
    later->call({Value(again)});
    const std::string deleted = Utils::Get<std::string>(again->at("response"));
    EXPECT_NE(deleted.find("[replaced]"), std::string::npos) << deleted;
}

// ---------------------------------------------------------------- helpers

TEST_F(RoutesManagerTest, StringVariablesFillsBothForms) {
    auto manager = Manager("{}");
    i18n.sentences = {{"t", "T{a}"}, {"x_1", "X"}};
    Value variables = Utils::MakeDictionary(
        {{"a", "1"}, {"b", "{a}"}, {"n", Utils::MakeList({Value(1.0), Value()})}});
    EXPECT_EQ(
        manager->StringVariables("{a}{{t}}{{x_{a}}}{{y_{a}}}{{y_{z}}}{A}{x-y}{b}{n}{", variables),
        "1T1Xy_1y_{z}{A}{x-y}{a}[1,null]{");
    // A list of dictionaries: the first holder of a name wins.
    EXPECT_EQ(manager->StringVariables(
                  "{a}{c}", Utils::MakeList({Utils::MakeDictionary({{"a", "first"}}),
                                             Utils::MakeDictionary({{"a", "2"}, {"c", "3"}})})),
              "first3");
    EXPECT_EQ(manager->StringVariables("{a}", Value()), "{a}");
}

TEST_F(RoutesManagerTest, GetOwnFullPath) {
    auto manager = Manager("{}");
    std::string file = dir.Write("Public/a.txt", "a");
    EXPECT_EQ(manager->GetOwnFullPath(file, nullptr), std::make_pair(file, true));
    EXPECT_EQ(manager->GetOwnFullPath("/Public/a.txt", nullptr),
              std::make_pair(std::string("/Public/a.txt"), false));
    TextList roots{dir.Path()};
    auto [found, exists] = manager->GetOwnFullPath("/Public/a.txt", &roots);
    EXPECT_TRUE(exists);
    EXPECT_EQ(std::filesystem::path(found), std::filesystem::path(file));
    // A folder is not a file.
    EXPECT_FALSE(manager->GetOwnFullPath("/Public", &roots).second);
    TextList none;
    EXPECT_FALSE(manager->GetOwnFullPath("/Public/b.txt", &none).second);
}

}  // namespace
