// Failures a supervisor and an operator cannot miss: a start that has nothing to serve
// because of its configuration exits 1 with a line saying so, --config runs the server as if
// started in another folder, and a page whose template cannot be read is a 500 with a trace
// line naming the template, not an empty success.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Support/HTTPClient.h"
#include "Support/KovraProcess.h"

using namespace std::chrono_literals;

namespace {

// Searched as a substring of standard error, so it must match the binary's message word for word.
const std::string kNothingToServe = "kovra: nothing to serve because of the configuration problems";

// Each case leaves the server without a single usable route or server, for a different reason:
// settings that do not parse, settings that are absent, and a key the configuration does not know.
// All three must end the process with status 1 instead of leaving it running.
TEST(LoudStart, NothingToServeBecauseOfProblemsExitsOne) {
    const int port = testhttp::FreePort();
    // A member without the outer braces, so that the third case can put "applications" beside it.
    // The closing "}}" ends www and http_servers.
    const std::string server =
        R"("http_servers": {"www": {"host": "127.0.0.1", "port": )" + std::to_string(port) + "}}";
    const struct {
        std::string settings;  // empty: no settings file at all
        std::string problem;   // held by a "Configuration problem:" line
    } cases[] = {
        {"{\"http_servers\": {\"www\": {\"port\": 8080}},]", "syntax error"},
        {"", "no settings file found"},
        // A server, but the routes are under a misspelt key: every request would be a 502.
        {"{" + server +
             R"(, "applications": {"site": {"domains": [""], "rotues": ["get:/ ./P"]}}})",
         "rotues: unknown key; did you mean routes?"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.settings);
        KovraProcess kovra(c.settings);
        ASSERT_TRUE(kovra.Start());
        auto status = kovra.WaitExit(30s);
        // WaitExit gives an empty optional when the time runs out, so this has to stop the test
        // before the status is dereferenced.
        ASSERT_TRUE(status) << "still running";
        EXPECT_EQ(*status, 1);
        const std::string errors = kovra.Stderr();
        EXPECT_NE(errors.find("Configuration problem: "), std::string::npos) << errors;
        EXPECT_NE(errors.find(c.problem), std::string::npos) << errors;
        EXPECT_NE(errors.find(kNothingToServe), std::string::npos) << errors;
    }
}

// The counterpart of the test above: a misspelt top-level key is reported, but a server and a
// route remain, so the process must stay up and answer.
TEST(LoudStart, ProblemsBesideSomethingToServeStillServe) {
    const int port = testhttp::FreePort();
    KovraProcess kovra(R"({"http_servers": {"www": {"host": "127.0.0.1", "port": )" +
                       std::to_string(port) + R"(}}, "titel": "x",
        "applications": {"site": {"domains": [""], "routes": ["get:/ ./Public"]}}})");
    // Written before Start, because a route folder that does not exist is itself a configuration
    // problem.
    kovra.Write("Public/a.txt", "a");
    ASSERT_TRUE(kovra.Start());
    ASSERT_TRUE(kovra.WaitPort(port)) << kovra.Stderr();
    auto answer = testhttp::Exchange(port, testhttp::Get("/a.txt"));
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 200);
    // The trace can reach standard error after the port already answers, so this waits up to 10 s
    // for the line instead of reading once.
    EXPECT_NE(kovra.WaitStderr("titel: unknown setting", 10s).find("titel: unknown setting"),
              std::string::npos);
    EXPECT_EQ(kovra.Stop(), 0);
}

TEST(ConfigFolder, RunsAsIfStartedThere) {
    const int port = testhttp::FreePort();
    // No settings in the working directory: only --config finds them.
    auto site = [port](KovraProcess& kovra) {
        // The route is the relative ./Public, and the only Public folder lies below conf. The
        // route can therefore work only if relative paths are resolved there and not in the
        // working directory.
        kovra.Write("conf/Kovra.go.settings.json",
                    R"({"http_servers": {"www": {"host": "127.0.0.1", "port": )" +
                        std::to_string(port) + R"(}},
                    "applications": {"site": {"domains": [""], "routes": ["get:/ ./Public"]}}})");
        kovra.Write("conf/Public/where.txt", "in conf");
    };
    // Covers both spellings, "--config DIR" and "--config=DIR", and both orders relative to
    // --check. The element type is written out because a range-for cannot deduce it from nested
    // bare braces.
    for (const std::vector<std::string>& arguments :
         {std::vector<std::string>{"--config", "conf", "--check"},
          std::vector<std::string>{"--check", "--config=conf"}}) {
        KovraProcess kovra;
        site(kovra);
        ASSERT_TRUE(kovra.Start(arguments));
        auto status = kovra.WaitExit(30s);
        ASSERT_TRUE(status);
        EXPECT_EQ(*status, 0) << kovra.Stderr();
        // The counts show that conf's settings were read: the working directory holds none, and
        // without them there would be a problem to report.
        EXPECT_EQ(kovra.Stdout(),
                  "kovra: configuration ok: 0 problems, 1 application, 1 route, 1 server\n");
    }
    {
        KovraProcess kovra;
        site(kovra);
        ASSERT_TRUE(kovra.Start({"--config", (kovra.Site() / "conf").string()}));
        ASSERT_TRUE(kovra.WaitPort(port)) << kovra.Stderr();
        auto answer = testhttp::Exchange(port, testhttp::Get("/where.txt"));
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->status, 200);
        // The body shows which Public folder answered, which the status alone would not.
        EXPECT_EQ(answer->body, "in conf");
        EXPECT_EQ(kovra.Stop(), 0);
    }
    // No settings are written for this process. The message must name the folder as it was given,
    // followed by the system's reason.
    KovraProcess kovra;
    ASSERT_TRUE(kovra.Start({"--config", "no-such-folder"}));
    auto status = kovra.WaitExit(30s);
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, 1);
    EXPECT_NE(kovra.Stderr().find("kovra: --config no-such-folder: No such file or directory"),
              std::string::npos)
        << kovra.Stderr();
}

// A template that is missing at start does not keep the server from listening; the failure belongs
// to the request that needs the template.
TEST(PageTemplate, OneThatCannotBeReadIsA500NamingIt) {
    const int port = testhttp::FreePort();
    KovraProcess kovra(R"({"http_servers": {"www": {"host": "127.0.0.1", "port": )" +
                       std::to_string(port) + R"(}},
        "applications": {"site": {"domains": [""], "quirlo_html": "/HTML/gone.html",
                                  "routes": ["get:/ ./Public"]}}})");
    // The document itself exists, so the error is about the template and not about a missing page.
    kovra.Write("Public/page.md", "# Title\n");
    ASSERT_TRUE(kovra.Start());
    ASSERT_TRUE(kovra.WaitPort(port)) << kovra.Stderr();
    auto answer = testhttp::Exchange(port, testhttp::Get("/page.md"));
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 500);
    EXPECT_EQ(answer->body, "");
    const std::string errors = kovra.WaitStderr("page template cannot be read", 10s);
    const std::size_t at = errors.find("page template cannot be read");
    // Must stop the test here when nothing was found, since substr throws when it starts at npos.
    ASSERT_NE(at, std::string::npos) << errors;
    // Cuts out the text from the message to the end of its line, so that the template and the page
    // must both be named on that line and not somewhere else in the trace. Without a newline the
    // length is huge, and substr clamps it to what is left.
    const std::string line = errors.substr(at, errors.find('\n', at) - at);
    EXPECT_NE(line.find("looked for /HTML/gone.html"), std::string::npos) << line;
    EXPECT_NE(line.find("page.md"), std::string::npos) << line;
    EXPECT_EQ(kovra.Stop(), 0);
}

}  // namespace
