// Bodies that are regions of a file, sent by a real HTTPServer over loopback: intact and in
// place however large, framed right for HEAD and bodiless statuses, cut short when the file
// cannot give what was announced, and never a hold on the server for a client that leaves.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "HTTP/HTTPResponseWriter.h"
#include "HTTP/HTTPServer.h"
#include "Support/HTTPClient.h"
#include "Support/ServerFixture.h"

using namespace std::chrono_literals;
using servertest::SlowClient;
using testhttp::Connection;

namespace {

constexpr std::size_t kFileSize = 5 * 1024 * 1024 + 123;

// Serves "/<offset>/<length>[/<status>]": that region of `path` through WriteFile, with
// `status` set first when given. "/text" answers from memory, and "/memory/<offset>/<length>"
// that region of `content` from memory.
HTTP::HTTPHandler RegionHandler(std::string path, std::string content = {}) {
    return [path, content](HTTP::HTTPResponseWriter& writer, const HTTP::HTTPRequest& request) {
        if (request.Target == "/text") {
            writer.Write("in memory");
            return;
        }
        unsigned long long from = 0, count = 0;
        if (std::sscanf(request.Target.c_str(), "/memory/%llu/%llu", &from, &count) == 2) {
            writer.Write(std::string_view(content).substr(from, count));
            return;
        }
        unsigned long long offset = 0, length = 0;
        int status = 0;
        if (std::sscanf(request.Target.c_str(), "/%llu/%llu/%d", &offset, &length, &status) < 2) {
            writer.WriteHeader(400);
            return;
        }
        if (status) writer.WriteHeader(status);
        writer.SetHeader("Content-Type", "application/octet-stream");
        writer.WriteFile(::open(path.c_str(), O_RDONLY | O_CLOEXEC), offset, length);
    };
}

std::string Region(std::uint64_t offset, std::uint64_t length) {
    return "/" + std::to_string(offset) + "/" + std::to_string(length);
}

class FileBodyTest : public testing::Test {
  protected:
    FileBodyTest() : content_(servertest::PatternBytes(kFileSize)), file_(content_) {}

    void StartServer(HTTP::HTTPLimits limits = HTTP::HTTPLimits()) {
        server_ = std::make_unique<HTTP::HTTPServer>(RegionHandler(file_.Path().string(), content_),
                                                     limits);
        ASSERT_EQ(server_->Listen("127.0.0.1", 0), "");
        port_ = server_->LocalPort();
        server_->Start(2);
    }
    void TearDown() override {
        if (server_) server_->Stop();
    }
    void ExpectStillServing() {
        auto response = testhttp::Exchange(port_, testhttp::Get("/text"));
        ASSERT_TRUE(response);
        EXPECT_EQ(response->body, "in memory");
    }

    std::string content_;
    servertest::TempFile file_;
    std::unique_ptr<HTTP::HTTPServer> server_;
    int port_ = 0;
};

}  // namespace

TEST_F(FileBodyTest, RegionsArriveIntactAndInPlace) {
    StartServer();
    struct Case {
        const char* name;
        std::uint64_t offset;
        std::uint64_t length;
    };
    const Case cases[] = {
        {"whole file", 0, kFileSize},
        {"inner region across pieces", 1000, 3 * 1024 * 1024 + 7},
        {"exactly one piece", 64 * 1024, 64 * 1024},
        {"tail", kFileSize - 10, 10},
        {"empty region", 77, 0},
    };
    // All on one kept-alive connection: a body that ran over its length would spoil the
    // framing of the next answer.
    Connection connection(port_);
    ASSERT_TRUE(connection.Ok());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(connection.Send(testhttp::Get(Region(c.offset, c.length))));
        auto response = connection.Read();
        ASSERT_TRUE(response);
        EXPECT_EQ(response->status, 200);
        EXPECT_EQ(response->Header("content-length"), std::to_string(c.length));
        EXPECT_TRUE(response->body == content_.substr(c.offset, c.length))
            << "body of " << response->body.size() << " bytes differs";
    }
}

TEST_F(FileBodyTest, HeadAndBodilessStatusesSendNoBytes) {
    StartServer();
    Connection connection(port_);
    ASSERT_TRUE(connection.Ok());
    ASSERT_TRUE(
        connection.Send("HEAD " + Region(5, 2 * 1024 * 1024) + " HTTP/1.1\r\nHost: a\r\n\r\n"));
    auto head = connection.Read(true);
    ASSERT_TRUE(head);
    EXPECT_EQ(head->status, 200);
    EXPECT_EQ(head->Header("content-length"), std::to_string(2 * 1024 * 1024));

    for (int status : {204, 304}) {
        SCOPED_TRACE(status);
        ASSERT_TRUE(connection.Send(testhttp::Get(Region(0, 4096) + "/" + std::to_string(status))));
        auto response = connection.Read();
        ASSERT_TRUE(response);
        EXPECT_EQ(response->status, status);
        EXPECT_FALSE(response->Has("content-length"));
    }
    // Had any of the above sent bytes, they would stand in front of this answer.
    ASSERT_TRUE(connection.Send(testhttp::Get("/text")));
    auto after = connection.Read();
    ASSERT_TRUE(after);
    EXPECT_EQ(after->status, 200);
    EXPECT_EQ(after->body, "in memory");
}

TEST_F(FileBodyTest, AFileShorterThanTheRegionCutsTheResponseShort) {
    StartServer();
    // Nothing of the region exists: no byte is out yet, so the client is told.
    auto beyond = testhttp::Exchange(port_, testhttp::Get(Region(kFileSize + 1, 100)));
    ASSERT_TRUE(beyond);
    EXPECT_EQ(beyond->status, 500);

    // The region runs past the end (as when the file is truncated while it is sent): the
    // status is out, so the connection closes where the bytes run out.
    const std::uint64_t offset = kFileSize - 200 * 1024;
    SlowClient client(port_);
    ASSERT_TRUE(client.Ok());
    ASSERT_TRUE(client.Send(testhttp::Get(Region(offset, 1024 * 1024))));
    ASSERT_TRUE(client.ReadToEnd());
    const std::size_t head = client.HeadLength();
    ASSERT_GT(head, 0u);
    EXPECT_NE(client.received.find("Content-Length: 1048576"), std::string::npos);
    const std::string body = client.received.substr(head);
    EXPECT_LT(body.size(), 1024u * 1024u);
    EXPECT_TRUE(body == content_.substr(offset, body.size()));
    ExpectStillServing();
}

TEST_F(FileBodyTest, AClientThatLeavesMidBodyFreesItsConnectionAndFile) {
    StartServer();
    ExpectStillServing();
    const int before = servertest::OpenDescriptors();
    {
        SlowClient client(port_);
        ASSERT_TRUE(client.Ok());
        ASSERT_TRUE(client.Send(testhttp::Get(Region(0, kFileSize))));
        ASSERT_TRUE(client.ReadUntil(100 * 1024));
        // Closing with unread bytes resets the connection under the server's feet.
    }
    ExpectStillServing();
    // The client's socket, the server's socket and the file are all closed again.
    EXPECT_TRUE(servertest::WaitDescriptorsAtMost(before));
}

TEST_F(FileBodyTest, TheWriteTimeoutCountsFromTheLastPieceTaken) {
    HTTP::HTTPLimits limits;
    limits.write_timeout = 400ms;
    StartServer(limits);

    // A body from disk and one from memory are held to the same rule.
    for (const std::string prefix : {"", "/memory"}) {
        SCOPED_TRACE(prefix.empty() ? "file" : "memory");
        // Reading on, a little at a time, for longer than the write timeout in all: served
        // whole.
        SlowClient steady(port_);
        ASSERT_TRUE(steady.Ok());
        ASSERT_TRUE(steady.Send("GET " + prefix + Region(0, 2 * 1024 * 1024) +
                                " HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n"));
        const auto start = servertest::Clock::now();
        while (servertest::Clock::now() - start < 1200ms) {
            ASSERT_TRUE(steady.ReadUntil(steady.received.size() + 16 * 1024, 1000ms));
            std::this_thread::sleep_for(50ms);
        }
        ASSERT_TRUE(steady.ReadToEnd());
        ASSERT_GT(steady.HeadLength(), 0u);
        EXPECT_TRUE(steady.received.substr(steady.HeadLength()) ==
                    content_.substr(0, 2 * 1024 * 1024));

        // Not reading at all: dropped, long before the body could be out.
        SlowClient stalled(port_);
        ASSERT_TRUE(stalled.Ok());
        ASSERT_TRUE(stalled.Send(testhttp::Get(prefix + Region(0, kFileSize))));
        std::this_thread::sleep_for(1500ms);
        stalled.ReadToEnd(5000ms);
        EXPECT_TRUE(stalled.ended);
        EXPECT_LT(stalled.received.size(), kFileSize);
    }
}

TEST(FileBodyConcurrency, ManyClientsReadLargeRegionsAtOnce) {
    const std::string content = servertest::PatternBytes(1024 * 1024 + 5);
    servertest::TempFile file(content);
    HTTP::HTTPServer server(RegionHandler(file.Path().string()));
    ASSERT_EQ(server.Listen("127.0.0.1", 0), "");
    const int port = server.LocalPort();
    server.Start(4);

    constexpr int kClients = 8;
    std::vector<int> intact(kClients, 0);
    std::vector<std::thread> clients;
    for (int i = 0; i < kClients; ++i) {
        clients.emplace_back([&, i] {
            const std::uint64_t offset = static_cast<std::uint64_t>(i) * 1000;
            const std::uint64_t length = content.size() - offset;
            Connection connection(port);
            for (int round = 0; round < 3; ++round) {
                if (!connection.Send(testhttp::Get(Region(offset, length)))) return;
                auto response = connection.Read();
                if (!response || response->body != content.substr(offset, length)) return;
            }
            intact[i] = 1;
        });
    }
    for (std::thread& client : clients) client.join();
    server.Stop();
    for (int i = 0; i < kClients; ++i) EXPECT_EQ(intact[i], 1) << "client " << i;
}
