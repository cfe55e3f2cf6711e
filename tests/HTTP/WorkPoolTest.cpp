// Work that handlers defer (rendering, compression) runs on the server's bounded pool: the
// network threads keep answering, a full queue answers 503, and the work of a client that has
// gone is never done.

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "HTTP/HTTPResponseWriter.h"
#include "HTTP/HTTPServer.h"
#include "HTTP/HTTPWorkPool.h"
#include "Support/HTTPClient.h"

using testhttp::Connection;
using namespace std::chrono_literals;

namespace {

// "/slow" defers work that waits until released (or for `render_time` when set); "/static"
// answers at once on the network thread. Counts the slow work started and finished.
class SlowWork {
  public:
    explicit SlowWork(std::chrono::milliseconds render_time = 0ms) : render_time_(render_time) {}

    HTTP::HTTPHandler Handler() {
        return [this](HTTP::HTTPResponseWriter& writer, const HTTP::HTTPRequest& request) {
            if (request.Target != "/slow") {
                writer.Write("static");
                return;
            }
            writer.Defer([this](HTTP::HTTPResponseWriter& later) {
                std::unique_lock lock(mutex_);
                ++started_;
                changed_.notify_all();
                if (render_time_ > 0ms)
                    changed_.wait_for(lock, render_time_, [] { return false; });
                else
                    changed_.wait_for(lock, 20s, [this] { return released_; });
                ++finished_;
                later.Write("rendered");
            });
        };
    }
    bool WaitStarted(int count) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, 5s, [&] { return started_ >= count; });
    }
    void Release() {
        {
            std::lock_guard lock(mutex_);
            released_ = true;
        }
        changed_.notify_all();
    }
    int Started() {
        std::lock_guard lock(mutex_);
        return started_;
    }
    int Finished() {
        std::lock_guard lock(mutex_);
        return finished_;
    }

  private:
    std::chrono::milliseconds render_time_;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool released_ = false;
    int started_ = 0;
    int finished_ = 0;
};

std::unique_ptr<HTTP::HTTPServer> Serve(const HTTP::HTTPHandler& handler,
                                        const HTTP::HTTPLimits& limits, int& port) {
    auto server = std::make_unique<HTTP::HTTPServer>(handler, limits);
    if (server->Listen("127.0.0.1", 0) != "") return nullptr;
    port = server->LocalPort();
    server->Start(2);
    return server;
}

}  // namespace

TEST(WorkPool, AFullQueueAnswers503WithRetryAfter) {
    SlowWork work;
    HTTP::HTTPLimits limits;
    limits.work_threads = 1;
    limits.work_queue = 1;
    int port = 0;
    auto server = Serve(work.Handler(), limits, port);
    ASSERT_TRUE(server);

    Connection running(port), queued(port), refused(port);
    ASSERT_TRUE(running.Send(testhttp::Get("/slow")));
    ASSERT_TRUE(work.WaitStarted(1));
    ASSERT_TRUE(queued.Send(testhttp::Get("/slow")));
    // The queued request is in the queue once the refused one finds it full; a static file
    // on the same server is answered meanwhile.
    std::this_thread::sleep_for(100ms);
    auto plain = testhttp::Exchange(port, testhttp::Get("/static"));
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->body, "static");
    ASSERT_TRUE(refused.Send(testhttp::Get("/slow")));
    auto answer = refused.Read(false, 5s);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 503);
    EXPECT_EQ(answer->Header("retry-after"), "1");
    // The connection is still good for the next request.
    ASSERT_TRUE(refused.Send(testhttp::Get("/static")));
    auto after = refused.Read(false, 5s);
    ASSERT_TRUE(after);
    EXPECT_EQ(after->body, "static");

    work.Release();
    for (Connection* connection : {&running, &queued}) {
        auto done = connection->Read(false, 5s);
        ASSERT_TRUE(done);
        EXPECT_EQ(done->status, 200);
        EXPECT_EQ(done->body, "rendered");
    }
    EXPECT_EQ(work.Started(), 2);
    server->Stop();
}

// Only a failed connection (a reset) makes a client gone. One that has shut down its sending
// side after its request has said all it had to say and waits for the answer.
TEST(WorkPool, TheWorkOfAResetClientIsSkippedAndAHalfClosedOneIsAnswered) {
    SlowWork work;
    HTTP::HTTPLimits limits;
    limits.work_threads = 1;
    int port = 0;
    auto server = Serve(work.Handler(), limits, port);
    ASSERT_TRUE(server);

    Connection first(port);
    ASSERT_TRUE(first.Send(testhttp::Get("/slow")));
    ASSERT_TRUE(work.WaitStarted(1));
    // Three clients queue work behind the first and leave with a reset.
    for (int i = 0; i < 3; ++i) {
        Connection leaving(port);
        ASSERT_TRUE(leaving.Send(testhttp::Get("/slow")));
        std::this_thread::sleep_for(20ms);
        leaving.Reset();
    }
    // Two queue and shut down their sending side, one of each version; one queues and stays.
    struct HalfClosed {
        const char* request;
        const char* version;
    };
    const HalfClosed half_closed[] = {
        {"GET /slow HTTP/1.0\r\n\r\n", "HTTP/1.0"},
        {"GET /slow HTTP/1.1\r\nHost: localhost\r\n\r\n", "HTTP/1.1"},
    };
    std::vector<std::unique_ptr<Connection>> quiet;
    for (const HalfClosed& c : half_closed) {
        quiet.push_back(std::make_unique<Connection>(port));
        ASSERT_TRUE(quiet.back()->Send(c.request));
        ASSERT_TRUE(quiet.back()->ShutdownWrite());
    }
    Connection staying(port);
    ASSERT_TRUE(staying.Send(testhttp::Get("/slow")));
    std::this_thread::sleep_for(100ms);
    work.Release();

    ASSERT_TRUE(first.Read(false, 5s));
    for (std::size_t i = 0; i < quiet.size(); ++i) {
        SCOPED_TRACE(half_closed[i].version);
        auto answer = quiet[i]->Read(false, 5s);
        ASSERT_TRUE(answer) << "no answer for a client that half-closed";
        EXPECT_EQ(answer->version, half_closed[i].version);
        EXPECT_EQ(answer->body, "rendered");
        EXPECT_TRUE(quiet[i]->WaitClosed(5s));
    }
    auto stayed = staying.Read(false, 5s);
    ASSERT_TRUE(stayed);
    EXPECT_EQ(stayed->body, "rendered");
    // Every client still there had its work done; none of those that reset.
    EXPECT_EQ(work.Started(), 4);
    server->Stop();
}

// As many slow renders as there are cores x 3 fill the pool and its queue; a static answer
// still comes at once, before any of them is done.
TEST(WorkPoolConcurrency, AStaticAnswerNeverWaitsBehindRenders) {
    SlowWork work(600ms);
    int port = 0;
    auto server = Serve(work.Handler(), HTTP::HTTPLimits(), port);
    ASSERT_TRUE(server);

    const unsigned renders = HTTP::HTTPServerThreads() * 3;
    std::vector<std::unique_ptr<Connection>> clients;
    for (unsigned i = 0; i < renders; ++i) {
        clients.push_back(std::make_unique<Connection>(port));
        ASSERT_TRUE(clients.back()->Send(testhttp::Get("/slow")));
    }
    ASSERT_TRUE(work.WaitStarted(static_cast<int>(std::min(renders, HTTP::HTTPServerThreads()))));
    for (int i = 0; i < 5; ++i) {
        const auto start = std::chrono::steady_clock::now();
        auto plain = testhttp::Exchange(port, testhttp::Get("/static"));
        const auto took = std::chrono::steady_clock::now() - start;
        ASSERT_TRUE(plain);
        EXPECT_EQ(plain->body, "static");
        // Generous: a render takes 600 ms, so an answer that waited for one is far beyond.
        EXPECT_LT(took, 300ms);
    }
    EXPECT_EQ(work.Finished(), 0);
    for (auto& client : clients) {
        auto rendered = client->Read(false, 20s);
        ASSERT_TRUE(rendered);
        EXPECT_EQ(rendered->body, "rendered");
    }
    server->Stop();
}

TEST(WorkPool, BoundedQueueRefusesWhenFullOrStopped) {
    HTTP::HTTPWorkPool pool(1, 2);
    std::mutex mutex;
    std::condition_variable changed;
    bool release = false;
    std::atomic<int> ran{0};
    std::function<void()> hold = [&] {
        std::unique_lock lock(mutex);
        changed.wait_for(lock, 10s, [&] { return release; });
        ++ran;
    };
    ASSERT_TRUE(pool.Submit(hold));
    // The worker takes the first job off the queue; then two fit and the third does not.
    std::this_thread::sleep_for(50ms);
    for (int i = 0; i < 2; ++i) {
        std::function<void()> job = [&] { ++ran; };
        EXPECT_TRUE(pool.Submit(job)) << i;
    }
    std::function<void()> refused = [&] { ++ran; };
    EXPECT_FALSE(pool.Submit(refused));
    // A refused job is left with the caller.
    EXPECT_TRUE(static_cast<bool>(refused));
    {
        std::lock_guard lock(mutex);
        release = true;
    }
    changed.notify_all();
    pool.Stop();
    EXPECT_GE(ran.load(), 1);
    std::function<void()> late = [&] { ++ran; };
    EXPECT_FALSE(pool.Submit(late));
}
