// Taking over a port from a running server: joining its SO_REUSEPORT group only when asked
// (reuse_port), and a shutdown that serves what the kernel had queued on the listening
// sockets instead of resetting it, while new handshakes wait for another listener.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "HTTP/HTTPDeadlines.h"
#include "HTTP/HTTPListener.h"
#include "HTTP/HTTPResponseWriter.h"
#include "HTTP/HTTPServer.h"
#include "Support/HTTPClient.h"
#include "Support/ServerFixture.h"

using namespace std::chrono_literals;
using servertest::Clock;
using testhttp::Connection;

namespace {

// Answers every request with `name`, so that a client sees which server answered.
HTTP::HTTPHandler Named(std::string name) {
    return
        [name](HTTP::HTTPResponseWriter& writer, const HTTP::HTTPRequest&) { writer.Write(name); };
}

HTTP::HTTPListenOptions ReusePort(bool on) {
    HTTP::HTTPListenOptions options;
    options.reuse_port = on;
    return options;
}

// A connect begun without waiting; the socket is closed with the object.
class PendingConnect {
  public:
    explicit PendingConnect(int port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        started_ = testhttp::ConnectLoopback(fd_, port) || errno == EINPROGRESS;
    }
    ~PendingConnect() { ::close(fd_); }
    PendingConnect(const PendingConnect&) = delete;
    PendingConnect& operator=(const PendingConnect&) = delete;

    bool Started() const { return started_; }
    // Whether the connect has ended, one way or the other, within `timeout`.
    bool Ended(std::chrono::milliseconds timeout) {
        pollfd entry{fd_, POLLOUT, 0};
        return ::poll(&entry, 1, static_cast<int>(timeout.count())) > 0;
    }
    // The outcome of an ended connect: 0 when it was accepted, else the errno.
    int Error() const {
        int error = 0;
        socklen_t length = sizeof error;
        ::getsockopt(fd_, SOL_SOCKET, SO_ERROR, &error, &length);
        return error;
    }

  private:
    int fd_ = -1;
    bool started_ = false;
};

// One listener on a loopback port of its own, with its event loop on a thread, as a server
// has one per loop; the loop ends by itself once the listener has closed and its connections
// are done.
class OneListener {
  public:
    OneListener() : acceptor_(ioc_) {
        using tcp = boost::asio::ip::tcp;
        const tcp::endpoint endpoint(boost::asio::ip::make_address("127.0.0.1"), 0);
        acceptor_.open(endpoint.protocol());
        acceptor_.bind(endpoint);
        acceptor_.listen();
        port = acceptor_.local_endpoint().port();
        auto deadlines = std::make_shared<HTTP::HTTPDeadlines>(ioc_, 20ms);
        deadlines->Drain();
        listener_ = std::make_shared<HTTP::HTTPListener>(
            ioc_, std::move(acceptor_), std::make_shared<const HTTP::HTTPHandler>(Named("one")),
            HTTP::HTTPLimits(), deadlines);
        listener_->Run();
    }
    ~OneListener() {
        ioc_.stop();
        if (loop_.joinable()) loop_.join();
    }

    void Serve() {
        loop_ = std::thread([this] {
            ioc_.run();
            ended = true;
        });
    }
    HTTP::HTTPListener& Listener() { return *listener_; }

    int port = 0;
    std::atomic<bool> ended{false};

  private:
    boost::asio::io_context ioc_;
    boost::asio::ip::tcp::acceptor acceptor_;
    std::shared_ptr<HTTP::HTTPListener> listener_;
    std::thread loop_;
};

}  // namespace

TEST(ReusePort, ASecondServerOnATakenPortListensOnlyWhenItJoinsTheGroup) {
    struct Case {
        bool first;
        bool second;
        bool second_listens;
    };
    const Case cases[] = {
        {false, false, false},
        // Whether the first server asked or not, its sockets are in the port's group: the
        // server's own event loops share the port that way.
        {false, true, true},
        {true, true, true},
        {true, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("first reuse_port ") + (c.first ? "on" : "off") + ", second " +
                     (c.second ? "on" : "off"));
        HTTP::HTTPServer first(Named("first"));
        ASSERT_EQ(first.Listen("127.0.0.1", 0, ReusePort(c.first)), "");
        const int port = first.LocalPort();
        first.Start(2);
        HTTP::HTTPServer second(Named("second"));
        const std::string error = second.Listen("127.0.0.1", port, ReusePort(c.second));
        if (!c.second_listens) {
            EXPECT_EQ(error, "listen tcp 127.0.0.1:" + std::to_string(port) +
                                 ": bind: Address already in use");
            EXPECT_EQ(second.LocalPort(), 0);
            continue;
        }
        ASSERT_EQ(error, "");
        EXPECT_EQ(second.LocalPort(), port);
        second.Start(2);
        // The kernel spreads new connections over the sockets of both: each answers some.
        std::set<std::string> answered_by;
        for (int i = 0; i < 200 && answered_by.size() < 2; ++i) {
            auto answer = testhttp::Exchange(port, testhttp::Get("/"));
            ASSERT_TRUE(answer);
            answered_by.insert(answer->body);
        }
        EXPECT_EQ(answered_by, (std::set<std::string>{"first", "second"}));
    }
}

// A reload's handover: the new server joins the port for that start only (take_over), and
// the old one, which never asked to be in a group, hands over while clients keep connecting.
// Had it closed its sockets at once, a handshake the kernel completed on one between its
// last accept and the close would be reset.
TEST(ListenerDrainConcurrency, AServerThatTookOverServesEveryNewClientWhileTheOldOneStops) {
    std::vector<std::unique_ptr<HTTP::HTTPServer>> servers;
    servers.push_back(std::make_unique<HTTP::HTTPServer>(Named("0")));
    ASSERT_EQ(servers.back()->Listen("127.0.0.1", 0), "");
    const int port = servers.back()->LocalPort();
    servers.back()->Start(2);
    std::atomic<bool> stop{false};
    std::atomic<int> answered{0};
    std::atomic<int> lost{0};
    std::vector<std::thread> clients;
    for (int client = 0; client < 6; ++client) {
        clients.emplace_back([&] {
            while (!stop) {
                auto answer = testhttp::Exchange(port, testhttp::Get("/"));
                if (answer && answer->status == 200)
                    ++answered;
                else
                    ++lost;
            }
        });
    }
    for (int round = 1; round <= 6; ++round) {
        HTTP::HTTPListenOptions take_over;
        take_over.take_over = true;
        auto next = std::make_unique<HTTP::HTTPServer>(Named(std::to_string(round)));
        ASSERT_EQ(next->Listen("127.0.0.1", port, take_over), "");
        next->Start(2);
        std::this_thread::sleep_for(50ms);
        EXPECT_EQ(servers.back()->Shutdown(10s, true), 0u);
        servers.push_back(std::move(next));
    }
    stop = true;
    for (std::thread& client : clients) client.join();
    EXPECT_EQ(lost, 0) << "of " << answered + lost << " exchanges";
    EXPECT_GT(answered, 100);
    // Only the last one still listens.
    auto answer = testhttp::Exchange(port, testhttp::Get("/"));
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->body, "6");
}

TEST(ReusePort, PortZeroWithReusePortGetsAPortOfItsOwn) {
    HTTP::HTTPServer server(Named("alone"));
    ASSERT_EQ(server.Listen("127.0.0.1", 0, ReusePort(true)), "");
    ASSERT_NE(server.LocalPort(), 0);
    server.Start(2);
    auto answer = testhttp::Exchange(server.LocalPort(), testhttp::Get("/"));
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->body, "alone");
}

// Connections the kernel completed and queued before the shutdown, while no event loop ran
// to take them: closing the listening socket at once would reset every one.
TEST(ListenerDrainConcurrency, ConnectionsQueuedBeforeTheShutdownAreServed) {
    HTTP::HTTPServer server(Named("served"));
    ASSERT_EQ(server.Listen("127.0.0.1", 0), "");
    const int port = server.LocalPort();
    std::vector<std::unique_ptr<Connection>> queued;
    for (int i = 0; i < 64; ++i) {
        queued.push_back(std::make_unique<Connection>(port));
        ASSERT_TRUE(queued.back()->Ok());
        ASSERT_TRUE(queued.back()->Send(testhttp::Get("/")));
    }
    std::thread shutdown([&server] { server.Shutdown(10s); });
    // Give the shutdown its start before the loop runs.
    std::this_thread::sleep_for(50ms);
    std::thread serving([&server] { server.Serve(1); });
    int answered = 0;
    for (auto& connection : queued) {
        auto answer = connection->Read();
        if (!answer) continue;
        EXPECT_EQ(answer->status, 200);
        EXPECT_EQ(answer->body, "served");
        EXPECT_EQ(answer->Header("connection"), "close");
        ++answered;
        connection->Close();
    }
    EXPECT_EQ(answered, 64);
    shutdown.join();
    serving.join();
    EXPECT_TRUE(servertest::WaitRefused(port, 3000ms));
}

// A connection taken off the queue at the shutdown whose client has not sent its request
// yet: it connected to ask something, so it is answered; one that never asks is closed soon,
// long before the grace.
TEST(ListenerDrainConcurrency, AFreshConnectionGetsToAskItsFirstRequest) {
    HTTP::HTTPServer server(Named("late"));
    ASSERT_EQ(server.Listen("127.0.0.1", 0), "");
    const int port = server.LocalPort();
    Connection late(port);
    Connection silent(port);
    ASSERT_TRUE(late.Ok());
    ASSERT_TRUE(silent.Ok());
    std::atomic<bool> shut{false};
    const auto start = Clock::now();
    std::thread shutdown([&] {
        server.Shutdown(10s);
        shut = true;
    });
    std::this_thread::sleep_for(50ms);
    std::thread serving([&server] { server.Serve(1); });
    // Past the listener's last accepts: both connections have sessions of a server that is
    // shutting down.
    std::this_thread::sleep_for(600ms);
    ASSERT_TRUE(late.Send(testhttp::Get("/")));
    auto answer = late.Read();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->body, "late");
    EXPECT_EQ(answer->Header("connection"), "close");
    late.Close();
    EXPECT_TRUE(silent.WaitClosed(5000ms));
    EXPECT_EQ(silent.Pending(), "");
    shutdown.join();
    serving.join();
    EXPECT_TRUE(shut);
    EXPECT_LT(Clock::now() - start, 6s);
}

// While it settles, the listener answers no new handshake, neither accepting nor refusing
// it: the client's SYN goes unanswered, so that once the socket has closed its retransmission
// finds another listener of the port, or here, with none left, is refused. A connection made
// before is served all the same.
TEST(ListenerDrainConcurrency, WhileSettlingNewHandshakesGoUnansweredUntilTheSocketCloses) {
    OneListener one;
    Connection before(one.port);
    ASSERT_TRUE(before.Ok());
    ASSERT_TRUE(before.Send(testhttp::Get("/")));
    one.Listener().Close(600ms);
    one.Serve();
    // The filter is in place once Close has returned.
    PendingConnect during(one.port);
    ASSERT_TRUE(during.Started());
    EXPECT_FALSE(during.Ended(300ms)) << "answered at once: errno " << during.Error();
    auto answer = before.Read();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->body, "one");
    before.Close();
    // The SYN is sent again a second after the first; the socket has closed by then.
    ASSERT_TRUE(during.Ended(5000ms));
    EXPECT_EQ(during.Error(), ECONNREFUSED);
    const auto deadline = Clock::now() + 3s;
    while (!one.ended && Clock::now() < deadline) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(one.ended) << "the event loop still has work after the listener closed";
}
