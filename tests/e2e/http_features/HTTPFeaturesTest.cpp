// Validators, conditional requests, ranges and content codings end to end: the real server on a
// fixture site, asked by real clients (curl, Python's http.client and headless Chromium).

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <map>
#include <sstream>
#include <string>

#include "HTTP/HTTPCompression.h"
#include "Support/Command.h"
#include "e2e/sites/SiteProcess.h"

namespace {

using sites_test::SiteProcess;

// A full path, because access() does not search PATH; the same string starts the browser.
const char* const kChromium = "/usr/bin/chromium";
// Above the size the server still reads into memory, so it goes out from disk.
constexpr size_t kLargeSize = 9 * 1024 * 1024 + 123;

// Makes one shell word out of any text. A quote inside is written as '\'' (close, escaped quote,
// open), so a'b becomes 'a'\''b'. The tags passed through here contain double quotes, which need
// no care inside single ones.
std::string Quote(const std::string& text) {
    std::string quoted = "'";
    for (char c : text) {
        if (c == '\'')
            quoted += "'\\''";
        else
            quoted += c;
    }
    return quoted + "'";
}

// What curl saw: the status line and headers of the last answer (lower-case names) and the
// body it wrote (decoded when --compressed was given).
struct CurlAnswer {
    // Stays 0 when curl received no head, so a failed request cannot pass for an answer.
    int status = 0;
    std::map<std::string, std::string> headers;
    std::string body;

    // The marker for a missing header lets a table list absence as an expected value beside real
    // ones. Names must be given in lower case.
    std::string Header(const std::string& name) const {
        auto it = headers.find(name);
        return it == headers.end() ? "<absent>" : it->second;
    }
};

// Gives the same text on each call, so the fixture and the tests can build it separately and
// compare. The loop ends with the rule that reaches 3000 bytes: rules .c0 to .c155, 3010 bytes in
// all.
std::string Style() {
    std::string style;
    for (int i = 0; style.size() < 3000; ++i)
        style += ".c" + std::to_string(i) + " { margin: 0 }\n";
    return style;
}

// One server is shared by the whole suite, which works because the tests just read from the site.
// Curl keeps its scratch files in the site's root, so the tests have to run one after another.
class HTTPFeatures : public ::testing::Test {
  protected:
    // Runs once before the first test. The lambda adds the files that are easier to generate than
    // to store, and the tests later read them back or rebuild them to know what to expect.
    static void SetUpTestSuite() {
        site = new SiteProcess(
            std::string(KOVRA_SOURCE_DIR) + "/tests/e2e/http_features/fixtures/site",
            [](const std::filesystem::path& root, int) {
                std::string large(kLargeSize, '\0');
                // The bytes vary with the position, so a part taken from a wrong offset shows up
                // as a difference. Byte 0 is 0 and byte 1 is 2654435761 >> 13 = 324027, whose low
                // eight bits are 187.
                for (size_t i = 0; i < large.size(); ++i)
                    large[i] = static_cast<char>((i * 2654435761u) >> 13);
                sites_test::WriteFile(root / "Public/large.bin", large);
                std::string binary;
                // Runs through the values 0 to 250 in steps of 7 (0, 7, ... 245, then 252 % 251 =
                // 1). With its zero and control bytes this is plainly not text.
                for (int i = 0; i < 4096; ++i) binary.push_back(static_cast<char>(i * 7 % 251));
                sites_test::WriteFile(root / "Public/blob.bin", binary);
                // A stylesheet with precompressed copies that decode to marked texts, so the
                // answer shows which copy went; one more whose copy is a link out of the folder.
                const std::string style = Style();
                // There is a .br and a .gz copy beside this file but no .zst, so a client that
                // takes just zstd shows what happens without a copy.
                sites_test::WriteFile(root / "Public/style.css", style);
                for (auto [suffix, coding] : {std::pair{".br", HTTP::ContentCoding::Br},
                                              std::pair{".gz", HTTP::ContentCoding::Gzip}}) {
                    std::string copy;
                    HTTP::Compress(coding, std::string("/* copy */") + suffix + style, copy);
                    sites_test::WriteFile(root / ("Public/style.css" + std::string(suffix)), copy);
                }
                sites_test::WriteFile(root / "Public/leak.css", style);
                std::string secret;
                // Real zstd data, so that if it were sent, curl would decode it to the word secret
                // and the comparison of bodies would show it.
                HTTP::Compress(HTTP::ContentCoding::Zstd, "secret", secret);
                sites_test::WriteFile(root / "secret.zst", secret);
                // A relative link is resolved from the folder it lies in, so this one leads from
                // Public to the secret.zst one level up.
                std::filesystem::create_symlink("../secret.zst", root / "Public/leak.css.zst");
            });
    }
    static void TearDownTestSuite() {
        delete site;
        site = nullptr;
    }
    // A failed ASSERT here keeps the test body from running, so the bodies use the site pointer
    // without checking it.
    void SetUp() override {
        ASSERT_TRUE(site && site->Ready()) << "the server did not start";
        ASSERT_EQ(::access("/usr/bin/curl", X_OK), 0) << "curl is needed";
    }

    static std::string URL(const std::string& target) {
        return "http://127.0.0.1:" + std::to_string(site->port) + target;
    }
    // The expected bytes are read from the site's own folder, so the tests need no second copy of
    // the fixtures.
    static std::string File(const std::string& relative) {
        return sites_test::ReadFile(site->root / relative);
    }

    // curl with `options` (already quoted where needed) on `target`.
    static CurlAnswer Curl(const std::string& options, const std::string& target) {
        // Both files lie beside Public and not in it, which keeps them out of the folder that
        // holds the test targets.
        const std::string head = (site->root / "curl-head.txt").string();
        const std::string body = (site->root / "curl-body.bin").string();
        // Clears the previous answer, which would otherwise be read again if this request fails.
        // Removing a file that does not exist merely returns an error, and that is ignored.
        std::remove(head.c_str());
        std::remove(body.c_str());
        // The printed output is dropped because the head and the body go to files. The options are
        // pasted in as they are, so a value with spaces has to arrive quoted.
        Output("curl -sS --max-time 20 -D " + head + " -o " + body + " " + options + " " +
               Quote(URL(target)));
        CurlAnswer answer;
        std::istringstream lines(sites_test::ReadFile(head));
        std::string line;
        while (std::getline(lines, line)) {
            if (!line.empty() && line.back() == '\r') line.pop_back();
            if (line.starts_with("HTTP/")) {
                // "HTTP/1.1 206 Partial Content" is cut after its first space, and atoi reads 206
                // and stops there.
                answer.status = std::atoi(line.substr(line.find(' ') + 1).c_str());
                // Headers of an earlier answer in the same file, such as an interim one, must not
                // mix with those of the last.
                answer.headers.clear();
                continue;
            }
            size_t colon = line.find(':');
            if (colon == std::string::npos) continue;
            std::string name = testhttp::Lower(line.substr(0, colon));
            answer.headers[name] = line.substr(line.find_first_not_of(' ', colon + 1));
        }
        answer.body = sites_test::ReadFile(body);
        return answer;
    }

    static SiteProcess* site;
};
// A static member that is not inline needs this one definition outside the class. It is null until
// the suite's setup runs, which is what SetUp checks for.
SiteProcess* HTTPFeatures::site = nullptr;

// A first plain request collects the tag and the date, and the later ones send them back. The tag
// and the date are tried apart, so each has to be enough for a 304 by itself.
TEST_F(HTTPFeatures, CurlRevalidatesWithTheTagAndTheDate) {
    const std::string text = File("Public/text.txt");
    CurlAnswer plain = Curl("", "/text.txt");
    ASSERT_EQ(plain.status, 200);
    EXPECT_EQ(plain.body, text);
    const std::string etag = plain.Header("etag");
    const std::string last_modified = plain.Header("last-modified");
    EXPECT_TRUE(etag.starts_with("\"")) << "a file's tag is strong: " << etag;
    EXPECT_TRUE(last_modified.ends_with(" GMT")) << last_modified;
    EXPECT_EQ(plain.Header("accept-ranges"), "bytes");
    EXPECT_EQ(plain.Header("cache-control"), "max-age=60");

    CurlAnswer same = Curl("-H " + Quote("If-None-Match: " + etag), "/text.txt");
    // A 304 has no body, yet it repeats the tag, the date and the caching rule, so that the client
    // can renew the entry it holds. The content type is left out.
    EXPECT_EQ(same.status, 304);
    EXPECT_EQ(same.body, "");
    EXPECT_EQ(same.Header("etag"), etag);
    EXPECT_EQ(same.Header("last-modified"), last_modified);
    EXPECT_EQ(same.Header("cache-control"), "max-age=60");
    EXPECT_EQ(same.Header("content-type"), "<absent>");

    EXPECT_EQ(Curl("-H 'If-None-Match: \"stale\"'", "/text.txt").status, 200);
    // curl -z sends If-Modified-Since with the date given.
    CurlAnswer unchanged = Curl("-z " + Quote(last_modified), "/text.txt");
    EXPECT_EQ(unchanged.status, 304);
    EXPECT_EQ(unchanged.body, "");
    CurlAnswer older = Curl("-z 'Thu, 01 Jan 2015 00:00:00 GMT'", "/text.txt");
    // The file has changed since that early date, so the whole of it is sent again.
    EXPECT_EQ(older.status, 200);
    EXPECT_EQ(older.body, text);

    // A rendered page: a weak tag of its bytes, no date, and 304 for the tag.
    CurlAnswer page = Curl("", "/docs/");
    ASSERT_EQ(page.status, 200);
    const std::string page_etag = page.Header("etag");
    EXPECT_TRUE(page_etag.starts_with("W/\"")) << page_etag;
    EXPECT_EQ(page.Header("last-modified"), "<absent>");
    CurlAnswer page_again = Curl("-H " + Quote("If-None-Match: " + page_etag), "/docs/");
    // If-None-Match uses the weak comparison, in which the W/ prefix does not count against a
    // match. A weak tag is therefore enough here.
    EXPECT_EQ(page_again.status, 304);
    EXPECT_EQ(page_again.body, "");
    EXPECT_EQ(page_again.Header("cache-control"), "max-age=60");
}

TEST_F(HTTPFeatures, CurlRangesOfSmallAndLargeFiles) {
    // The table needs this file to be longer than 5000 bytes, or substr would throw, and no longer
    // than 99999, or the range meant to lie past the end would be valid.
    const std::string text = File("Public/text.txt");
    const std::string size = std::to_string(text.size());
    // Both ends of a range count, so 0-99 is 100 bytes, and -7 means the last seven. Two ranges in
    // one request and an If-Range with an outdated tag both get the whole file with 200, not an
    // error.
    const struct {
        const char* options;
        int status;
        std::string body;
        std::string content_range;
    } cases[] = {
        {"-r 0-99", 206, text.substr(0, 100), "bytes 0-99/" + size},
        {"-r 5000-", 206, text.substr(5000),
         "bytes 5000-" + std::to_string(text.size() - 1) + "/" + size},
        {"-r -7", 206, text.substr(text.size() - 7),
         "bytes " + std::to_string(text.size() - 7) + "-" + std::to_string(text.size() - 1) + "/" +
             size},
        {"-r 99999-", 416, "", "bytes */" + size},
        {"-r 0-1,5-6", 200, text, "<absent>"},
        {"-r 0-9 -H 'If-Range: \"stale\"'", 200, text, "<absent>"},
    };
    for (const auto& c : cases) {
        CurlAnswer answer = Curl(c.options, "/text.txt");
        EXPECT_EQ(answer.status, c.status) << c.options;
        EXPECT_EQ(answer.body, c.body) << c.options;
        EXPECT_EQ(answer.Header("content-range"), c.content_range) << c.options;
        // Holds for the parts, for the whole file, and for the 416, whose empty body has to be
        // announced as 0.
        EXPECT_EQ(answer.Header("content-length"), std::to_string(c.body.size())) << c.options;
    }
    // -I sends HEAD, which is enough, as just the tag is needed.
    const std::string etag = Curl("-I", "/text.txt").Header("etag");
    CurlAnswer matching = Curl("-r 0-9 -H " + Quote("If-Range: " + etag), "/text.txt");
    // The tag still fits, so the range is honoured; with the outdated tag in the table the same
    // range was ignored.
    EXPECT_EQ(matching.status, 206);
    EXPECT_EQ(matching.body, text.substr(0, 10));

    // A file too large to be read per request: parts and the whole straight from disk.
    const std::string large = File("Public/large.bin");
    // Guards the substr below, which needs more than 9000000 bytes. The full size is 9437307.
    ASSERT_EQ(large.size(), kLargeSize);
    CurlAnswer tail = Curl("-r 9000000-9000099", "/large.bin");
    EXPECT_EQ(tail.status, 206);
    EXPECT_EQ(tail.body, large.substr(9000000, 100));
    EXPECT_EQ(tail.Header("content-range"), "bytes 9000000-9000099/" + std::to_string(kLargeSize));
    CurlAnswer whole = Curl("--compressed", "/large.bin");
    EXPECT_EQ(whole.status, 200);
    // The client offers its codings, and the large file still goes out as it is.
    EXPECT_EQ(whole.Header("content-encoding"), "<absent>");
    // EXPECT_TRUE keeps a mismatch from printing 9 MB.
    EXPECT_TRUE(whole.body == large) << "the whole large file differs";
    // The offset equals the size. The last byte is number 9437306, so this is the first start that
    // cannot be satisfied.
    CurlAnswer beyond = Curl("-r " + std::to_string(kLargeSize) + "-", "/large.bin");
    EXPECT_EQ(beyond.status, 416);
    EXPECT_EQ(beyond.Header("content-range"), "bytes */" + std::to_string(kLargeSize));
}

// Four choices of coding times five files. The rows marked false are a small text, a binary file
// and a video, which have to arrive unencoded whatever the client offers.
TEST_F(HTTPFeatures, CurlCompressedGetsEveryCodingForLargeTextOnly) {
    const struct {
        const char* target;
        std::string file;
        bool compressed;
    } cases[] = {
        {"/text.txt", "Public/text.txt", true},      {"/data.json", "Public/data.json", true},
        {"/small.txt", "Public/small.txt", false},   {"/blob.bin", "Public/blob.bin", false},
        {"/video.webm", "Public/video.webm", false},
    };
    // curl's own list (br the best of it), then each coding alone.
    for (const char* coding : {"", "gzip", "zstd", "br"}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.target) + " " + coding);
            const std::string content = File(c.file);
            // With an empty coding curl sends its own list. Otherwise the -H line replaces that
            // list, while --compressed still makes curl decode the answer.
            CurlAnswer answer =
                Curl(std::string("--compressed") +
                         (*coding ? " -H 'Accept-Encoding: " + std::string(coding) + "'" : ""),
                     c.target);
            EXPECT_EQ(answer.status, 200) << c.target;
            // curl decodes what it was sent.
            EXPECT_TRUE(answer.body == content) << c.target;
            if (c.compressed) {
                EXPECT_EQ(answer.Header("content-encoding"), *coding ? coding : "br") << c.target;
                EXPECT_EQ(answer.Header("vary"), "Accept-Encoding") << c.target;
                // The file's own tag is strong; the encoded form of it carries a weak one.
                EXPECT_TRUE(answer.Header("etag").starts_with("W/\"")) << c.target;
                // The length counts the encoded bytes, so it has to be below the size of the file.
                EXPECT_LT(std::stoul(answer.Header("content-length")), content.size()) << c.target;
            } else {
                EXPECT_EQ(answer.Header("content-encoding"), "<absent>") << c.target;
                EXPECT_EQ(answer.Header("content-length"), std::to_string(content.size()))
                    << c.target;
            }
        }
    }
    CurlAnswer page = Curl("--compressed", "/docs/");
    // Rendered pages are encoded too, not just files.
    EXPECT_EQ(page.Header("content-encoding"), "br");
    EXPECT_NE(page.body.find("<p>A rendered page: its tag follows its bytes.</p>"),
              std::string::npos)
        << page.body;

    // Without Accept-Encoding the bytes are the file's, as they always were.
    CurlAnswer identity = Curl("", "/text.txt");
    EXPECT_EQ(identity.Header("content-encoding"), "<absent>");
    // An unencoded answer to a client that named no coding carries no Vary.
    EXPECT_EQ(identity.Header("vary"), "<absent>");
    EXPECT_EQ(identity.body, File("Public/text.txt"));
}

// Precompressed copies go in place of the file for a client that takes their coding; a range
// is of the file itself; a copy that is a link out of the route's folder is never sent.
TEST_F(HTTPFeatures, CurlGetsThePrecompressedCopies) {
    const std::string style = Style();
    // The body tells where the bytes came from. For zstd there is no copy, so the file itself is
    // encoded and the text has no mark. For leak.css the coding is zstd as well, but the text has
    // to be the stylesheet and not what the link leads to.
    const struct {
        const char* target;
        const char* accept;
        const char* coding;
        std::string body;  // decoded
    } cases[] = {
        {"/style.css", "br, gzip", "br", "/* copy */.br" + style},
        {"/style.css", "gzip", "gzip", "/* copy */.gz" + style},
        {"/style.css", "zstd", "zstd", style},
        {"/style.css", "identity", "<absent>", style},
        {"/leak.css", "zstd", "zstd", style},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.target) + " " + c.accept);
        CurlAnswer answer =
            Curl("--compressed -H 'Accept-Encoding: " + std::string(c.accept) + "'", c.target);
        EXPECT_EQ(answer.status, 200);
        EXPECT_EQ(answer.Header("content-encoding"), c.coding);
        // The type stays that of the stylesheet, although the bytes may come from a file ending in
        // .br or .gz.
        EXPECT_EQ(answer.Header("content-type"), "text/css; charset=utf-8");
        EXPECT_TRUE(answer.body == c.body) << answer.body.substr(0, 40);
        if (std::string(c.coding) != "<absent>") {
            EXPECT_EQ(answer.Header("vary"), "Accept-Encoding");
        }
    }
    CurlAnswer part = Curl("-H 'Accept-Encoding: br' -r 0-9", "/style.css");
    EXPECT_EQ(part.status, 206);
    EXPECT_EQ(part.Header("content-encoding"), "<absent>");
    EXPECT_EQ(part.body, style.substr(0, 10));
    // The copy's tag revalidates it.
    CurlAnswer copy = Curl("-H 'Accept-Encoding: br'", "/style.css");
    CurlAnswer again =
        Curl("-H 'Accept-Encoding: br' -H " + Quote("If-None-Match: " + copy.Header("etag")),
             "/style.css");
    // The coding is part of the tag, so a cached br form is not confirmed by the tag of another
    // form.
    EXPECT_TRUE(copy.Header("etag").ends_with("-br\"")) << copy.Header("etag");
    EXPECT_EQ(again.status, 304);
}

TEST_F(HTTPFeatures, PythonClientOnOneKeptConnection) {
    if (::access("/usr/bin/python3", X_OK) != 0) GTEST_SKIP() << "python3 is not installed";
    std::string out =
        Output("timeout 60 /usr/bin/python3 " +
               Quote(std::string(KOVRA_SOURCE_DIR) + "/tests/e2e/http_features/client.py") + " " +
               std::to_string(site->port) + " " + Quote(site->root.string()) + " 2>&1");
    std::map<std::string, std::string> seen;
    std::istringstream lines(out);
    std::string line;
    while (std::getline(lines, line)) {
        size_t equals = line.find('=');
        // Lines without an equals sign are passed over here, but the checks below print the raw
        // output, so an error from the script is still seen.
        if (equals != std::string::npos) seen[line.substr(0, equals)] = line.substr(equals + 1);
    }
    // Taken from the script's own output, so the plain.etag row matches by construction. It is the
    // other rows that test it, by demanding the same tag again or one built from it.
    const std::string etag = seen["plain.etag"];
    const std::string size = std::to_string(File("Public/text.txt").size());
    // The maps are compared as a whole, so a missing or an extra name fails too. The gzip tag is
    // made by dropping the closing quote and adding the suffix: "abc" becomes W/"abc-gzip".
    const std::map<std::string, std::string> expected{
        {"plain.status", "200"},
        {"plain.same", "True"},
        {"plain.etag", etag},
        {"plain.accept_ranges", "bytes"},
        {"none_match.status", "304"},
        {"none_match.body", "0"},
        {"none_match.etag", etag},
        {"modified_since.status", "304"},
        {"range.status", "206"},
        {"range.content_range", "bytes 10-19/" + size},
        {"range.same", "True"},
        {"if_range.status", "206"},
        {"if_range.same", "True"},
        {"unsatisfiable.status", "416"},
        {"unsatisfiable.content_range", "bytes */" + size},
        {"unsatisfiable.body", "0"},
        {"gzip.encoding", "gzip"},
        {"gzip.vary", "Accept-Encoding"},
        {"gzip.etag", "W/" + etag.substr(0, etag.size() - 1) + "-gzip\""},
        {"gzip.same", "True"},
        {"gzip.smaller", "True"},
        {"head.same_headers", "True"},
        {"head.body", "0"},
        {"large_range.status", "206"},
        {"large_range.same", "True"},
        {"page.etag", seen["page.etag"]},
        {"page.none_match.status", "304"},
        {"last.status", "200"},
        {"last.body", "small and plain"},
    };
    // Gives the tag a check of its own, since its row in the map cannot fail.
    EXPECT_TRUE(etag.starts_with("\"")) << out;
    EXPECT_TRUE(seen["page.etag"].starts_with("W/\"")) << out;
    EXPECT_EQ(seen, expected) << out;
}

TEST_F(HTTPFeatures, ChromiumSeeksInAVideo) {
    if (::access(kChromium, X_OK) != 0) GTEST_SKIP() << kChromium << " is not installed";
    // A profile inside the site's folder starts empty and keeps this run apart from the user's own
    // browser data.
    const std::string profile = (site->root / "chromium-profile").string();
    const std::string net_log = (site->root / "net-log.json").string();
    // The virtual time budget lets the page's timers run ahead before the DOM is printed. Output
    // returns once the browser has ended, which is why the net log can be read after it.
    std::string dom =
        Output(std::string("timeout 90 ") + kChromium +
               " --headless --no-sandbox --disable-gpu --disable-background-networking"
               " --no-first-run --disable-component-update --disable-sync"
               " --autoplay-policy=no-user-gesture-required --user-data-dir=" +
               profile + " --log-net-log=" + net_log + " --virtual-time-budget=10000 --dump-dom " +
               URL("/video.html") + " 2>/dev/null");
    ASSERT_FALSE(dom.empty()) << "the browser wrote no DOM";
    // The page seeks to half a second before the end once it knows the length; the browser
    // only seeks in a medium it could fetch in ranges.
    EXPECT_NE(dom.find("<p id=\"state\">seeked at=3.50 duration=4.00 seekable=4.00</p>"),
              std::string::npos)
        << dom;

    // The browser's own record of the exchange: it asked for a range and got a part.
    const std::string log = sites_test::ReadFile(net_log);
    ASSERT_FALSE(log.empty()) << "no net log";
    EXPECT_NE(log.find("Range: bytes="), std::string::npos);
    EXPECT_NE(log.find("HTTP/1.1 206 Partial Content"), std::string::npos);
    const std::string size = std::to_string(File("Public/video.webm").size());
    // The part asked for runs from the first byte to the end, so for a size of 1000 this looks for
    // bytes 0-999/1000.
    EXPECT_NE(
        log.find("Content-Range: bytes 0-" + std::to_string(std::stoul(size) - 1) + "/" + size),
        std::string::npos);
}

}  // namespace
