// Document pages from the real server: the same page on every request (ids, validators,
// lengths), the bound of a page's size, and reuse of renders proved against a server that
// renders every request afresh, through a long seeded sequence of edits.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "Support/HTTPClient.h"
#include "Support/TempTree.h"
#include "e2e/sites/SiteProcess.h"

namespace {

namespace fs = std::filesystem;
using sites_test::ReadFile;
using sites_test::SiteProcess;
using sites_test::WriteFile;

// `application` holds further members of the application's entry, e.g. ,"page_reuse_bytes":0
std::string SettingsJSON(const std::string& application) {
    // The mark @PORT@ is not valid JSON and must become a number before a server reads the file;
    // the tests take that number from SiteProcess's port. The text of `application` follows the
    // routes directly, so it needs its own leading comma. The translations contain placeholders
    // themselves, and slug has a value only on the blog route.
    return R"({"http_servers": {"main": {"host": "127.0.0.1", "port": @PORT@}},
 "i18n": {"english": {"welcome": "Welcome to {project}", "tail": "The end of {slug}"}},
 "applications": {"site": {"domains": ["localhost"], "paths": ["."], "project": "Pages",
   "routes": ["get:/ ./Public", "get:/blog/{slug} ./Blog"])" +
           application + "}}}";
}

// Mixes the page's contents, translations in double braces and plain placeholders, so one page
// shows a change in any of them. {title} can come from a document's options block.
const char* const kTemplate =
    "<!DOCTYPE html><html><head><title>{{welcome}}</title></head><body>"
    "<main>{contents}</main><p>{version}|{request_domain}|{slug}|{title}|{{tail}}</p></body></"
    "html>";

// A site folder to start servers on (each server gets its own copy).
class SiteFolder {
  public:
    // Settings and template are written here so that a folder can serve at once; each test adds
    // its own documents.
    explicit SiteFolder(const std::string& application) : tree_("kovra-pages") {
        tree_.Write("Kovra.go.settings.json", SettingsJSON(application));
        tree_.Write("HTML/Kovra.quirlo.html", kTemplate);
    }
    void Write(const std::string& relative, const std::string& content) const {
        tree_.Write(relative, content);
    }
    // Gives the starting state only. Edits made while a server runs go to that server's own root.
    std::string Path() const { return tree_.Path(); }

  private:
    TempTree tree_;
};

// Returns the ids in document order with repeats kept, so the caller can check both numbering and
// order. The space at the start of the key keeps attributes that merely end in id, such as
// data-id, from matching.
std::vector<std::string> IdsOf(const std::string& html) {
    std::vector<std::string> ids;
    const std::string key = R"( id=")";
    for (std::size_t at = html.find(key); at != std::string::npos; at = html.find(key, at)) {
        // Moves past the key to the value, which also makes the next search start further on. A
        // value without a closing quote ends the loop.
        at += key.size();
        const std::size_t end = html.find('"', at);
        if (end == std::string::npos) break;
        ids.push_back(html.substr(at, end - at));
    }
    return ids;
}

// Sends one request on a connection of its own. `headers` is pasted between the fixed ones, so
// each header in it must end with \r\n. For HEAD the reader is told to expect no body.
std::optional<testhttp::Response> Request(int port, const std::string& method,
                                          const std::string& target,
                                          const std::string& headers = "") {
    return testhttp::Exchange(port,
                              method + " " + target + " HTTP/1.1\r\nHost: localhost\r\n" + headers +
                                  "Connection: close\r\n\r\n",
                              method == "HEAD");
}

// Intro and Usage each occur twice here and once more in the included part, which sits between the
// two pairs.
const char* const kRepeatedTitles =
    "```qlo-options\ntitle = Stable\n```\n"
    "```qlo\n# Intro\n\nText **one**.\n\n## Usage\n\n[[include part.md]]\n\n# Intro\n\n"
    "## Usage\n\nend\n```\n";
const char* const kPart = "# Intro\n\nIncluded.\n\n## Usage\n\nmore\n";

// The parameter is the text handed to SiteFolder: empty for the default reuse, or the member that
// turns it off.
class StablePages : public ::testing::TestWithParam<std::string> {};

// The first answer is the reference. Concurrent requests, a conditional request, a HEAD and an
// edit that is later undone are all measured against its body, tag and length.
TEST_P(StablePages, SamePageOnEveryRequestAndConcurrently) {
    SiteFolder folder(GetParam());
    folder.Write("Public/page.md", kRepeatedTitles);
    folder.Write("Public/part.md", kPart);
    SiteProcess site(folder.Path());
    ASSERT_TRUE(site.Ready());

    const auto first = Request(site.port, "GET", "/page.md");
    ASSERT_TRUE(first && first->status == 200);
    // The first use of a title keeps its plain id and later ones are numbered in page order, so
    // the included headings take -2 and the last pair -3.
    const std::vector<std::string> expected_ids{"Intro",   "Usage",   "Intro-2",
                                                "Usage-2", "Intro-3", "Usage-3"};
    EXPECT_EQ(IdsOf(first->body), expected_ids) << first->body;
    const std::string etag = first->Header("etag");
    ASSERT_FALSE(etag.empty());

    constexpr int kClients = 8;
    constexpr int kRequests = 200;
    // One list for each client, so the threads share no list and need no lock.
    std::vector<std::vector<std::string>> failures(kClients);
    {
        // The jthreads join when this block ends, so the failures are read only after all clients
        // are done.
        std::vector<std::jthread> clients;
        for (int c = 0; c < kClients; ++c) {
            clients.emplace_back([&, c] {
                // The 200 requests are dealt out by stride: client 0 takes 0, 8, 16 and so on,
                // which makes 25 for each of the 8.
                for (int i = c; i < kRequests; i += kClients) {
                    const auto response = Request(site.port, "GET", "/page.md");
                    if (!response || response->status != 200) {
                        failures[c].push_back("request " + std::to_string(i) + " failed");
                    } else if (response->body != first->body) {
                        failures[c].push_back("request " + std::to_string(i) + " differs");
                    } else if (response->Header("etag") != etag) {
                        failures[c].push_back("request " + std::to_string(i) + " other ETag");
                    }
                }
            });
        }
    }
    // The message is built only when the check fails, and then the list has a first entry.
    for (const auto& client : failures) EXPECT_TRUE(client.empty()) << client.front();

    // The tag from the first answer is still current, so the server confirms it without sending
    // the page again.
    const auto again = Request(site.port, "GET", "/page.md", "If-None-Match: " + etag + "\r\n");
    ASSERT_TRUE(again);
    EXPECT_EQ(again->status, 304);
    EXPECT_EQ(again->body, "");

    // HEAD must announce the length and tag that GET gives, although no body comes with it.
    const auto head = Request(site.port, "HEAD", "/page.md");
    ASSERT_TRUE(head && head->status == 200);
    EXPECT_EQ(head->Header("content-length"), std::to_string(first->body.size()));
    EXPECT_EQ(first->Header("content-length"), std::to_string(first->body.size()));
    EXPECT_EQ(head->Header("etag"), etag);

    // An edit shows at once and gives another tag; undone, the page and its tag come back.
    WriteFile(site.root / "Public/part.md", "# Intro\n\nAltered text here\n\n## Usage\n\nmore\n");
    // Only the included part.md changed and page.md did not, so a kept render must be checked
    // against its includes as well.
    const auto edited = Request(site.port, "GET", "/page.md");
    ASSERT_TRUE(edited);
    EXPECT_NE(edited->body.find("Altered text here"), std::string::npos)
        << edited->status << edited->body;
    EXPECT_NE(edited->Header("etag"), etag);
    WriteFile(site.root / "Public/part.md", kPart);
    const auto undone = Request(site.port, "GET", "/page.md");
    ASSERT_TRUE(undone);
    EXPECT_EQ(undone->body, first->body);
    // The file was written anew and its time differs, so an equal tag means that the tag follows
    // the content.
    EXPECT_EQ(undone->Header("etag"), etag);
}

// Runs the same test with the default settings and with reuse set to zero; an empty parameter
// gives the name Reuse.
INSTANTIATE_TEST_SUITE_P(ReuseOnAndOff, StablePages,
                         ::testing::Values(std::string(""),
                                           std::string(R"(,"page_reuse_bytes": 0)")),
                         [](const auto& info) { return info.param.empty() ? "Reuse" : "NoReuse"; });

// The limit is 1,000,000 bytes and big.txt has 300,000. Two includes give a page of a little over
// 600,000, which passes; a hundred would give 30 million, which must be refused.
TEST(PageBound, APagePastItsBoundAnswers500AndTheServerGoesOn) {
    SiteFolder folder(R"(,"page_size_limit": 1000000)");
    folder.Write("Public/big.txt", std::string(300 * 1000, 'b'));
    std::string many = "```qlo\n";
    for (int i = 0; i < 100; ++i) many += "[[include big.txt]]\n";
    folder.Write("Public/many.md", many + "```\n");
    folder.Write("Public/few.md", "```qlo\n[[include big.txt]]\n[[include big.txt]]\n```\n");
    // The include's name is itself markup and names no file, so the page has to show it as text.
    folder.Write("Public/hostile.md", "```qlo\n[[include \"><script>alert(1)</script>]]\n```\n");
    SiteProcess site(folder.Path());
    ASSERT_TRUE(site.Ready());

    // The second round shows that a refusal leaves nothing behind: the large page is refused again
    // and the small one is still served.
    for (int round = 0; round < 2; ++round) {
        const auto many_page = Request(site.port, "GET", "/many.md");
        ASSERT_TRUE(many_page);
        EXPECT_EQ(many_page->status, 500);
        // No part of the oversized page may reach the client with the 500.
        EXPECT_EQ(many_page->body, "");
        const auto few_page = Request(site.port, "GET", "/few.md");
        ASSERT_TRUE(few_page);
        EXPECT_EQ(few_page->status, 200);
        // The two includes alone are 600,000 bytes, and the template around them makes the body
        // larger.
        EXPECT_GT(few_page->body.size(), 600u * 1000u);
    }
    EXPECT_NE(site.WaitStderr("page past its size limit").find("page past its size limit"),
              std::string::npos);

    const auto hostile = Request(site.port, "GET", "/hostile.md");
    ASSERT_TRUE(hostile && hostile->status == 200);
    // Both checks are needed: the first alone would also pass if the name were dropped from the
    // page, and the second shows it there in escaped form.
    EXPECT_EQ(hostile->body.find("<script"), std::string::npos);
    EXPECT_NE(hostile->body.find("&lt;script&gt;"), std::string::npos);
}

// Reuse on and off side by side: after every edit of a seeded random sequence, both servers
// must give the very same answers.
class Differential {
  public:
    // The same seed repeats the same sequence with the same standard library, so a failing step
    // can be reached again.
    explicit Differential(unsigned seed) : random_(seed) {}

    // Paths relative to a site's root. Content goes by their endings and names, so a new entry has
    // to fit its rules.
    static constexpr const char* kFiles[] = {
        "Public/index.md",        "Public/other.md", "Public/a.md",
        "Public/b.q.md",          "Public/sub/c.md", "Public/sub/d.txt",
        "HTML/Kovra.quirlo.html", "Blog/post.md"};

    // The pool must not be empty, or size() - 1 would wrap round to a huge index.
    std::string Pick(const std::vector<std::string>& pool) {
        return pool[std::uniform_int_distribution<std::size_t>(0, pool.size() - 1)(random_)];
    }
    // Both ends are included: Number(0, 9) has ten possible values.
    int Number(int from, int to) { return std::uniform_int_distribution<int>(from, to)(random_); }

    // Some Quirlo text: titles that repeat (ids), includes one and two levels deep, options.
    std::string Content(const std::string& file) {
        // An empty text is among the choices, so included files without any content are tried as
        // well.
        if (file.ends_with(".txt")) return Pick({"plain", "other <b>text</b>", "", "x y z"});
        if (file.ends_with(".html")) {
            // The templates include one without {contents}, one with an unknown placeholder and an
            // empty one, since a changed template must show in pages whose own text stayed the
            // same.
            return Pick({kTemplate, "<main>{contents}</main>{version}{title}",
                         "[{contents}]{{welcome}}{slug}", "no contents {nothing}", ""});
        }
        // Some includes resolve from Public and others only from Public/sub, and missing.md is not
        // among the files written. A file may also draw an include of itself, directly or through
        // another, so the servers must agree on cycles too.
        static const std::vector<std::string> pieces = {"# Intro\n\n",
                                                        "## Usage\n\n",
                                                        "Some **bold** text.\n\n",
                                                        "[[include a.md]]\n\n",
                                                        "[[include b.q.md]]\n\n",
                                                        "[[include sub/c.md]]\n\n",
                                                        "[[include sub/d.txt]]\n\n",
                                                        "[[include missing.md]]\n\n",
                                                        "[[include ../sub/c.md]]\n\n",
                                                        "- one\n- two\n\n",
                                                        "[[include c.md]]\n\n",
                                                        "[[include d.txt]]\n\n"};
        std::string text;
        // One document in four gets an options block that sets its title.
        const bool options = Number(0, 3) == 0;
        if (options) text += "```qlo-options\ntitle = T" + std::to_string(Number(0, 9)) + "\n```\n";
        // These files get HTML with a Quirlo block inside it. The remaining Markdown files, such
        // as a.md and sub/c.md, are Quirlo text throughout.
        const bool whole = file.ends_with(".q.md") || file.find("index") != std::string::npos ||
                           file.find("other") != std::string::npos ||
                           file.find("post") != std::string::npos;
        if (whole) text += "<header>" + std::to_string(Number(0, 99)) + "</header>\n```qlo\n";
        // One to six pieces, drawn with repeats, so the same title can occur twice in one file or
        // again through an include.
        for (int i = Number(1, 6); i > 0; --i) text += Pick(pieces);
        if (whole) text += "```\n";
        return text;
    }

    // All draws come from this one generator, so adding, dropping or reordering a draw changes
    // every step after it.
    std::mt19937 random_;
};

// Rewrites `file` with other bytes of the same length and puts its modification time back,
// to the nanosecond: only its content tells the change.
void RewriteKeepingSizeAndTime(const fs::path& file) {
    // A file that was deleted or turned into a folder is left alone, and the step then changes
    // nothing.
    struct stat before {};
    if (::stat(file.c_str(), &before) != 0 || !S_ISREG(before.st_mode)) return;
    std::string content = ReadFile(file);
    // One byte is replaced by one byte, so the length holds: "Intro" becomes "Jntre". Directives
    // change too, as "include" turns into "includo". A text with none of the three letters, such
    // as "plain", stays as it is.
    for (char& c : content) {
        if (c == 'I')
            c = 'J';
        else if (c == 'o')
            c = 'e';
        else if (c == 'e')
            c = 'o';
    }
    WriteFile(file, content);
    // Access time first, then modification time, the order utimensat expects. This has to follow
    // the write, which sets a new modification time.
    const struct timespec times[2] = {before.st_atim, before.st_mtim};
    ::utimensat(AT_FDCWD, file.c_str(), times, 0);
}

// Two servers start from equal folders and get equal edits, one reusing renders and one not. After
// each step all targets are asked of both, and status, body, type and tag must agree.
TEST(ReuseDifferential, EveryAnswerIsTheFreshRenderingsAnswer) {
    SiteFolder on_folder("");
    SiteFolder off_folder(R"(,"page_reuse_bytes": 0)");
    Differential steps(20261215);
    const std::vector<std::string> files(std::begin(Differential::kFiles),
                                         std::end(Differential::kFiles));
    for (const std::string& file : files) {
        // Drawn once and written to both folders; a draw for each would give them different texts.
        const std::string content = steps.Content(file);
        on_folder.Write(file, content);
        off_folder.Write(file, content);
    }
    SiteProcess on(on_folder.Path());
    SiteProcess off(off_folder.Path());
    ASSERT_TRUE(on.Ready());
    ASSERT_TRUE(off.Ready());
    // Covers both routes, files that are asked for directly and also included elsewhere, and a
    // query string on a page already in the list.
    const std::vector<std::string> targets = {
        "/", "/index.md", "/other.md", "/sub/c.md", "/a.md", "/blog/post.md", "/blog/post.md?x"};

    // Applies one edit to both roots before any request is made. Whatever is random must be drawn
    // outside `change`, which runs twice.
    auto both = [&](const auto& change) {
        change(on.root);
        change(off.root);
    };
    std::map<std::string, int> made;
    int compared = 0;
    int served = 0;
    constexpr int kSteps = 300;
    for (int step = 0; step < kSteps; ++step) {
        const std::string file = steps.Pick(files);
        // Of ten values, five rewrite, two change content behind the same size and time, one
        // deletes, one makes a folder and one leaves everything alone. The last shows that
        // repeated answers hold without an edit.
        const int kind = steps.Number(0, 9);
        std::string what;
        if (kind <= 4) {
            const std::string content = steps.Content(file);
            both([&](const fs::path& root) { WriteFile(root / file, content); });
            what = "rewrite";
        } else if (kind <= 6) {
            both([&](const fs::path& root) { RewriteKeepingSizeAndTime(root / file); });
            what = "same size and time";
        } else if (kind == 7) {
            both([&](const fs::path& root) {
                // With the error code, removing a file that an earlier step already deleted does
                // not throw.
                std::error_code ignored;
                fs::remove_all(root / file, ignored);
            });
            what = "delete";
        } else if (kind == 8) {
            // A folder where a file was: found, yet nothing to read.
            both([&](const fs::path& root) {
                std::error_code ignored;
                fs::remove_all(root / file, ignored);
                fs::create_directories(root / file, ignored);
            });
            what = "folder";
        } else {
            what = "none";
        }
        ++made[what];
        for (const std::string& target : targets) {
            // Twice from the reusing server: the second answer comes from its store.
            for (int repeat = 0; repeat < 2; ++repeat) {
                const auto fresh = Request(off.port, "GET", target);
                const auto reused = Request(on.port, "GET", target);
                // A mismatch ends the test at once, as later steps build on the same files; the
                // messages name the step and target to look at.
                ASSERT_TRUE(fresh && reused) << "step " << step << " " << target;
                ASSERT_EQ(reused->status, fresh->status)
                    << "step " << step << " (" << what << " " << file << ") " << target;
                ASSERT_EQ(reused->body, fresh->body)
                    << "step " << step << " (" << what << " " << file << ") " << target;
                ASSERT_EQ(reused->Header("content-type"), fresh->Header("content-type"));
                ASSERT_EQ(reused->Header("etag"), fresh->Header("etag"));
                ++compared;
                // Errors and empty bodies agree too easily, so pages with content are counted on
                // their own.
                if (fresh->status == 200 && !fresh->body.empty()) ++served;
            }
        }
        // Files that were folders become files again, so the sequence keeps both kinds.
        if (kind == 8 && steps.Number(0, 1) == 0) {
            const std::string content = steps.Content(file);
            both([&](const fs::path& root) {
                std::error_code ignored;
                fs::remove_all(root / file, ignored);
                WriteFile(root / file, content);
            });
        }
    }
    // The sequence did what it is meant to: every kind of edit, and real pages compared.
    for (const char* what : {"rewrite", "same size and time", "delete", "folder"}) {
        // Of 300 steps about 30 are expected for the rarest kinds, delete and folder, so more than
        // 10 leaves room for chance yet catches a kind that hardly occurs.
        EXPECT_GT(made[what], 10) << what;
    }
    // At most 300 steps x 7 targets x 2 repeats = 4200 comparisons are made; more than 400 of them
    // must be real pages.
    EXPECT_GT(served, 400) << compared;
}

}  // namespace
