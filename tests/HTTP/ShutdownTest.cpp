// Graceful shutdown of one HTTPServer while clients are in every state: the listener closes
// at once, idle connections close at once, a request begun is answered and its connection
// closed, a response going out is finished, and the grace bounds a client that never reads.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "HTTP/HTTPResponseWriter.h"
#include "HTTP/HTTPServer.h"
#include "Support/HTTPClient.h"
#include "Support/ServerFixture.h"

using namespace std::chrono_literals;
using servertest::Clock;
using servertest::SlowClient;
using testhttp::Connection;

namespace {

constexpr std::size_t kFileSize = 6 * 1024 * 1024;

// Requests that reached the handler, in every test's server.
std::atomic<int> handled{0};

// "/file" sends the whole file; "/slow" is answered from the work pool after 150 ms; anything
// else a short text.
HTTP::HTTPHandler FileHandler(std::string path) {
    return [path](HTTP::HTTPResponseWriter& writer, const HTTP::HTTPRequest& request) {
        ++handled;
        if (request.Target == "/file") {
            writer.WriteFile(::open(path.c_str(), O_RDONLY | O_CLOEXEC), 0, kFileSize);
            return;
        }
        if (request.Target == "/slow") {
            writer.Defer([](HTTP::HTTPResponseWriter& later) {
                std::this_thread::sleep_for(150ms);
                later.Write("rendered");
            });
            return;
        }
        writer.Write("short");
    };
}

// A server serving on a thread of its own (Serve, as the driver runs it) until it returns.
class Serving {
  public:
    explicit Serving(const std::string& path)
        : server_(std::make_unique<HTTP::HTTPServer>(FileHandler(path))) {
        if (server_->Listen("127.0.0.1", 0).empty()) port = server_->LocalPort();
        thread_ = std::thread([this] {
            server_->Serve(2);
            returned = true;
        });
    }
    ~Serving() {
        JoinShutdown();
        Destroy();
    }

    // Stops serving if need be and destroys the server, as the driver does once Serve returns.
    void Destroy() {
        if (!server_) return;
        server_->Stop();
        thread_.join();
        server_.reset();
    }

    // Shuts down on another thread; `shutdown_took` is set when Shutdown has returned.
    void ShutdownInBackground(std::chrono::milliseconds grace) {
        shutdown_ = std::thread([this, grace] {
            const auto start = Clock::now();
            cut = server_->Shutdown(grace);
            shutdown_took = Clock::now() - start;
            shutdown_done = true;
        });
    }
    void JoinShutdown() {
        if (shutdown_.joinable()) shutdown_.join();
    }
    bool WaitReturned(std::chrono::milliseconds timeout) {
        const auto deadline = Clock::now() + timeout;
        while (!returned && Clock::now() < deadline) std::this_thread::sleep_for(5ms);
        return returned;
    }

    int port = 0;
    std::atomic<bool> returned{false};
    std::atomic<bool> shutdown_done{false};
    // The connections Shutdown cut at the end of its grace.
    std::atomic<std::size_t> cut{0};
    Clock::duration shutdown_took{};

  private:
    std::unique_ptr<HTTP::HTTPServer> server_;
    std::thread thread_;
    std::thread shutdown_;
};

}  // namespace

TEST(ShutdownConcurrency, RequestsInFlightFinishWhileNewConnectionsAreRefused) {
    const std::string content = servertest::PatternBytes(kFileSize);
    servertest::TempFile file(content);
    Serving serving(file.Path().string());
    ASSERT_NE(serving.port, 0);

    // A large response under way to a client that reads slowly.
    SlowClient downloading(serving.port);
    ASSERT_TRUE(downloading.Ok());
    ASSERT_TRUE(downloading.Send(testhttp::Get("/file")));
    ASSERT_TRUE(downloading.ReadUntil(64 * 1024));
    // A kept-alive connection waiting for its next request.
    Connection idle(serving.port);
    ASSERT_TRUE(idle.Send(testhttp::Get("/short")));
    ASSERT_TRUE(idle.Read());
    // A request whose head is not complete yet.
    Connection begun(serving.port);
    ASSERT_TRUE(begun.Send("GET /short HTTP/1.1\r\nHost: a\r\n"));
    std::this_thread::sleep_for(50ms);

    serving.ShutdownInBackground(10s);

    EXPECT_TRUE(servertest::WaitRefused(serving.port));
    EXPECT_TRUE(idle.WaitClosed(3000ms));
    EXPECT_FALSE(serving.shutdown_done) << "the download is not finished yet";

    // The begun request completes after the shutdown: answered, and told it is the last.
    ASSERT_TRUE(begun.Send("\r\n"));
    auto answer = begun.Read();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 200);
    EXPECT_EQ(answer->body, "short");
    EXPECT_EQ(answer->Header("connection"), "close");
    EXPECT_TRUE(begun.WaitClosed(3000ms));
    begun.Close();

    // The download goes on to its last byte, and then its connection ends.
    ASSERT_TRUE(downloading.ReadToEnd(20000ms));
    const std::size_t head = downloading.HeadLength();
    ASSERT_GT(head, 0u);
    EXPECT_TRUE(downloading.received.substr(head) == content)
        << downloading.received.size() - head << " of " << kFileSize << " body bytes";
    // A client closes once it has its answer; the server waits for that a moment (linger).
    downloading.Close();

    // With every connection gone, Serve returns by itself, well within the grace.
    EXPECT_TRUE(serving.WaitReturned(5000ms));
    serving.JoinShutdown();
    EXPECT_LT(serving.shutdown_took, 10s);
}

TEST(ShutdownConcurrency, TheGraceBoundsAClientThatNeverReads) {
    servertest::TempFile file(servertest::PatternBytes(kFileSize));
    Serving serving(file.Path().string());
    ASSERT_NE(serving.port, 0);
    SlowClient stalled(serving.port);
    ASSERT_TRUE(stalled.Ok());
    ASSERT_TRUE(stalled.Send(testhttp::Get("/file")));
    ASSERT_TRUE(stalled.ReadUntil(1));

    serving.ShutdownInBackground(300ms);
    serving.JoinShutdown();
    EXPECT_GE(serving.shutdown_took, 300ms);
    EXPECT_EQ(serving.cut, 1u);
    EXPECT_TRUE(serving.WaitReturned(5000ms));
    // What remained goes with the server.
    serving.Destroy();
    stalled.ReadToEnd(5000ms);
    EXPECT_TRUE(stalled.ended);
    EXPECT_LT(stalled.received.size(), kFileSize);
}

// Work handed to the pool before the shutdown, running or still queued behind the others,
// is done and answered; nothing is left to cut.
TEST(ShutdownConcurrency, QueuedPoolWorkIsAnsweredBeforeTheServerEnds) {
    servertest::TempFile file("x");
    Serving serving(file.Path().string());
    ASSERT_NE(serving.port, 0);
    constexpr int kSlow = 12;
    const int before = handled;
    std::vector<std::unique_ptr<Connection>> clients;
    for (int i = 0; i < kSlow; ++i) {
        clients.push_back(std::make_unique<Connection>(serving.port));
        ASSERT_TRUE(clients.back()->Send(testhttp::Get("/slow")));
    }
    // Every request handed over (most of them queued) before the shutdown begins.
    const auto deadline = Clock::now() + 10s;
    while (handled - before < kSlow && Clock::now() < deadline) std::this_thread::sleep_for(5ms);
    ASSERT_EQ(handled - before, kSlow);

    serving.ShutdownInBackground(30s);
    for (int i = 0; i < kSlow; ++i) {
        SCOPED_TRACE(i);
        auto answer = clients[static_cast<std::size_t>(i)]->Read(false, 20s);
        ASSERT_TRUE(answer) << "queued work dropped without an answer";
        EXPECT_EQ(answer->body, "rendered");
        EXPECT_EQ(answer->Header("connection"), "close");
    }
    EXPECT_TRUE(serving.WaitReturned(10000ms));
    serving.JoinShutdown();
    EXPECT_EQ(serving.cut, 0u);
}

TEST(ShutdownConcurrency, AServerWithoutConnectionsStopsAtOnce) {
    servertest::TempFile file("x");
    Serving serving(file.Path().string());
    ASSERT_NE(serving.port, 0);
    // One request served and its connection closed by the client: the server has had a
    // connection (its deadline sweep ran) and has none now.
    ASSERT_TRUE(testhttp::Exchange(serving.port, testhttp::Get("/short")));
    serving.ShutdownInBackground(10s);
    EXPECT_TRUE(serving.WaitReturned(5000ms));
    serving.JoinShutdown();
    EXPECT_TRUE(servertest::WaitRefused(serving.port, 100ms));
}
