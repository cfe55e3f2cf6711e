// Every committed fuzz input (the seed corpora and the inputs of past findings) goes through
// the fuzz target bodies again, here built with the normal compiler and, in the sanitizer
// build, under AddressSanitizer and UndefinedBehaviorSanitizer: what a fuzzer once found
// stays found. The targets' own checks come back as failures; crashes and sanitizer reports
// end the test.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "FuzzTargets.h"

namespace fs = std::filesystem;

namespace {

std::string ReadWhole(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The files of fuzz/<kind>/<target>, in name order so a failure names the same file each run.
std::vector<fs::path> Inputs(const std::string& kind, const std::string& target) {
    std::vector<fs::path> files;
    const fs::path folder = fs::path(Fuzz::SourceDir()) / kind / target;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(folder, error)) {
        if (entry.is_regular_file() && entry.path().filename().string().front() != '.')
            files.push_back(entry.path());
    }
    std::sort(files.begin(), files.end());
    return files;
}

// Seeds and past findings of one target; the corpus must be there, or the replay would pass
// on nothing.
std::vector<fs::path> AllInputs(const std::string& target) {
    std::vector<fs::path> files = Inputs("corpus", target);
    EXPECT_GE(files.size(), 5u) << "seed corpus of " << target << " missing or nearly empty";
    for (fs::path& file : Inputs("regressions", target)) files.push_back(std::move(file));
    return files;
}

TEST(FuzzCorpus, RenderInputsRenderWithinTheRules) {
    for (const fs::path& file : AllInputs("render")) {
        EXPECT_EQ(Fuzz::RenderDocument(ReadWhole(file)), "") << file;
    }
}

TEST(FuzzCorpus, ConfigInputsLoadWithinTheRules) {
    for (const fs::path& file : AllInputs("config")) {
        EXPECT_EQ(Fuzz::LoadConfiguration(ReadWhole(file)), "") << file;
    }
}

TEST(FuzzCorpus, RequestInputsAreServedWithinTheRules) {
    for (const fs::path& file : AllInputs("request")) {
        const Fuzz::RequestOutcome outcome = Fuzz::ServeConnection(ReadWhole(file));
        EXPECT_EQ(outcome.fault, "") << file;
    }
}

TEST(FuzzCorpus, H2InputsAreServedWithinTheRules) {
    for (const fs::path& file : AllInputs("h2")) {
        const Fuzz::H2Outcome outcome = Fuzz::ServeH2Connection(ReadWhole(file));
        EXPECT_EQ(outcome.fault, "") << file;
    }
}

// The h2 harness reaches the server's HTTP/2 session through the plain session's hand-over:
// the seeds' streams are answered (statuses in any order), bodies of a window and more come
// out whole, and bytes that are no frames end the connection without an answer.
TEST(FuzzHarness, H2SeedsReachTheStreamsAnswers) {
    struct Case {
        std::string input;
        std::vector<unsigned> statuses;  // sorted
        std::size_t least_output;
    };
    const fs::path seeds = fs::path(Fuzz::SourceDir()) / "corpus" / "h2";
    const Case cases[] = {
        {ReadWhole(seeds / "get"), {200}, 9},
        // /echo, /big, /file, /fields and HEAD; /status/304; /throw, /status/99 (not a
        // status a response can have) and a file region the file does not hold.
        {ReadWhole(seeds / "many-streams"), {200, 200, 200, 200, 200, 304, 500, 500, 500}, 70'000},
        {ReadWhole(seeds / "flow-control"), {200}, 70'000},
        {ReadWhole(seeds / "post-body"), {200}, 9},
        {"", {}, 9},
        {"not frames at all", {}, 9},
    };
    for (const Case& c : cases) {
        Fuzz::H2Outcome outcome = Fuzz::ServeH2Connection(c.input);
        EXPECT_EQ(outcome.fault, "");
        std::sort(outcome.statuses.begin(), outcome.statuses.end());
        EXPECT_EQ(outcome.statuses, c.statuses);
        EXPECT_GE(outcome.output.size(), c.least_output);
    }
}

// The harness is worth its runs only if inputs reach the whole road: the fixture site must
// answer files, documents, views and colon routes, and the parser's refusals must show.
TEST(FuzzHarness, RequestsReachEveryKindOfAnswer) {
    struct Case {
        const char* bytes;
        std::vector<unsigned> statuses;
        const char* expected_in_output;
    };
    const std::string long_head =
        "GET / HTTP/1.1\r\nHost: site.test\r\nX: " + std::string(17 * 1024, 'a') + "\r\n\r\n";
    const std::string big_body =
        "POST / HTTP/1.1\r\nHost: site.test\r\nContent-Length: 2000000\r\n\r\nabc";
    const Case cases[] = {
        {"GET /hello.txt HTTP/1.1\r\nHost: site.test\r\n\r\n", {200}, "plain text file\n"},
        {"GET /page.md HTTP/1.1\r\nHost: site.test:8080\r\n\r\n", {200}, "An included part"},
        {"GET /docs/ HTTP/1.1\r\nHost: localhost\r\n\r\n", {200}, "docs index"},
        {"GET /nothing HTTP/1.1\r\nHost: site.test\r\n\r\n", {404}, "HTTP/1.1 404"},
        {"GET /view/x HTTP/1.1\r\nHost: site.test\r\n\r\n", {503}, "HTTP/1.1 503"},
        {"GET /api/1 HTTP/1.1\r\nHost: site.test\r\n\r\n", {500}, "HTTP/1.1 500"},
        {"GET / HTTP/1.1\r\nHost: nobody.test\r\n\r\n", {502}, "HTTP/1.1 502"},
        {"GET /files/hello.txt HTTP/1.0\r\nHost: other.test\r\n\r\n", {200}, "HTTP/1.0 200"},
        // Routes match the whole target, so an absolute-form target reaches no route.
        {"GET http://other.test/files/hello.txt HTTP/1.1\r\nHost: site.test\r\n\r\n",
         {502},
         "HTTP/1.1 502"},
        {"HEAD /hello.txt HTTP/1.1\r\nHost: site.test\r\n\r\n", {200}, "Content-Length: 16"},
        // Pipelined: three requests, the last one closes the connection and the fourth is
        // never read.
        {"GET /hello.txt HTTP/1.1\r\nHost: site.test\r\n\r\n"
         "POST /nothing HTTP/1.1\r\nHost: site.test\r\nContent-Length: 3\r\n\r\nabc"
         "GET /hello.txt HTTP/1.1\r\nHost: site.test\r\nConnection: close\r\n\r\n"
         "GET /hello.txt HTTP/1.1\r\nHost: site.test\r\n\r\n",
         {200, 404, 200},
         "Connection: close"},
        // Validators, ranges and compression on a file.
        {"GET /long.txt HTTP/1.1\r\nHost: site.test\r\n"
         "If-Modified-Since: Fri, 01 Jan 2100 00:00:00 GMT\r\n\r\n",
         {304},
         "HTTP/1.1 304"},
        {"GET /long.txt HTTP/1.1\r\nHost: site.test\r\nRange: bytes=4-9\r\n\r\n",
         {206},
         "Content-Range: bytes 4-9/2256"},
        {"GET /long.txt HTTP/1.1\r\nHost: site.test\r\nRange: bytes=9999-\r\n\r\n",
         {416},
         "Content-Range: bytes */2256"},
        {"GET /long.txt HTTP/1.1\r\nHost: site.test\r\nAccept-Encoding: gzip\r\n\r\n",
         {200},
         "Content-Encoding: gzip"},
        {"GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", {400}, "HTTP/1.1 400"},
        {"NOT A REQUEST\r\n\r\n", {400}, "HTTP/1.1 400"},
        {long_head.c_str(), {431}, "HTTP/1.1 431"},
        {big_body.c_str(), {413}, "HTTP/1.1 413"},
        // A request cut short gets nothing: the session would wait for the rest.
        {"GET /hello.txt HTTP/1.1\r\nHost: site", {}, ""},
    };
    for (const Case& c : cases) {
        const Fuzz::RequestOutcome outcome = Fuzz::ServeConnection(c.bytes);
        EXPECT_EQ(outcome.fault, "") << c.bytes;
        EXPECT_EQ(outcome.statuses, c.statuses) << c.bytes;
        EXPECT_NE(outcome.output.find(c.expected_in_output), std::string::npos)
            << c.bytes << "\n---\n"
            << outcome.output;
    }
}

// The response check is the request fuzzer's oracle for split and forged responses: it must
// see each way a head can be broken.
TEST(FuzzHarness, ResponseHeadCheckSeesBrokenHeads) {
    struct Case {
        const char* head;
        bool broken;
    };
    const Case cases[] = {
        {"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", false},
        {"HTTP/1.0 404 Not Found\r\n\r\n", false},
        {"HTTP/2 200 OK\r\n\r\n", true},
        {"HTTP/1.1 200 OK\r\nX: a\nSet-Cookie: b\r\n\r\n", true},
        {"HTTP/1.1 200 OK\r\nX: a\rb\r\n\r\n", true},
        {"HTTP/1.1 200 OK\r\nX: a\r\n\r\nInjected: b\r\n\r\n", true},
        {"HTTP/1.1 200 OK\r\nX: a\r\n", true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Fuzz::CheckResponseHead(c.head).empty(), !c.broken) << c.head;
    }
    static constexpr char kWithNul[] = "HTTP/1.1 200 OK\r\nX: a\0b\r\n\r\n";
    EXPECT_FALSE(Fuzz::CheckResponseHead(std::string_view(kWithNul, sizeof kWithNul - 1)).empty());
}

// The render and configuration targets accept what is right: a rendered block, a text with
// no block, settings read back key by key with header keys left out, lists and missing
// files, and text that is neither JSON nor a file.
TEST(FuzzHarness, RenderAndConfigTargetsAcceptSoundInputs) {
    EXPECT_EQ(Fuzz::RenderDocument("```qlo\n# T\n\n**b**\n```\n"), "");
    EXPECT_EQ(Fuzz::RenderDocument("<p>plain *text* with no block</p>"), "");
    EXPECT_EQ(Fuzz::LoadConfiguration(R"({"a": 1, "b": [true, null], "Kovra_x_start": 1})"), "");
    EXPECT_EQ(Fuzz::LoadConfiguration(R"([{"a": 1}, "missing.json", [[{"b": 2}]]])"), "");
    EXPECT_EQ(Fuzz::LoadConfiguration("not json at all"), "");

    // Short names reach the fixture settings files. b.json names itself among four other
    // sources: a file is not followed again inside its own chain, so the walk ends.
    struct Case {
        const char* text;
        int dictionaries;
    };
    for (const Case& c : {Case{"a.json", 1}, Case{"b.json", 4}, Case{"sub/d.json", 1},
                          Case{"nothing.json", 0}, Case{R"(["c.json", "c.json"])", 2}}) {
        int loaded = -1;
        EXPECT_EQ(Fuzz::LoadConfiguration(c.text, &loaded), "") << c.text;
        EXPECT_EQ(loaded, c.dictionaries) << c.text;
    }
}

}  // namespace
