// Connections spread evenly over a server's event loops, whatever the kernel's hash over the
// port's sockets gives each loop, and a connection handed from one loop to another is served
// there to its end.

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "HTTP/HTTPResponseWriter.h"
#include "HTTP/HTTPServer.h"
#include "Support/HTTPClient.h"

using namespace std::chrono_literals;
using testhttp::Connection;

namespace {

// Answers with the thread that runs the handler: a plain handler runs on the loop that serves
// the connection.
HTTP::HTTPHandler LoopName() {
    return [](HTTP::HTTPResponseWriter& writer, const HTTP::HTTPRequest&) {
        std::ostringstream name;
        name << std::this_thread::get_id();
        writer.Write(name.str());
    };
}

}  // namespace

TEST(LoopBalanceConcurrency, HeldConnectionsAreSpreadEvenlyOverTheLoops) {
    struct Case {
        unsigned loops;
        int connections;
    };
    // With the hash alone, 100 connections over two sockets split exactly in half only about
    // one time in twelve.
    for (const Case c : {Case{2, 100}, Case{3, 90}}) {
        SCOPED_TRACE(std::to_string(c.loops) + " loops");
        HTTP::HTTPServer server(LoopName());
        ASSERT_EQ(server.Listen("127.0.0.1", 0), "");
        const int port = server.LocalPort();
        server.Start(c.loops);
        std::vector<std::unique_ptr<Connection>> held;
        std::map<std::string, int> per_loop;
        for (int i = 0; i < c.connections; ++i) {
            held.push_back(std::make_unique<Connection>(port));
            ASSERT_TRUE(held.back()->Ok());
            ASSERT_TRUE(held.back()->Send(testhttp::Get("/")));
            auto answer = held.back()->Read();
            ASSERT_TRUE(answer);
            ASSERT_EQ(answer->status, 200);
            ++per_loop[answer->body];
        }
        ASSERT_EQ(per_loop.size(), c.loops);
        for (const auto& [loop, count] : per_loop)
            EXPECT_NEAR(count, c.connections / static_cast<int>(c.loops), 1) << loop;
        // A connection handed over goes on being served by its new loop.
        for (auto& connection : held) {
            ASSERT_TRUE(connection->Send(testhttp::Get("/again")));
            auto answer = connection->Read();
            ASSERT_TRUE(answer);
            EXPECT_EQ(per_loop.count(answer->body), 1u);
        }
        held.clear();
        server.Stop();
    }
}
