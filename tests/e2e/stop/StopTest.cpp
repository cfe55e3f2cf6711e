// The real server stopped by a signal (SIGTERM or SIGINT): stop accepting, finish what is in
// flight, end with status 0; a second signal (SIGHUP too) ends it at once. SIGUSR1 (reopen the
// access logs) stops nothing. Under
// the sanitizer build the exit status 0 also means that LeakSanitizer found nothing at exit.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Support/HTTPClient.h"
#include "Support/KovraProcess.h"
#include "Support/ServerFixture.h"

using namespace std::chrono_literals;
using servertest::Clock;
using servertest::SlowClient;
using testhttp::Connection;

namespace {

constexpr std::size_t kBigSize = 8 * 1024 * 1024;

// The server on a site with one server on a free loopback port and one application serving
// ./Public, where big.bin and small.txt lie; `settings` adds top-level settings.
class StopProcess : public KovraProcess {
  public:
    explicit StopProcess(const std::string& settings = "")
        : KovraProcess("", "kovra-stop"), big(servertest::PatternBytes(kBigSize)) {
        Write("Public/big.bin", big);
        Write("Public/small.txt", "small");
        port = testhttp::FreePort();
        Write(
            "Kovra.go.settings.json",
            "{" + settings + R"("http_servers": {"stop": {"host": "127.0.0.1", "port": )" +
                std::to_string(port) +
                R"(}}, "applications": {"site": {"domains": [""], "paths": ["."], "routes": ["get:/ ./Public"]}}})");
        ready = Start() && WaitPort(port);
    }

    const std::string big;
    int port = 0;
    bool ready = false;
};

const char* Name(int signal) {
    return signal == SIGTERM ? "SIGTERM" : signal == SIGINT ? "SIGINT" : "SIGHUP";
}

}  // namespace

TEST(GracefulStop, RequestsInFlightFinishNewConnectionsAreRefusedAndTheExitIsClean) {
    // SIGHUP reloads the configuration instead (tests/e2e/operable/ReloadTest.cpp).
    for (int signal : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(Name(signal));
        StopProcess kovra;
        ASSERT_TRUE(kovra.ready);

        // A large file under way to a slow reader, and a request not yet complete.
        SlowClient downloading(kovra.port);
        ASSERT_TRUE(downloading.Send(testhttp::Get("/big.bin")));
        ASSERT_TRUE(downloading.ReadUntil(64 * 1024));
        Connection begun(kovra.port);
        ASSERT_TRUE(begun.Send("GET /small.txt HTTP/1.1\r\nHost: localhost\r\n"));
        std::this_thread::sleep_for(50ms);

        ASSERT_TRUE(kovra.Signal(signal));
        EXPECT_TRUE(servertest::WaitRefused(kovra.port));
        EXPECT_FALSE(kovra.WaitExit(0ms)) << "ended with a response in flight";

        ASSERT_TRUE(begun.Send("\r\n"));
        auto answer = begun.Read();
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->status, 200);
        EXPECT_EQ(answer->body, "small");
        EXPECT_EQ(answer->Header("connection"), "close");
        begun.Close();

        ASSERT_TRUE(downloading.ReadToEnd(20000ms));
        const std::size_t head = downloading.HeadLength();
        ASSERT_GT(head, 0u);
        EXPECT_TRUE(downloading.received.substr(head) == kovra.big)
            << downloading.received.size() - head << " of " << kBigSize << " body bytes";
        downloading.Close();

        EXPECT_EQ(kovra.WaitExit(5000ms), 0) << kovra.Stderr();
    }
}

TEST(GracefulStop, AnIdleKeptConnectionDoesNotDelayTheStop) {
    StopProcess kovra;
    ASSERT_TRUE(kovra.ready);
    Connection idle(kovra.port);
    ASSERT_TRUE(idle.Send(testhttp::Get("/small.txt")));
    auto answer = idle.Read();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->Header("connection"), "");

    ASSERT_TRUE(kovra.Signal(SIGTERM));
    // Far sooner than the drain limit (30 s) the server grants requests in flight; the bound
    // leaves room for a sanitizer build on a busy machine.
    EXPECT_EQ(kovra.WaitExit(10000ms), 0) << kovra.Stderr();
    EXPECT_TRUE(idle.WaitClosed(1000ms));
    // The trace is buffered, and nothing of it is lost at the stop.
    EXPECT_NE(kovra.Stderr().find("): get:localhost/small.txt\n"), std::string::npos)
        << kovra.Stderr();
}

TEST(GracefulStop, SIGUSR1IsIgnored) {
    StopProcess kovra;
    ASSERT_TRUE(kovra.ready);
    ASSERT_TRUE(kovra.Signal(SIGUSR1));
    ASSERT_TRUE(kovra.Signal(SIGUSR1));
    auto answer = testhttp::Exchange(kovra.port, testhttp::Get("/small.txt"));
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 200);
    EXPECT_FALSE(kovra.WaitExit(0ms)) << "ended by SIGUSR1";
    // And it is no stop signal either: the next SIGTERM is the first and stops gracefully.
    ASSERT_TRUE(kovra.Signal(SIGTERM));
    EXPECT_EQ(kovra.WaitExit(5000ms), 0) << kovra.Stderr();
}

TEST(GracefulStop, ASecondSignalEndsTheProcessAtOnce) {
    // Once a stop has begun, SIGHUP is a stop signal like the others.
    for (int signal : {SIGTERM, SIGINT, SIGHUP}) {
        SCOPED_TRACE(Name(signal));
        StopProcess kovra;
        ASSERT_TRUE(kovra.ready);
        // A client that never reads holds the graceful stop up.
        SlowClient stalled(kovra.port);
        ASSERT_TRUE(stalled.Send(testhttp::Get("/big.bin")));
        ASSERT_TRUE(stalled.ReadUntil(1));

        ASSERT_TRUE(kovra.Signal(SIGTERM));
        ASSERT_TRUE(servertest::WaitRefused(kovra.port));
        EXPECT_FALSE(kovra.WaitExit(200ms));
        ASSERT_TRUE(kovra.Signal(signal));
        EXPECT_EQ(kovra.WaitExit(3000ms), 128 + signal);
    }
}

// A response still going out when the drain limit passes is cut, and the trace says how many
// connections were; a limit the setting cannot give keeps the default, which this client
// would outlast.
TEST(GracefulStop, AClientThatNeverReadsIsCutAtTheDrainLimitAndCounted) {
    StopProcess kovra(R"("drain_seconds": 2, )");
    ASSERT_TRUE(kovra.ready);
    SlowClient stalled(kovra.port);
    ASSERT_TRUE(stalled.Send(testhttp::Get("/big.bin")));
    ASSERT_TRUE(stalled.ReadUntil(1));

    const auto signalled = Clock::now();
    ASSERT_TRUE(kovra.Signal(SIGTERM));
    EXPECT_EQ(kovra.WaitExit(20000ms), 0) << kovra.Stderr();
    EXPECT_GE(Clock::now() - signalled, 1900ms);
    stalled.ReadToEnd(5000ms);
    EXPECT_TRUE(stalled.ended);
    EXPECT_LT(stalled.received.size(), kBigSize);
    EXPECT_NE(kovra.Stderr().find("graceful stop: drain limit reached, 1 connection cut"),
              std::string::npos)
        << kovra.Stderr();
}

// Every request the server accepted before the stop is answered: requests handed to the work
// pool (document pages, rendered there) as much as static files, and a stop that cuts
// nothing says nothing of cutting.
TEST(GracefulStop, EveryAcceptedRequestIsAnsweredPoolWorkIncluded) {
    StopProcess kovra(R"("page_reuse_bytes": 0, )");
    constexpr int kPages = 16;
    std::string document = "# Page\n\n";
    for (int i = 0; i < 4000; ++i) document += "A line with *some* `markup` and a [link](/x).\n\n";
    for (int i = 0; i < kPages; ++i)
        kovra.Write("Public/page" + std::to_string(i) + ".md", document);
    kovra.Write("HTML/Kovra.quirlo.html", "<html><body>{contents}</body></html>\n");
    ASSERT_TRUE(kovra.ready);

    std::vector<std::unique_ptr<Connection>> clients;
    for (int i = 0; i < kPages; ++i) {
        clients.push_back(std::make_unique<Connection>(kovra.port));
        const std::string target = "/page" + std::to_string(i) + ".md";
        ASSERT_TRUE(
            clients.back()->Send(i % 4 == 3 ? testhttp::Get("/small.txt") : testhttp::Get(target)));
    }
    ASSERT_TRUE(kovra.Signal(SIGTERM));
    for (int i = 0; i < kPages; ++i) {
        SCOPED_TRACE(i);
        auto answer = clients[static_cast<std::size_t>(i)]->Read(false, 20000ms);
        ASSERT_TRUE(answer) << "no answer";
        EXPECT_EQ(answer->status, 200);
        EXPECT_NE(answer->body.find(i % 4 == 3 ? "small" : "A line with"), std::string::npos)
            << answer->body.substr(0, 300);
    }
    EXPECT_EQ(kovra.WaitExit(20000ms), 0) << kovra.Stderr();
    EXPECT_EQ(kovra.Stderr().find("drain limit reached"), std::string::npos) << kovra.Stderr();
}
