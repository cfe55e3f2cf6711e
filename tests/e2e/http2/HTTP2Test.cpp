// The real server over HTTP/2: curl and h2load, which choose h2 by ALPN, get files, ranges,
// HEAD, gzip, conditional answers and document pages as HTTP/1.1 clients do, with the HSTS
// line on every answer; the `http2` setting turned off keeps them on HTTP/1.1; and a client of
// raw frames that floods the server (rapid reset, PING, SETTINGS) is sent away with GOAWAY
// while the server serves on.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>

#include "Support/Command.h"
#include "Support/HTTPClient.h"
#include "Support/KovraProcess.h"
#include "Support/ServerFixture.h"
#include "Support/TLSClient.h"
#include "e2e/sites/SiteProcess.h"

namespace {

// Inside single quotes the shell expands nothing, so spaces, $ and backslashes pass through as
// they stand. A single quote in the text closes the string, is added escaped, and opens it again:
// it's becomes 'it'\''s'. An empty text still gives '', which keeps its place as an argument; Curl
// relies on that when it has no CA to name.
std::string Quote(const std::string& text) {
    std::string out = "'";
    for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// The caller joins the server entries with commas. The word plain in the options and the route is
// a name inside this JSON and has nothing to do with the fixture's plain port.
std::string Site(const std::string& servers) {
    return R"({"http_servers": {)" + servers + R"(},
               "applications": {"site": {"domains": [""], "paths": ["."],
                   "options": {"plain": {}}, "routes": ["get:/ ./Public * plain"]}}})";
}

std::string Entry(const std::string& name, int port, const std::string& extra = "") {
    return "\"" + name + R"(": {"host": "127.0.0.1", "port": )" + std::to_string(port) + extra +
           "}";
}

struct CurlAnswer {
    std::string version;  // "2", "1.1"; empty when curl failed
    int status = 0;
    std::map<std::string, std::string> headers;  // lower-case names
    std::string body;

    // Ask with a lower-case name, since Curl stores the names that way. A missing header comes
    // back as a marker text, so that it can be told from an empty value and compared like any
    // other.
    std::string Header(const std::string& name) const {
        auto it = headers.find(name);
        return it == headers.end() ? "<absent>" : it->second;
    }
};

// One request by curl over HTTPS to localhost:`port`, trusting `ca`; `args` are curl's own.
// `plain`: over plain HTTP to 127.0.0.1:`port` instead.
CurlAnswer Curl(const TempTree& tree, int port, const std::string& ca, const std::string& target,
                const std::string& args = "", bool plain = false) {
    // Both file names are fixed, so two requests must not run at the same time in one tree.
    const std::string head = tree.Path("curl-head.txt");
    const std::string body = tree.Path("curl-body.bin");
    // Without the removal, a curl run that fails before it writes anything would leave the
    // previous answer here to be read as the new one.
    std::filesystem::remove(head);
    std::filesystem::remove(body);
    CurlAnswer answer;
    // The head and the body go to files, so the standard output holds just what -w prints, the
    // protocol version. args goes in unquoted to let it carry several options; callers quote the
    // parts that need it. curl checks the host name of an HTTPS URL against the certificate, hence
    // localhost there and not the address.
    answer.version = Output("timeout 60 curl -s --cacert " + Quote(ca) + " -D " + Quote(head) +
                            " -o " + Quote(body) + " -w '%{http_version}' " + args + " " +
                            Quote((plain ? "http://127.0.0.1:" : "https://localhost:") +
                                  std::to_string(port) + target));
    std::istringstream lines(testfs::ReadFile(head));
    for (std::string line; std::getline(lines, line);) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        // A status line opens a new head. curl writes interim answers to the same file, so what
        // came before is dropped and the last answer counts.
        if (line.starts_with("HTTP/")) {
            answer.headers.clear();
            const std::size_t space = line.find(' ');
            // In "HTTP/2 200 " the number starts after the first space, and atoi stops at the next
            // one. This works for HTTP/1.1 as well, where a reason phrase follows.
            if (space != std::string::npos) answer.status = std::atoi(line.c_str() + space + 1);
            continue;
        }
        const std::size_t colon = line.find(':');
        if (colon == std::string::npos) continue;
        std::string name = line.substr(0, colon);
        // HTTP/2 sends names in lower case while HTTP/1.1 may use capitals; folding them lets one
        // lookup serve both. The unsigned char parameter matters, as tolower is undefined for
        // negative values.
        std::transform(name.begin(), name.end(), name.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        std::string value = line.substr(colon + 1);
        // A value of nothing but blanks finds no other character, and erasing up to npos then
        // empties it.
        value.erase(0, value.find_first_not_of(' '));
        answer.headers[name] = value;
    }
    // An answer without a body, such as a 304, can leave no file behind; the body then stays
    // empty.
    if (std::filesystem::exists(body)) answer.body = testfs::ReadFile(body);
    return answer;
}

// command -v is built into the shell and exits with 0 when the name can be run, so the program
// itself is not started.
bool Have(const char* program) {
    return RunCommand(std::string("command -v ") + program + " >/dev/null 2>&1").status == 0;
}

// What flood.py printed, as name=value pairs.
std::map<std::string, std::string> Flood(int port, const std::string& ca, const std::string& kind,
                                         int count) {
    // Standard error is folded in, so that a Python traceback ends up in the map and can be shown
    // by a failing check.
    const std::string out =
        Output("timeout 90 /usr/bin/python3 " +
               Quote(std::string(KOVRA_SOURCE_DIR) + "/tests/e2e/http2/flood.py") + " " +
               std::to_string(port) + " " + Quote(ca) + " " + kind + " " + std::to_string(count) +
               " 2>&1");
    std::map<std::string, std::string> seen;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
        const std::size_t equals = line.find('=');
        // The split is at the first equals sign: goaway=11 gives seen["goaway"] = "11". A line
        // without one is kept under "output", and a later such line replaces it, which for a
        // traceback tends to leave the exception itself.
        seen[equals == std::string::npos ? "output" : line.substr(0, equals)] =
            equals == std::string::npos ? line : line.substr(equals + 1);
    }
    return seen;
}

// Each test gets a server of its own with four ports that differ in TLS and in the http2 setting.
// A test can therefore stop the server at its end and check the exit status without disturbing the
// next one.
class HTTP2Server : public testing::Test {
  protected:
    // A skip or a failed ASSERT in here makes googletest leave out the test body, so the bodies
    // can count on a running server and four open ports.
    void SetUp() override {
        if (!Have("curl")) GTEST_SKIP() << "curl is not installed";
        made_ = testtls::MakeCertificate(keys_);
        ASSERT_TRUE(made_.ok) << "the openssl command could not make a certificate";
        secure_ = testhttp::FreePort();
        legacy_ = testhttp::FreePort();
        h2c_ = testhttp::FreePort();
        plain_ = testhttp::FreePort();
        // Starts with a comma because Entry pastes it after the port. The 600 comes back in the
        // tests as max-age=600.
        const std::string tls = R"(, "certificate": ")" + made_.certificate +
                                R"(", "certificate_key": ")" + made_.key + R"(", "hsts": 600)";
        // The secure entry says nothing about http2, so the tests on it show the default for a TLS
        // port. The legacy entry has the same certificate and differs just by turning h2 off.
        kovra_ = std::make_unique<KovraProcess>(
            Site(Entry("secure", secure_, tls) + "," +
                 Entry("legacy", legacy_, tls + R"(, "http2": false)") + "," +
                 Entry("h2c", h2c_, R"(, "http2": true)") + "," + Entry("plain", plain_)));
        // 307207 bytes. At HTTP/2's default frame limit of 16384 bytes that takes at least 19 DATA
        // frames, the last of them partly filled.
        big_ = servertest::PatternBytes(300 * 1024 + 7);
        while (css_.size() < 8 * 1024) css_ += ".qlo-block { margin: 0 auto; padding: 1em; }\n";
        kovra_->Write("Public/hello.txt", "hello");
        kovra_->Write("Public/big.bin", big_);
        kovra_->Write("Public/style.css", css_);
        ASSERT_TRUE(kovra_->Start());
        // The tests connect without retrying, so every port has to be open before a body runs.
        ASSERT_TRUE(kovra_->WaitPort(secure_)) << kovra_->Stdout() << kovra_->Stderr();
        ASSERT_TRUE(kovra_->WaitPort(legacy_));
        ASSERT_TRUE(kovra_->WaitPort(h2c_));
        ASSERT_TRUE(kovra_->WaitPort(plain_));
    }

    // Declared before the server, and so destroyed after it: the folder with the certificate and
    // key outlives the process object that was given their paths.
    TempTree keys_{"kovra-h2"};
    testtls::Certificate made_;
    int secure_ = 0;
    int legacy_ = 0;
    // Plain ports: one whose entry turns http2 on (h2c by prior knowledge), one left as is.
    int h2c_ = 0;
    int plain_ = 0;
    std::unique_ptr<KovraProcess> kovra_;
    std::string big_;
    std::string css_;
};

}  // namespace

// The first request settles that h2 works at all and supplies the tag for the conditional case.
// The table then runs over the same port, and the port with the setting off comes last.
TEST_F(HTTP2Server, CurlGetsWhatHTTP11GetsOverH2) {
    const CurlAnswer first = Curl(keys_, secure_, made_.certificate, "/hello.txt", "--http2");
    ASSERT_EQ(first.version, "2") << "curl could not speak h2 to the server";
    const std::string etag = first.Header("etag");
    ASSERT_NE(etag, "<absent>");

    struct Case {
        const char* name;
        std::string target;
        std::string args;
        int status;
        std::string body;  // curl's output (decoded with --compressed)
        const char* header;
        std::string value;
    };
    const std::string size = std::to_string(big_.size());
    // The expected header value is a prefix, so text/plain also fits a value with a charset after
    // it. Range ends are inclusive: 70000-70099 is 100 bytes, and it starts past the first four
    // full frames of 16384 bytes (65536).
    const Case cases[] = {
        {"small file", "/hello.txt", "", 200, "hello", "content-type", "text/plain"},
        {"file in many DATA frames", "/big.bin", "", 200, big_, "content-length", size},
        {"range", "/big.bin", "-r 70000-70099", 206, big_.substr(70000, 100), "content-range",
         "bytes 70000-70099/" + size},
        // -X HEAD rather than -I, so that the body (none) and the head are told apart.
        {"HEAD: the length, no bytes", "/big.bin", "-X HEAD", 200, "", "content-length", size},
        {"gzip", "/style.css", "--compressed -H " + Quote("Accept-Encoding: gzip"), 200, css_,
         "content-encoding", "gzip"},
        {"br, the best coding the client takes", "/style.css",
         "--compressed -H " + Quote("Accept-Encoding: gzip, br"), 200, css_, "content-encoding",
         "br"},
        {"not modified", "/hello.txt", "-H " + Quote("If-None-Match: " + etag), 304, "", "etag",
         etag},
        {"missing", "/nothing.txt", "", 404, "", "content-length", "0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const CurlAnswer answer =
            Curl(keys_, secure_, made_.certificate, c.target, "--http2 " + c.args);
        EXPECT_EQ(answer.version, "2");
        EXPECT_EQ(answer.status, c.status);
        // Compared inside EXPECT_TRUE so that a mismatch prints the size and not 300 KB of bytes.
        EXPECT_TRUE(answer.body == c.body) << "body of " << answer.body.size() << " bytes";
        // Cuts the header to the length of the expected text: "text/plain; charset=utf-8" becomes
        // "text/plain". A missing header fails here, as the marker text matches none of the
        // values.
        EXPECT_EQ(answer.Header(c.header).substr(0, c.value.size()), c.value);
        // The server's own line on every answer; no field of an HTTP/1.1 connection.
        EXPECT_EQ(answer.Header("strict-transport-security"), "max-age=600");
        EXPECT_EQ(answer.Header("connection"), "<absent>");
        EXPECT_EQ(answer.Header("keep-alive"), "<absent>");
    }

    // With the setting off, the same client stays on HTTP/1.1.
    const CurlAnswer legacy = Curl(keys_, legacy_, made_.certificate, "/hello.txt", "--http2");
    // --http2 over TLS is an offer made through ALPN. When the server does not pick h2, curl
    // carries on with HTTP/1.1 and does not fail.
    EXPECT_EQ(legacy.version, "1.1");
    EXPECT_EQ(legacy.body, "hello");
    // An exit status of 0 shows that the server shut down in order after this traffic and did not
    // crash.
    EXPECT_EQ(kovra_->Stop(), 0) << kovra_->Stderr();
}

// 400 requests over 4 connections with up to 16 streams each, so as many as 64 can be open at
// once. The small file stresses the opening and closing of streams, the big one the sharing of a
// connection between bodies.
TEST_F(HTTP2Server, H2loadManyStreamsOnFewConnectionsAllAnswered) {
    if (!Have("h2load")) GTEST_SKIP() << "h2load is not installed";
    for (const char* target : {"/hello.txt", "/big.bin"}) {
        SCOPED_TRACE(target);
        const std::string out =
            Output("timeout 120 h2load -n 400 -c 4 -m 16 " +
                   Quote("https://localhost:" + std::to_string(secure_) + target) + " 2>&1");
        EXPECT_NE(out.find("400 succeeded, 0 failed, 0 errored"), std::string::npos) << out;
        // h2load also counts 3xx answers as succeeded, so the status line is needed to show that
        // the files themselves were sent.
        EXPECT_NE(out.find("status codes: 400 2xx"), std::string::npos) << out;
        EXPECT_NE(out.find("Application protocol: h2"), std::string::npos) << out;
    }
    EXPECT_EQ(kovra_->Stop(), 0) << kovra_->Stderr();
}

// With prior knowledge the client opens with the HTTP/2 preface, without ALPN or an upgrade. The
// server has to tell from the first bytes which protocol is spoken, and HTTP/1.1 must go on
// working on the same port.
TEST_F(HTTP2Server, APlainPortWithHttp2TakesH2cByPriorKnowledgeAndHTTP11) {
    const CurlAnswer first = Curl(keys_, h2c_, "", "/hello.txt", "--http2-prior-knowledge", true);
    ASSERT_EQ(first.version, "2") << "curl could not speak h2c to the server";
    const std::string etag = first.Header("etag");
    ASSERT_NE(etag, "<absent>");
    struct Case {
        const char* name;
        std::string target;
        std::string args;
        int status;
        std::string body;
        const char* header;
        std::string value;
    };
    const std::string size = std::to_string(big_.size());
    const Case cases[] = {
        {"small file", "/hello.txt", "", 200, "hello", "content-type", "text/plain"},
        {"file in many DATA frames", "/big.bin", "", 200, big_, "content-length", size},
        {"range", "/big.bin", "-r 1000-1099", 206, big_.substr(1000, 100), "content-range",
         "bytes 1000-1099/" + size},
        {"HEAD", "/big.bin", "-X HEAD", 200, "", "content-length", size},
        {"gzip", "/style.css", "--compressed -H " + Quote("Accept-Encoding: gzip"), 200, css_,
         "content-encoding", "gzip"},
        {"not modified", "/hello.txt", "-H " + Quote("If-None-Match: " + etag), 304, "", "etag",
         etag},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const CurlAnswer answer =
            Curl(keys_, h2c_, "", c.target, "--http2-prior-knowledge " + c.args, true);
        EXPECT_EQ(answer.version, "2");
        EXPECT_EQ(answer.status, c.status);
        EXPECT_TRUE(answer.body == c.body) << "body of " << answer.body.size() << " bytes";
        EXPECT_EQ(answer.Header(c.header).substr(0, c.value.size()), c.value);
        // HSTS belongs to HTTPS only.
        EXPECT_EQ(answer.Header("strict-transport-security"), "<absent>");
    }
    // HTTP/1.1 on the same port, and on the plain port left as is, which answers a preface
    // with a refusal at once (505: curl fails, without waiting for its timeout).
    for (int port : {h2c_, plain_}) {
        SCOPED_TRACE(port == h2c_ ? "h2c port" : "plain port");
        const CurlAnswer http11 = Curl(keys_, port, "", "/hello.txt", "--http1.1", true);
        EXPECT_EQ(http11.version, "1.1");
        EXPECT_EQ(http11.body, "hello");
    }
    const CurlAnswer refused =
        Curl(keys_, plain_, "", "/hello.txt", "--http2-prior-knowledge", true);
    // Says what must not come back and leaves open what curl reports for a refused connection.
    EXPECT_NE(refused.version, "2");
    EXPECT_NE(refused.body, "hello");
    // A condition and not a skip, because the checks above have already run and should count even
    // where h2load is not installed.
    if (Have("h2load")) {
        const std::string out =
            Output("timeout 120 h2load -n 200 -c 4 -m 8 " +
                   Quote("http://127.0.0.1:" + std::to_string(h2c_) + "/big.bin") + " 2>&1");
        EXPECT_NE(out.find("200 succeeded, 0 failed, 0 errored"), std::string::npos) << out;
        EXPECT_NE(out.find("Application protocol: h2c"), std::string::npos) << out;
    }
    EXPECT_EQ(kovra_->Stop(), 0) << kovra_->Stderr();
}

// A good client runs first, so that a broken script or setup is not taken for a defence at work.
// After each flood a new client asks again, which shows that the GOAWAY ended one connection and
// not the service.
TEST_F(HTTP2Server, FloodsEndWithGOAWAYAndTheServerServesOn) {
    // Flood starts Python by this full path, so the check is for the same path and not for a name
    // in PATH.
    if (::access("/usr/bin/python3", X_OK) != 0) GTEST_SKIP() << "python3 is not installed";
    if (RunCommand("/usr/bin/python3 -c 'import hyperframe, hpack' 2>/dev/null").status != 0)
        GTEST_SKIP() << "python3-h2 is not installed";
    // A well-behaved client of the same script, first: its requests are all answered, and
    // nothing of it looks like a flood.
    auto fine = Flood(secure_, made_.certificate, "fine", 50);
    ASSERT_EQ(fine["responses"], "50") << fine["output"];

    struct Case {
        const char* kind;
        int count;
        const char* code;  // the GOAWAY's error code; empty: any
    };
    const Case cases[] = {
        // HEADERS then RST_STREAM, again and again: each costs a handler call.
        {"rapid-reset", 3000, ""},
        {"ping", 5000, "11"},      // ENHANCE_YOUR_CALM
        {"settings", 5000, "11"},  // ENHANCE_YOUR_CALM
        {"priority", 5000, "11"},  // ENHANCE_YOUR_CALM
        // A header block that never ends: the library's bound on CONTINUATION frames.
        {"continuation", 1000, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.kind);
        auto seen = Flood(secure_, made_.certificate, c.kind, c.count);
        // count looks without adding the name, whereas seen["goaway"] would create an empty entry.
        // The ASSERT stops here because the code below means nothing without a GOAWAY.
        ASSERT_TRUE(seen.count("goaway")) << seen["output"];
        if (*c.code) {
            EXPECT_EQ(seen["goaway"], c.code);
        }
        // Flood starts a new process each time, so these three requests travel on a fresh
        // connection.
        auto after = Flood(secure_, made_.certificate, "fine", 3);
        EXPECT_EQ(after["responses"], "3") << after["output"];
    }
    // The same defences on a plain port that takes h2c.
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("h2c ") + c.kind);
        // The word plain takes the place of the CA path, as this port has no certificate.
        auto seen = Flood(h2c_, "plain", c.kind, c.count);
        ASSERT_TRUE(seen.count("goaway")) << seen["output"];
        if (*c.code) {
            EXPECT_EQ(seen["goaway"], c.code);
        }
        auto after = Flood(h2c_, "plain", "fine", 3);
        EXPECT_EQ(after["responses"], "3") << after["output"];
    }
    // Asked before Stop, since afterwards the process would be gone in either case.
    EXPECT_TRUE(kovra_->Running());
    EXPECT_EQ(kovra_->Stop(), 0) << kovra_->Stderr();
}

// Adds a certificate to the fixture site's settings, fetches the same targets from the same port
// with each protocol, and compares the bodies byte for byte.
TEST(HTTP2Site, DocumentPagesOverH2AreTheSameAsOverHTTP11) {
    if (!Have("curl")) GTEST_SKIP() << "curl is not installed";
    TempTree keys("kovra-h2");
    const testtls::Certificate made = testtls::MakeCertificate(keys);
    ASSERT_TRUE(made.ok) << "the openssl command could not make a certificate";
    sites_test::SiteProcess site("basic", [&](const std::filesystem::path& root, int port) {
        const std::filesystem::path settings = root / "Kovra.go.settings.json";
        std::string text = testfs::ReadFile(settings);
        // The closing brace is part of the search text, so the port has to be the last key of its
        // entry. The replacement puts the new keys before the brace and closes the entry again.
        const std::string plain = R"("port": )" + std::to_string(port) + "}";
        const std::size_t at = text.find(plain);
        // An ASSERT inside the lambda leaves just the lambda, not the test; the settings file then
        // stays as it was.
        ASSERT_NE(at, std::string::npos);
        text.replace(at, plain.size(),
                     R"("port": )" + std::to_string(port) + R"(, "certificate": ")" +
                         made.certificate + R"(", "certificate_key": ")" + made.key + "\"}");
        testfs::WriteFile(settings, text);
    });
    ASSERT_TRUE(site.Ready());
    for (const char* target : {"/page.md", "/hello.txt"}) {
        SCOPED_TRACE(target);
        const std::string url_target = target;
        // curl writes the version and the status after the body, on a line of their own. -k
        // accepts the test certificate without a CA, and the Host header names the site while the
        // connection goes to localhost.
        const std::string command_h2 =
            "timeout 60 curl -s -k --http2 -w '\\n%{http_version} %{http_code}' -H 'Host: "
            "site.test' " +
            Quote("https://localhost:" + std::to_string(site.port) + url_target);
        const std::string command_h1 =
            "timeout 60 curl -s -k --http1.1 -w '\\n%{http_version} %{http_code}' -H 'Host: "
            "site.test' " +
            Quote("https://localhost:" + std::to_string(site.port) + url_target);
        const std::string h2 = Output(command_h2);
        const std::string h1 = Output(command_h1);
        // The cuts below rely on these endings, so a wrong one stops the test. The message is held
        // to the last 200 bytes.
        ASSERT_TRUE(h2.ends_with("\n2 200")) << h2.substr(h2.size() > 200 ? h2.size() - 200 : 0);
        ASSERT_TRUE(h1.ends_with("\n1.1 200"));
        // The ending takes 6 characters, so this asks for at least 5 bytes of body; two empty
        // answers would otherwise compare as equal.
        EXPECT_GT(h2.size(), 10u);
        // Removes the endings, which differ by protocol: "\n2 200" is 6 characters long and "\n1.1
        // 200" is 8.
        EXPECT_EQ(h2.substr(0, h2.size() - 6), h1.substr(0, h1.size() - 8));
    }
}

// A plain port whose entry turns http2 on serves document pages over h2c as over HTTP/1.1.
TEST(HTTP2Site, DocumentPagesOverH2cAreTheSameAsOverHTTP11) {
    if (!Have("curl")) GTEST_SKIP() << "curl is not installed";
    sites_test::SiteProcess site("basic", [&](const std::filesystem::path& root, int port) {
        const std::filesystem::path settings = root / "Kovra.go.settings.json";
        std::string text = testfs::ReadFile(settings);
        const std::string plain = R"("port": )" + std::to_string(port) + "}";
        const std::size_t at = text.find(plain);
        ASSERT_NE(at, std::string::npos);
        // No certificate is added, so the port stays plain and the setting alone turns on h2c.
        text.replace(at, plain.size(),
                     R"("port": )" + std::to_string(port) + R"(, "http2": true})");
        testfs::WriteFile(settings, text);
    });
    ASSERT_TRUE(site.Ready());
    for (const char* target : {"/page.md", "/hello.txt"}) {
        SCOPED_TRACE(target);
        const std::string command =
            "timeout 60 curl -s -w '\\n%{http_version} %{http_code}' -H "
            "'Host: site.test' " +
            Quote("http://127.0.0.1:" + std::to_string(site.port) + target);
        // curl takes options after the URL too, so one command serves both protocols and the two
        // requests differ in nothing else.
        const std::string h2 = Output(command + " --http2-prior-knowledge");
        const std::string h1 = Output(command + " --http1.1");
        ASSERT_TRUE(h2.ends_with("\n2 200")) << h2.substr(h2.size() > 200 ? h2.size() - 200 : 0);
        ASSERT_TRUE(h1.ends_with("\n1.1 200"));
        EXPECT_GT(h2.size(), 10u);
        EXPECT_EQ(h2.substr(0, h2.size() - 6), h1.substr(0, h1.size() - 8));
    }
}
