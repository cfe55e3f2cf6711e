// The real binary as a user and a supervisor meet it: its arguments (--check, --help,
// --version), the configuration problems it names at start, its exit status when no server
// could listen, and a standard error that goes away while it serves.

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "Support/HTTPClient.h"
#include "Support/KovraProcess.h"

using namespace std::chrono_literals;

namespace {

// Keeps the configuration problems in the order they were written and drops the other trace lines.
// The prefix stays on each line, so callers compare whole messages.
std::vector<std::string> ProblemLines(const std::string& stderr_text) {
    std::vector<std::string> lines;
    std::istringstream in(stderr_text);
    for (std::string line; std::getline(in, line);) {
        // With position 0, rfind can match only at the start of the line, so a line that merely
        // mentions the prefix further on is not taken.
        if (line.rfind("Configuration problem: ", 0) == 0) lines.push_back(line);
    }
    return lines;
}

using testhttp::TakenPort;

std::string ServerEntry(int port) {
    return R"("http_servers": {"main": {"host": "127.0.0.1", "port": )" + std::to_string(port) +
           "}}";
}

}  // namespace

// Status 2 stands for a wrong command line, apart from the 1 that configuration problems give in
// the tests below. --config given twice is refused even when both name the same folder, and after
// --version it is the second argument that is reported as unknown.
TEST(CommandLine, VersionHelpAndWrongArguments) {
    const struct {
        std::vector<std::string> arguments;
        int status;
        std::string stdout_holds;  // empty: nothing at all on standard output
        std::string stderr_holds;  // empty: nothing at all on standard error
    } cases[] = {
        {{"--version"}, 0, std::string("kovra ") + KOVRA_VERSION + "\n", ""},
        {{"--help"},
         0,
         "Usage: kovra [--config DIR] [--check | --hash-password | --help | --version]",
         ""},
        {{"--config", ".", "--config=."}, 2, "", "kovra: --config is given twice"},
        {{"--check", "--config"}, 2, "", "kovra: --config needs a folder: --config DIR"},
        {{"-h"}, 0, "--check", ""},
        {{"--frobnicate"}, 2, "", "kovra: unknown argument \"--frobnicate\""},
        {{"serve"}, 2, "", "kovra: unknown argument \"serve\""},
        {{"--check", "now"}, 2, "", "kovra: unknown argument \"now\""},
        {{"--version", "--help"}, 2, "", "unknown argument \"--help\""},
    };
    for (const auto& c : cases) {
        // Reads the first argument unconditionally, so a new row needs at least one. A third
        // argument is not shown: the row with --config twice is traced as "--config .".
        SCOPED_TRACE(c.arguments[0] + (c.arguments.size() > 1 ? " " + c.arguments[1] : ""));
        // A configuration that would serve: none of these may start it.
        const int port = testhttp::FreePort();
        KovraProcess kovra("{" + ServerEntry(port) + "}");
        ASSERT_TRUE(kovra.Start(c.arguments));
        // With a usable configuration a started server would run on, so an exit within the limit
        // is itself part of what is tested.
        auto status = kovra.WaitExit(30s);
        ASSERT_TRUE(status) << "still running";
        EXPECT_EQ(*status, c.status);
        // An empty expectation needs its own comparison, because find("") succeeds on any text.
        if (c.stdout_holds.empty()) {
            EXPECT_EQ(kovra.Stdout(), "");
        } else if (c.arguments[0] == "--version") {
            // The version is compared in full, newline included, while the help is only searched
            // for one piece of its text.
            EXPECT_EQ(kovra.Stdout(), c.stdout_holds);
        } else {
            EXPECT_NE(kovra.Stdout().find(c.stdout_holds), std::string::npos) << kovra.Stdout();
        }
        // No start-up happened: not even the path driver's trace line.
        if (c.stderr_holds.empty())
            EXPECT_EQ(kovra.Stderr(), "");
        else
            EXPECT_NE(kovra.Stderr().find(c.stderr_holds), std::string::npos) << kovra.Stderr();
        // Adds something for the rows with an error message, whose standard error is otherwise
        // only searched and could hold more.
        EXPECT_EQ(kovra.Stderr().find(">[DEV]>"), std::string::npos) << kovra.Stderr();
    }
}

TEST(ConfigurationCheck, AGoodConfigurationStartsNoServerAndExitsZero) {
    // The server's port is taken: a server started by the check would say so on stdout.
    TakenPort taken;
    // Without a port that is really held, the check could start a server unnoticed and the test
    // would prove nothing.
    ASSERT_NE(taken.port, 0);
    KovraProcess kovra("{" + ServerEntry(taken.port) +
                       R"(, "applications": {"site": {"domains": [""],
                           "options": {"nocache": {"Cache-Control": "no-store"}},
                           "routes": ["get:/ ./Public", "get:/docs/ ./Public * nocache"]}}})");
    // Both routes serve this folder. It can be empty, but if it were absent the check would report
    // a missing route folder.
    std::filesystem::create_directories(kovra.Site() / "Public");
    ASSERT_TRUE(kovra.Start({"--check"}));
    auto status = kovra.WaitExit(30s);
    ASSERT_TRUE(status) << "still running";
    EXPECT_EQ(*status, 0) << kovra.Stderr();
    // Compared in full, so a bind error from a started server would show up here as extra text.
    EXPECT_EQ(kovra.Stdout(),
              "kovra: configuration ok: 0 problems, 1 application, 2 routes, 1 server\n");
    // Only problem lines have to be absent; other trace output on standard error is allowed.
    EXPECT_EQ(ProblemLines(kovra.Stderr()), std::vector<std::string>{}) << kovra.Stderr();
}

// Five independent mistakes in one configuration: a file that does not parse, an application
// without domains, a route that does not parse, a missing template and a missing route folder. One
// problem must not hide the next. The summary counts the two applications of the main file and two
// of the three routes written.
TEST(ConfigurationCheck, NamesEachProblemOnItsOwnLineAndExitsOne) {
    const int port = testhttp::FreePort();
    KovraProcess kovra("{" + ServerEntry(port) + R"(,
        "applications_files": "apps.json",
        "applications": {
            "mute": {"routes": ["get:/ ./Public"]},
            "site": {"domains": ["example.com"], "quirlo_html": "/HTML/missing.html",
                     "routes": ["get:/ ./www cache", "get:/x/ ./Nowhere"]}
        }})");
    // Gives the route of "mute" a folder that exists, so that its missing domains are its only
    // problem and the total stays at five.
    std::filesystem::create_directories(kovra.Site() / "Public");
    kovra.Write("apps.json", "{\n  \"broken\": {\n    \"domains\": [\"a\"],,\n  }\n}\n");

    ASSERT_TRUE(kovra.Start({"--check"}));
    auto status = kovra.WaitExit(30s);
    ASSERT_TRUE(status) << "still running";
    EXPECT_EQ(*status, 1);
    EXPECT_EQ(
        kovra.Stdout(),
        "kovra: configuration has problems: 5 problems, 2 applications, 2 routes, 1 server\n");

    const std::vector<std::string> lines = ProblemLines(kovra.Stderr());
    // Has to stop the test on a wrong count, since lines[0] and begin() + 1 below need the
    // elements to exist.
    ASSERT_EQ(lines.size(), 5u) << kovra.Stderr();
    // The file that does not parse comes first (its key is read first): its name, the place
    // and the parser's reason.
    EXPECT_EQ(lines[0],
              "Configuration problem: apps.json: line 3, column 22: syntax error while parsing "
              "object key - unexpected ','; expected string literal")
        << lines[0];
    // The order of the other four is left open. As there are exactly five lines and the four texts
    // differ, finding each of them also rules out an unexpected one.
    const std::vector<std::string> rest(lines.begin() + 1, lines.end());
    for (const std::string& expected : {
             std::string("Configuration problem: application \"mute\" has no domains, so it "
                         "answers nothing"),
             std::string("Configuration problem: route \"get:/ ./www cache\" does not parse, and "
                         "no routes file has that name"),
             std::string("Configuration problem: application \"site\": template "
                         "\"/HTML/missing.html\" not found"),
             std::string("Configuration problem: application \"site\": route folder "
                         "\"./Nowhere\" not found"),
         }) {
        EXPECT_NE(std::find(rest.begin(), rest.end(), expected), rest.end()) << expected << "\n"
                                                                             << kovra.Stderr();
    }
}

TEST(ConfigurationCheck, ASettingsFileThatDoesNotParseAndNoSettingsFileAtAll) {
    {
        KovraProcess kovra("{\"port\": 8080,\n\"host\": }");
        ASSERT_TRUE(kovra.Start({"--check"}));
        auto status = kovra.WaitExit(30s);
        ASSERT_TRUE(status);
        EXPECT_EQ(*status, 1);
        const std::vector<std::string> lines = ProblemLines(kovra.Stderr());
        // Settings that cannot be parsed give one problem, with no further ones following from the
        // settings that are then absent.
        ASSERT_EQ(lines.size(), 1u) << kovra.Stderr();
        EXPECT_EQ(lines[0],
                  "Configuration problem: Kovra.go.settings.json: line 2, column 9: "
                  "syntax error while parsing value - unexpected '}'; expected '[', "
                  "'{', or a literal");
    }
    {
        KovraProcess kovra("");
        ASSERT_TRUE(kovra.Start({"--check"}));
        auto status = kovra.WaitExit(30s);
        ASSERT_TRUE(status);
        EXPECT_EQ(*status, 1);
        const std::vector<std::string> lines = ProblemLines(kovra.Stderr());
        ASSERT_EQ(lines.size(), 1u) << kovra.Stderr();
        // Every place tried: as named, and below the executable's folder and its parents.
        const std::string bin = std::filesystem::path(kovra.Binary()).parent_path().string();
        // Fixes the start of the message, and with it the place that is tried first. The loop
        // below accepts the other places in any order.
        EXPECT_EQ(lines[0].rfind("Configuration problem: no settings file found; looked for "
                                 "/Public/json/Kovra.settings.json, ",
                                 0),
                  0u)
            << lines[0];
        // The bare file name is searched with its commas, because the longer paths end in the same
        // name and would match without them.
        for (const std::string& place :
             {bin + "/Public/json/Kovra.settings.json", bin + "/JSON/Kovra.go.settings.json",
              std::string(", Kovra.go.settings.json,"), bin + "/Kovra.go.settings.json"}) {
            EXPECT_NE(lines[0].find(place), std::string::npos) << place << "\n" << lines[0];
        }
    }
}

// Two problems, a broken extra settings file and a route folder that does not exist, must neither
// stop the start nor disturb the route that works.
TEST(Startup, ProblemsAreNamedAtStartAndTheRestServes) {
    const int port = testhttp::FreePort();
    KovraProcess kovra("{" + ServerEntry(port) + R"(,
        "applications": {"site": {"domains": [""], "routes": ["get:/ ./Public", "get:/old/ ./Old"]}},
        "settings_files": "more.json"})");
    kovra.Write("Public/hello.txt", "hello");
    // The closing brace is left out on purpose: the text is 13 characters long, so the parser
    // meets the end of input at column 14.
    kovra.Write("more.json", "{\"title\": \"x\"");
    ASSERT_TRUE(kovra.Start());
    ASSERT_TRUE(kovra.WaitPort(port)) << kovra.Stderr();
    auto answer = testhttp::Exchange(port, testhttp::Get("/hello.txt"));
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 200);
    EXPECT_EQ(answer->body, "hello");

    // Written at start (the trace may hold them back a moment), once each.
    std::vector<std::string> lines;
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    // Reads standard error again each time round and keeps the latest lines. If the time runs out,
    // the comparison below fails and shows what did arrive.
    while ((lines = ProblemLines(kovra.Stderr())).size() < 2 &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(20ms);
    }
    // Comparing whole vectors also checks the order and that no problem is reported twice. The
    // settings file comes first, although its key stands after the applications.
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "Configuration problem: more.json: line 1, column 14: syntax error while "
                         "parsing object - unexpected end of input; expected '}'",
                         "Configuration problem: application \"site\": route folder \"./Old\" "
                         "not found",
                     }))
        << kovra.Stderr();
    // A start that serves leaves standard output empty; the failure to listen in the next test is
    // written there.
    EXPECT_EQ(kovra.Stdout(), "");
}

// The settings name a server and no applications. That is enough to start and listen, so the
// second process fails on the taken port and not on its configuration.
TEST(ExitStatus, ASecondInstanceOnTheSamePortSaysWhyAndExitsOne) {
    const int port = testhttp::FreePort();
    const std::string settings = "{" + ServerEntry(port) + "}";
    KovraProcess first(settings);
    ASSERT_TRUE(first.Start());
    // The first process must be listening before the second starts, or either of them could get
    // the port.
    ASSERT_TRUE(first.WaitPort(port)) << first.Stderr();

    KovraProcess second(settings);
    ASSERT_TRUE(second.Start());
    auto status = second.WaitExit(30s);
    ASSERT_TRUE(status) << "still running";
    EXPECT_EQ(*status, 1);
    EXPECT_EQ(second.Stdout(), "Error: listen tcp 127.0.0.1:" + std::to_string(port) +
                                   ": bind: Address already in use\n");

    // The first serves on, undisturbed.
    EXPECT_TRUE(first.Running());
    auto answer = testhttp::Exchange(port, testhttp::Get("/"));
    ASSERT_TRUE(answer);
    // With no application to answer, every request gets 502, so this status shows that the first
    // process still handles requests.
    EXPECT_EQ(answer->status, 502);
}

// Writing to a pipe without a reader raises SIGPIPE, which by default ends the process. The server
// has to outlive that, keep answering and still stop with status 0.
TEST(DeadLogPipe, TheServerAnswersAfterItsStandardErrorIsClosed) {
    const int port = testhttp::FreePort();
    KovraProcess kovra(
        "{" + ServerEntry(port) +
        R"(, "applications": {"site": {"domains": [""], "routes": ["get:/ ./Public"]}}})");
    kovra.Write("Public/hello.txt", "hello");

    int ends[2];
    // Close-on-exec keeps these descriptors from leaking into the server. A read end left open
    // there would count as a reader, and the writes would not fail.
    ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    // Has to come before Start, which launches the process with its standard error already in
    // place.
    kovra.StderrTo(ends[1]);
    ASSERT_TRUE(kovra.Start());
    ::close(ends[1]);
    // Kept in a variable and not asserted at once, so that the read end is closed on every path.
    // The loop below is skipped when the server never listened.
    const bool listening = kovra.WaitPort(port);
    // The reader of the log goes away: every trace line from now on finds a closed pipe.
    ::close(ends[0]);
    EXPECT_TRUE(listening);

    // One request is not enough: the first may be answered before a trace write has failed, the
    // later ones come after the pause.
    for (int i = 0; listening && i < 3; ++i) {
        auto answer = testhttp::Exchange(port, testhttp::Get("/hello.txt"));
        ASSERT_TRUE(answer) << "request " << i;
        EXPECT_EQ(answer->status, 200);
        EXPECT_EQ(answer->body, "hello");
        // Past the writer's period, so that the failed writes have happened.
        std::this_thread::sleep_for(150ms);
    }

    EXPECT_TRUE(kovra.Running()) << "the process ended";
    EXPECT_EQ(kovra.Stop(), 0);
}
