// The real server binary on loopback ports: start-up and exit, the error line of a server
// that cannot listen, the trace, and requests (ordinary and hostile) over real sockets.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "Support/HTTPClient.h"
#include "Support/KovraProcess.h"

using namespace std::chrono_literals;
using testhttp::Connection;

namespace {

// One entry of the settings' server table. The port is an int and is not range-checked, so a test
// can also ask for an impossible one such as 70000.
struct Server {
    std::string name;
    int port;
    std::string extra;  // more members of the entry, e.g. ,"autorun":false
};

std::string Entries(const std::vector<Server>& servers) {
    std::string json = "{";
    for (size_t i = 0; i < servers.size(); ++i) {
        if (i) json += ",";
        json += "\"" + servers[i].name +
                "\":{\"host\":\"127.0.0.1\",\"port\":" + std::to_string(servers[i].port) +
                servers[i].extra + "}";
    }
    return json + "}";
}

// The last character of the result is the brace that closes the whole settings object; a test that
// adds more top-level members inserts them just before it.
std::string Settings(const std::vector<Server>& servers) {
    return "{\"http_servers\":" + Entries(servers) + "}";
}

using testhttp::TakenPort;

// The line breaks are dropped, and a final newline adds no empty line at the end, so output of two
// terminated lines gives exactly two elements.
std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// The items of a trace line: what follows the "(function): " of its prefix.
bool TraceLineEndsWith(const std::string& trace, const std::string& items) {
    for (const std::string& line : Lines(trace)) {
        const std::string tail = "): " + items;
        // The length is compared first because the sizes are unsigned: on a line shorter than the
        // tail the subtraction would wrap round to a huge offset.
        if (line.size() >= tail.size() &&
            line.compare(line.size() - tail.size(), tail.size(), tail) == 0) {
            return true;
        }
    }
    return false;
}

// A missing response ends only this helper, as a fatal assertion returns from the function it
// stands in; the calling test goes on. The request is printed with each failure, since callers run
// this in loops.
void Expect502(int port, const std::string& request, bool head = false) {
    auto response = testhttp::Exchange(port, request, head);
    ASSERT_TRUE(response) << request;
    EXPECT_EQ(response->status, 502) << request;
    EXPECT_EQ(response->body, "") << request;
    EXPECT_EQ(response->Header("content-length"), "0") << request;
    // The default response has no type, and an empty Content-Type is left out.
    EXPECT_FALSE(response->Has("content-type")) << request;
}

}  // namespace

TEST(KovraServer, WithoutAnyConfigurationExitsAtOnceWithStatusOneAndSaysWhy) {
    KovraProcess kovra("");
    ASSERT_TRUE(kovra.Start());
    auto status = kovra.WaitExit(30s);
    // The status is dereferenced below, so a process that outlives the wait must end the test
    // here.
    ASSERT_TRUE(status) << "still running";
    // A supervisor restarts it, and its log says why it serves nothing.
    EXPECT_EQ(*status, 1);
    EXPECT_EQ(kovra.Stdout(), "");
    EXPECT_NE(kovra.Stderr().find("Configuration problem: no settings file found"),
              std::string::npos)
        << kovra.Stderr();
}

TEST(KovraServer, ExitsAtOnceWhenNoServerHasAutorun) {
    const int port = testhttp::FreePort();
    KovraProcess kovra(Settings({{"a", port, ",\"autorun\":false"}}));
    ASSERT_TRUE(kovra.Start());
    auto status = kovra.WaitExit(30s);
    ASSERT_TRUE(status) << "still running";
    EXPECT_EQ(*status, 0);
    EXPECT_EQ(kovra.Stdout(), "");
    // Built all the same: its trace lines are there.
    EXPECT_TRUE(TraceLineEndsWith(kovra.Stderr(), "127.0.0.1:" + std::to_string(port)))
        << kovra.Stderr();
    EXPECT_FALSE(Connection(port).Ok());
}

TEST(KovraServer, ATakenPortPrintsTheErrorWhileTheOtherServerServes) {
    TakenPort taken;
    ASSERT_NE(taken.port, 0);
    const int free_port = testhttp::FreePort();
    KovraProcess kovra(Settings({{"blocked", taken.port, ""}, {"open", free_port, ""}}));
    ASSERT_TRUE(kovra.Start());
    ASSERT_TRUE(kovra.WaitPort(free_port)) << kovra.Stderr();
    // An open port on one server says nothing about the other's error, so the line is waited for
    // separately. Waiting for the newline means the exact comparison below sees the line complete.
    ASSERT_TRUE(kovra.WaitStdout("\n", 20s));
    EXPECT_EQ(kovra.Stdout(), "Error: listen tcp 127.0.0.1:" + std::to_string(taken.port) +
                                  ": bind: Address already in use\n");
    EXPECT_TRUE(kovra.Running());
    Expect502(free_port, testhttp::Get("/"));
}

TEST(KovraServer, ExitsWithStatusOneWhenEveryServerFailed) {
    TakenPort taken;
    ASSERT_NE(taken.port, 0);
    // With something to serve, so that the port out of range (a configuration problem)
    // does not keep the servers from trying.
    std::string settings = Settings({{"a", taken.port, ""}, {"b", 70000, ""}});
    // Position size() - 1 is in front of the closing brace, so the text, which starts with a
    // comma, becomes a sibling of "http_servers".
    settings.insert(settings.size() - 1,
                    R"(, "applications": {"site": {"domains": [""], "routes": ["get:/ ./P"]}})");
    KovraProcess kovra(settings);
    ASSERT_TRUE(kovra.Start());
    auto status = kovra.WaitExit(30s);
    ASSERT_TRUE(status) << "still running";
    EXPECT_EQ(*status, 1);
    auto lines = Lines(kovra.Stdout());
    // The servers may fail in either order, so the lines are sorted before comparing. A five-digit
    // taken port is at most 65535 and therefore sorts as text before 70000, which is the order
    // expected below.
    std::sort(lines.begin(), lines.end());
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "Error: listen tcp 127.0.0.1:" + std::to_string(taken.port) +
                             ": bind: Address already in use",
                         "Error: listen tcp 127.0.0.1:70000: invalid port",
                     }));
}

TEST(KovraServer, TheFirstEntryUnderANameWins) {
    const int first = testhttp::FreePort();
    const int second = testhttp::FreePort();
    // Two separate calls could hand out the same number, and then the check that nothing listens
    // on the second port would contradict the first server.
    ASSERT_NE(first, second);
    // "a" stands in both tables with different ports, so the port that opens tells which entry was
    // used. Here the one in "default_http_servers" wins.
    KovraProcess kovra("{\"default_http_servers\":" + Entries({{"a", first, ""}}) +
                       ",\"http_servers\":" +
                       Entries({{"a", second, ""}, {"b", second, ",\"autorun\":false"}}) + "}");
    ASSERT_TRUE(kovra.Start());
    ASSERT_TRUE(kovra.WaitPort(first)) << kovra.Stderr();
    Expect502(first, testhttp::Get("/"));
    // The entry named again never listens; "b" is built but not started.
    EXPECT_FALSE(Connection(second).Ok());
    EXPECT_EQ(kovra.Stdout(), "");
}

TEST(KovraServer, AnswersEveryRequestWith502AndAnEmptyBody) {
    const int port = testhttp::FreePort();
    KovraProcess kovra(Settings({{"a", port, ""}}));
    ASSERT_TRUE(kovra.Start());
    ASSERT_TRUE(kovra.WaitPort(port)) << kovra.Stderr();

    const std::string requests[] = {
        testhttp::Get("/"),
        testhttp::Get("/index.html?x=1&y=%20", "example.com"),
        testhttp::Get("/a/b/c.js", "Unknown.Example:8080"),
        "POST /form HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\n\r\nabc",
        "GET /old HTTP/1.0\r\n\r\n",
        "DELETE /x HTTP/1.1\r\nHost: [::1]:80\r\n\r\n",
    };
    for (const std::string& request : requests) Expect502(port, request);
    Expect502(port, "HEAD / HTTP/1.1\r\nHost: h\r\n\r\n", true);

    // Kept alive and pipelined: every answer in order on one connection.
    Connection connection(port);
    // All three requests leave in one send, before any answer is read; each Read below then takes
    // the next answer from the same connection.
    ASSERT_TRUE(connection.Send(testhttp::Get("/1") + testhttp::Get("/2") + testhttp::Get("/3")));
    for (int i = 0; i < 3; ++i) {
        auto response = connection.Read();
        ASSERT_TRUE(response);
        EXPECT_EQ(response->status, 502);
    }
    EXPECT_TRUE(kovra.Running());
}

TEST(KovraServer, TracesRootPathsServersAndRequestsOnStandardError) {
    const int port = testhttp::FreePort();
    KovraProcess kovra(Settings({{"a", port, ""}}));
    ASSERT_TRUE(kovra.Start());
    ASSERT_TRUE(kovra.WaitPort(port)) << kovra.Stderr();
    auto response =
        testhttp::Exchange(port, "GET /trace/me?x=%41 HTTP/1.1\r\nHost: Example.com:8080\r\n\r\n");
    ASSERT_TRUE(response);

    // The method is in lower case, while the host keeps its letter case and port, and the target
    // stays as sent: %41 is not decoded to A.
    const std::string request_item = "get:Example.com:8080/trace/me?x=%41";
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    // The answer can reach the client before the trace line can be read, so standard error is
    // polled for up to 10 seconds. Running out of time is not reported here but by the last check
    // of the test.
    while (!TraceLineEndsWith(kovra.Stderr(), request_item) &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(20ms);
    }
    const std::string trace = kovra.Stderr();
    for (const std::string& line : Lines(trace)) {
        // ">[DEV]>[", a line number, "]", the source file, "(", the function, "): ", items.
        ASSERT_EQ(line.rfind(">[DEV]>[", 0), 0u) << line;
        // The fixed prefix is 8 characters long, so the number starts at index 8. In ">[DEV]>[42]"
        // the bracket is found at 10, and the 2 characters between are "42".
        size_t close = line.find(']', 8);
        ASSERT_NE(close, std::string::npos) << line;
        // Without this an empty number would pass, because the digit check below finds nothing
        // wrong in an empty string.
        EXPECT_GT(close, 8u) << line;
        EXPECT_EQ(line.substr(8, close - 8).find_first_not_of("0123456789"), std::string::npos)
            << line;
        EXPECT_NE(line.find("): ", close), std::string::npos) << line;
    }
    // The path driver's roots: the working directory first (empty), then the executable
    // and the folders above it.
    const std::string bin_folder = kovra.Binary().substr(0, kovra.Binary().rfind('/'));
    EXPECT_NE(trace.find("): [\"\",\"" + kovra.Binary() + "\",\"" + bin_folder + "\","),
              std::string::npos)
        << trace;
    // The server's two lines: host:port as one text, then host, ":" and port.
    const std::string address = "127.0.0.1:" + std::to_string(port);
    // The newline ends the match, so a longer text that merely begins with this address does not
    // count.
    size_t first = trace.find("): " + address + "\n");
    ASSERT_NE(first, std::string::npos) << trace;
    // Searching from one past the first hit requires a second occurrence instead of finding the
    // same one again.
    EXPECT_NE(trace.find("): " + address + "\n", first + 1), std::string::npos) << trace;
    EXPECT_TRUE(TraceLineEndsWith(trace, request_item)) << trace;
}

TEST(KovraServer, HostileRequestsNeverBringTheServerDown) {
    const int port = testhttp::FreePort();
    KovraProcess kovra(Settings({{"a", port, ""}}));
    ASSERT_TRUE(kovra.Start());
    ASSERT_TRUE(kovra.WaitPort(port)) << kovra.Stderr();

    // The garbage case passes its length, 11, because it holds a zero byte that would otherwise
    // end the string after four bytes. The 413 case only announces 5000000 bytes and sends three,
    // so the refusal has to come from the announced length.
    const struct {
        const char* name;
        std::string request;
        int status;  // 0: the client leaves before any answer
    } cases[] = {
        {"head over 16 KiB",
         "GET / HTTP/1.1\r\nHost: h\r\nX-Big: " + std::string(17 * 1024, 'a') + "\r\n\r\n", 431},
        {"many small headers over 16 KiB",
         [] {
             std::string r = "GET / HTTP/1.1\r\nHost: h\r\n";
             // No header is large by itself; together the 2000 lines come to 20890 bytes, above
             // the 16384 of 16 KiB, so it is the total that must be limited.
             for (int i = 0; i < 2000; ++i) r += "X-" + std::to_string(i) + ": v\r\n";
             return r + "\r\n";
         }(),
         431},
        {"malformed request line", "NOT A REQUEST LINE\r\n\r\n", 400},
        {"binary garbage", std::string("\x16\x03\x01\x02\x00\x01\xfc\r\n\r\n", 11), 400},
        {"body over 1 MiB", "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 5000000\r\n\r\nxyz",
         413},
        {"disconnect mid head", "GET /half HTTP/1.1\r\nHost: h\r\nX-A:", 0},
        {"disconnect mid body", "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 50\r\n\r\nab", 0},
    };
    for (const auto& c : cases) {
        {
            // The inner block ends the connection's life before the server is checked. For the
            // cases with status 0 that is the disconnect itself, in the middle of a head or body.
            Connection connection(port);
            ASSERT_TRUE(connection.Ok()) << c.name;
            connection.Send(c.request);
            if (c.status != 0) {
                auto response = connection.Read();
                ASSERT_TRUE(response) << c.name;
                EXPECT_EQ(response->status, c.status) << c.name;
                // After refusing a request the server must also close the connection, not wait for
                // more on it.
                EXPECT_TRUE(connection.WaitClosed(10s)) << c.name;
            }
        }
        ASSERT_TRUE(kovra.Running()) << c.name;
        // A process can be alive and yet stuck, so a fresh connection must still get the ordinary
        // answer after each case.
        Expect502(port, testhttp::Get("/after"));
    }
}
