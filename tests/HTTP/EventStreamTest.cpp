// Event streams over HTTP/1.1 in process: a handler opens one and events pushed later from
// another thread arrive as chunks; the wire form of an event; the bound on open streams (503
// past it, the count given back when a client leaves); a graceful stop that ends the streams
// at once instead of waiting on them; a client that never reads loses its stream.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "HTTP/HTTPEventStream.h"
#include "HTTP/HTTPResponseWriter.h"
#include "HTTP/HTTPServer.h"
#include "Support/Eventually.h"
#include "Support/HTTPClient.h"
#include "Support/ServerFixture.h"

using namespace std::chrono_literals;
using servertest::SlowClient;

namespace {

// The streams the handler opened, in order.
struct Opened {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::shared_ptr<HTTP::HTTPEventStream>> streams;

    void Add(std::shared_ptr<HTTP::HTTPEventStream> stream) {
        std::lock_guard lock(mutex);
        streams.push_back(std::move(stream));
        changed.notify_all();
    }
    std::shared_ptr<HTTP::HTTPEventStream> Wait(std::size_t index) {
        std::unique_lock lock(mutex);
        if (!changed.wait_for(lock, 20s, [&] { return streams.size() > index; })) return nullptr;
        return streams[index];
    }
};

// The body of a chunked message as far as it has come: the chunks' bytes joined, and whether
// the last chunk came. A malformed framing gives `malformed`.
struct Dechunked {
    std::string body;
    bool ended = false;
    bool malformed = false;
};

Dechunked Dechunk(const std::string& framed) {
    Dechunked out;
    std::size_t at = 0;
    for (;;) {
        const std::size_t line_end = framed.find("\r\n", at);
        if (line_end == std::string::npos) return out;
        std::size_t size = 0;
        try {
            size = std::stoul(framed.substr(at, line_end - at), nullptr, 16);
        } catch (...) {
            out.malformed = true;
            return out;
        }
        if (framed.size() < line_end + 2 + size + 2) return out;
        if (framed.compare(line_end + 2 + size, 2, "\r\n") != 0) {
            out.malformed = true;
            return out;
        }
        if (size == 0) {
            out.ended = true;
            return out;
        }
        out.body += framed.substr(line_end + 2, size);
        at = line_end + 2 + size + 2;
    }
}

// Reads on until the stream's body holds `text` or it has ended; returns what came.
Dechunked ReadUntilBodyHas(SlowClient& client, const std::string& text) {
    for (;;) {
        const std::size_t head = client.HeadLength();
        Dechunked seen = head ? Dechunk(client.received.substr(head)) : Dechunked();
        if (seen.body.find(text) != std::string::npos || seen.ended || seen.malformed) return seen;
        const std::size_t had = client.received.size();
        if (!client.ReadUntil(had + 1)) return seen;
    }
}

class EventStreamTest : public testing::Test {
  protected:
    void StartServer(HTTP::HTTPLimits limits = HTTP::HTTPLimits()) {
        auto opened = opened_;
        server_ = std::make_unique<HTTP::HTTPServer>(
            [opened](HTTP::HTTPResponseWriter& writer, const HTTP::HTTPRequest& request) {
                if (request.Target == "/events") {
                    writer.SetHeader("X-Kind", "events");
                    opened->Add(writer.OpenEventStream());
                    return;
                }
                writer.Write("plain");
            },
            limits);
        ASSERT_EQ(server_->Listen("127.0.0.1", 0), "");
        port_ = server_->LocalPort();
        server_->Start(2);
    }
    void TearDown() override {
        if (server_) server_->Stop();
    }
    // A client whose stream's head has come; null when it did not.
    std::unique_ptr<SlowClient> OpenStream(std::string* head = nullptr) {
        auto client = std::make_unique<SlowClient>(port_);
        if (!client->Ok() || !client->Send(testhttp::Get("/events"))) return nullptr;
        while (client->HeadLength() == 0) {
            if (!client->ReadUntil(client->received.size() + 1)) return nullptr;
        }
        if (head) *head = client->received.substr(0, client->HeadLength());
        return client;
    }

    std::shared_ptr<Opened> opened_ = std::make_shared<Opened>();
    std::unique_ptr<HTTP::HTTPServer> server_;
    int port_ = 0;
};

}  // namespace

TEST(EventStreamFormat, EachLineOfAnEventIsADataLineSoNoTextForgesAField) {
    struct Case {
        const char* name;
        std::string data;
        std::string wire;
    };
    const Case cases[] = {
        {"one line", "reload", "data: reload\n\n"},
        {"empty", "", "data: \n\n"},
        {"LF", "a\nb", "data: a\ndata: b\n\n"},
        {"CRLF", "a\r\nb", "data: a\ndata: b\n\n"},
        {"CR", "a\rb", "data: a\ndata: b\n\n"},
        {"a blank line would end the event", "x\n\nevent: evil",
         "data: x\ndata: \ndata: event: evil\n\n"},
        {"a last line break", "a\n", "data: a\n\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HTTP::HTTPEventStream stream;
        EXPECT_TRUE(stream.Send(c.data));
        bool ended = true;
        EXPECT_EQ(stream.Take(ended), c.wire);
        EXPECT_FALSE(ended);
    }
}

TEST(EventStreamFormat, AStreamWhoseEventsPileUpClosesAndSaysSo) {
    HTTP::HTTPEventStream stream;
    const std::string event(1000, 'x');
    std::size_t sent = 0;
    while (stream.Send(event)) ASSERT_LT(++sent, 1000u);
    // Nearly the bound went in; then the stream closed, and nothing more goes.
    EXPECT_GE((sent + 1) * event.size(), HTTP::HTTPEventStream::kPendingLimit - event.size());
    EXPECT_FALSE(stream.IsOpen());
    EXPECT_FALSE(stream.Send("late"));
    bool ended = false;
    stream.Take(ended);
    EXPECT_TRUE(ended);
}

// A handler's events may be pushed before its connection has taken the stream over: they
// must wake the connection when it attaches, not wait for an event that may never come.
TEST(EventStreamFormat, EventsPushedBeforeTheConnectionAttachesWakeItAtOnce) {
    for (const bool close : {false, true}) {
        SCOPED_TRACE(close ? "pushed and closed" : "pushed");
        HTTP::HTTPEventStream stream;
        ASSERT_TRUE(stream.Send("early"));
        if (close) stream.Close();
        int woken = 0;
        stream.Attach([&woken] { ++woken; });
        EXPECT_EQ(woken, 1);
    }
    HTTP::HTTPEventStream quiet;
    int woken = 0;
    quiet.Attach([&woken] { ++woken; });
    EXPECT_EQ(woken, 0);
}

TEST_F(EventStreamTest, EventsPushedFromAnotherThreadArriveAsChunks) {
    HTTP::HTTPLimits limits;
    limits.write_timeout = 500ms;
    StartServer(limits);
    std::string head;
    auto client = OpenStream(&head);
    ASSERT_TRUE(client);
    EXPECT_EQ(head.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << head;
    const std::string lower = testhttp::Lower(head);
    EXPECT_NE(lower.find("content-type: text/event-stream\r\n"), std::string::npos) << head;
    EXPECT_NE(lower.find("transfer-encoding: chunked\r\n"), std::string::npos) << head;
    EXPECT_NE(lower.find("cache-control: no-cache\r\n"), std::string::npos) << head;
    EXPECT_NE(lower.find("x-kind: events\r\n"), std::string::npos) << head;
    EXPECT_EQ(lower.find("content-length"), std::string::npos) << head;

    auto stream = opened_->Wait(0);
    ASSERT_TRUE(stream);
    // No event for longer than the write timeout: a quiet stream is not a client that
    // stopped reading, and stays.
    std::this_thread::sleep_for(2s);
    std::thread pusher([stream] {
        EXPECT_TRUE(stream->Send("one"));
        EXPECT_TRUE(stream->Send("two\nlines"));
    });
    pusher.join();
    const Dechunked seen = ReadUntilBodyHas(*client, "data: lines\n\n");
    EXPECT_FALSE(seen.malformed);
    EXPECT_EQ(seen.body, "data: one\n\ndata: two\ndata: lines\n\n");

    // Later events on the same stream, and the end the pusher gives it.
    EXPECT_TRUE(stream->Send("three"));
    stream->Close();
    ASSERT_TRUE(client->ReadToEnd());
    const Dechunked all = Dechunk(client->received.substr(client->HeadLength()));
    EXPECT_TRUE(all.ended);
    EXPECT_EQ(all.body, "data: one\n\ndata: two\ndata: lines\n\ndata: three\n\n");
}

TEST_F(EventStreamTest, StreamsPastTheLimitAre503AndALeavingClientGivesItsPlaceBack) {
    HTTP::HTTPLimits limits;
    limits.event_streams = 2;
    StartServer(limits);
    auto first = OpenStream();
    auto second = OpenStream();
    ASSERT_TRUE(first && second);

    std::string head;
    auto refused = OpenStream(&head);
    ASSERT_TRUE(refused);
    EXPECT_EQ(head.rfind("HTTP/1.1 503 ", 0), 0u) << head;
    EXPECT_NE(testhttp::Lower(head).find("retry-after: 1\r\n"), std::string::npos) << head;
    // The handler's handle of the refused stream says it is closed.
    auto refused_stream = opened_->Wait(2);
    ASSERT_TRUE(refused_stream);
    EXPECT_FALSE(refused_stream->IsOpen());
    EXPECT_FALSE(refused_stream->Send("nobody"));

    // Other requests are not counted against the bound.
    auto plain = testhttp::Exchange(port_, testhttp::Get("/page"));
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->body, "plain");

    // HEAD cannot carry a stream.
    auto head_request = testhttp::Exchange(
        port_, "HEAD /events HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n", true);
    ASSERT_TRUE(head_request);
    EXPECT_EQ(head_request->status, 405);

    // The first client leaves: its pusher learns it, and its place is free again.
    auto first_stream = opened_->Wait(0);
    ASSERT_TRUE(first_stream);
    first->Close();
    EXPECT_TRUE(testwait::Eventually([&] { return !first_stream->IsOpen(); }));
    EXPECT_FALSE(first_stream->Send("gone"));
    std::unique_ptr<SlowClient> again;
    EXPECT_TRUE(testwait::Eventually([&] {
        again = OpenStream(&head);
        return again && head.rfind("HTTP/1.1 200 ", 0) == 0;
    })) << head;
}

TEST_F(EventStreamTest, AGracefulStopEndsOpenStreamsAtOnce) {
    StartServer();
    auto first = OpenStream();
    auto second = OpenStream();
    ASSERT_TRUE(first && second);
    auto stream = opened_->Wait(0);
    ASSERT_TRUE(stream && opened_->Wait(1));
    // A grace far longer than the bound below: a stop that waited on the streams would
    // take all of it.
    auto stopped = std::async(std::launch::async, [&] { return server_->Shutdown(120s); });
    ASSERT_EQ(stopped.wait_for(60s), std::future_status::ready);
    EXPECT_EQ(stopped.get(), 0u) << "streams were cut, not ended";
    for (SlowClient* client : {first.get(), second.get()}) {
        ASSERT_TRUE(client->ReadToEnd());
        const Dechunked seen = Dechunk(client->received.substr(client->HeadLength()));
        EXPECT_TRUE(seen.ended);
        EXPECT_FALSE(seen.malformed);
    }
    EXPECT_FALSE(stream->Send("after the stop"));
}

TEST_F(EventStreamTest, AClientThatNeverReadsLosesItsStream) {
    StartServer();
    const int before = servertest::OpenDescriptors();
    // A small receive buffer, never read after the head.
    auto client = OpenStream();
    ASSERT_TRUE(client);
    auto stream = opened_->Wait(0);
    ASSERT_TRUE(stream);
    const std::string event(4096, 'e');
    std::size_t pushed = 0;
    // The socket's buffers fill, then the events wait in the stream up to its bound, and the
    // stream closes: the pusher is told long before this many.
    constexpr std::size_t kMost = 64 * 1024;
    while (stream->Send(event) && pushed < kMost) {
        ++pushed;
        if (pushed % 64 == 0) std::this_thread::sleep_for(1ms);
    }
    EXPECT_LT(pushed, kMost);
    EXPECT_FALSE(stream->IsOpen());
    // The server's side of the connection goes with it.
    client.reset();
    EXPECT_TRUE(servertest::WaitDescriptorsAtMost(before, 10000ms));
}
