// The HTTP layer over real loopback sockets, in process: an HTTPServer with an echoing
// handler and shortened timeouts, so that the limits can be seen to fire.

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "HTTP/HTTPResponseWriter.h"
#include "HTTP/HTTPServer.h"
#include "Support/HTTPClient.h"

using testhttp::Connection;
using testhttp::Response;
using namespace std::chrono_literals;

namespace {

// Answers 200 with "<method> <host> <target>" as body; a target of /throw makes the
// handler throw, /teapot answers 418 with a header.
void Echo(HTTP::HTTPResponseWriter& writer, const HTTP::HTTPRequest& request) {
    // Thrown before anything is written, so the server is free to choose the status of the answer
    // itself.
    if (request.Target == "/throw") throw std::runtime_error("handler failure");
    if (request.Target == "/teapot") {
        writer.SetHeader("x-teapot", "short and stout");
        // Sends a status without a body. The return keeps the echo text below from being added to
        // it.
        writer.WriteHeader(418);
        return;
    }
    writer.SetHeader("Content-Type", "text/plain");
    // No status is set on this path, so the writer's default of 200 applies. An absent or empty
    // host leaves two spaces in a row, as in "GET  /", and tests below rely on that.
    writer.Write(request.Method + " " + request.Host + " " + request.Target);
}

// Each test calls StartServer itself, because the limits have to be known when the server is
// built. TearDown stops the server even when a fatal check has ended the test early.
class ServerTest : public testing::Test {
  protected:
    // Port 0 lets the system pick a free port, so tests do not collide with each other or with
    // other programs. The real number is known only after Listen, and it is read before Start. The
    // function returns void because the fatal checks leave it with a plain return.
    void StartServer(HTTP::HTTPLimits limits = HTTP::HTTPLimits()) {
        server_ = std::make_unique<HTTP::HTTPServer>(Echo, limits);
        ASSERT_EQ(server_->Listen("127.0.0.1", 0), "");
        port_ = server_->LocalPort();
        ASSERT_NE(port_, 0);
        server_->Start(2);
    }
    void TearDown() override {
        // The pointer is still null if the test ended before it built a server.
        if (server_) server_->Stop();
    }
    // Another client is still served normally.
    void ExpectStillServing() {
        // Uses a connection of its own, so it tells whether the server as a whole survived,
        // whatever happened to the connection under test.
        auto response = testhttp::Exchange(port_, testhttp::Get("/alive"));
        ASSERT_TRUE(response);
        EXPECT_EQ(response->status, 200);
        EXPECT_EQ(response->body, "GET localhost /alive");
    }

    std::unique_ptr<HTTP::HTTPServer> server_;
    int port_ = 0;
};

// Every timeout is 300 ms, while the tests wait up to 5 s for its effect. That leaves room for a
// slow machine and still shows that the limit fired.
HTTP::HTTPLimits ShortLimits() {
    HTTP::HTTPLimits limits;
    limits.head_timeout = 300ms;
    limits.body_timeout = 300ms;
    limits.idle_timeout = 300ms;
    limits.linger_timeout = 300ms;
    return limits;
}

}  // namespace

TEST_F(ServerTest, KeepAliveAndPipelinedRequestsAreAnsweredInOrder) {
    StartServer();
    Connection connection(port_);
    ASSERT_TRUE(connection.Ok());
    // Three requests in one write, a HEAD in the middle: the answers come back in order and
    // the HEAD answer has no body to confuse the framing of the next.
    ASSERT_TRUE(
        connection.Send("GET /one HTTP/1.1\r\nHost: a\r\n\r\n"
                        "HEAD /two HTTP/1.1\r\nHost: b\r\n\r\n"
                        "POST /three HTTP/1.1\r\nHost: c\r\nContent-Length: 5\r\n\r\nhello"));
    // The answers are read one after another from one stream, so a wrong length in any of them
    // would spoil the reading of the next.
    auto one = connection.Read();
    // The argument tells the client that this answers a HEAD: the Content-Length it carries is not
    // followed by any bytes, and waiting for them would swallow the start of the third answer.
    auto two = connection.Read(true);
    auto three = connection.Read();
    ASSERT_TRUE(one && two && three);
    EXPECT_EQ(one->body, "GET a /one");
    EXPECT_EQ(two->status, 200);
    // The length is that of the body a GET would have had: "HEAD b /two" is 11 characters, even
    // though none of them are sent.
    EXPECT_EQ(two->Header("content-length"), std::to_string(std::string("HEAD b /two").size()));
    EXPECT_EQ(two->Header("content-type"), "text/plain");
    EXPECT_EQ(three->body, "POST c /three");
    EXPECT_EQ(one->version, "HTTP/1.1");
    EXPECT_TRUE(one->Has("date"));

    // The connection is still open for more.
    ASSERT_TRUE(connection.Send(testhttp::Get("/four")));
    auto four = connection.Read();
    ASSERT_TRUE(four);
    EXPECT_EQ(four->body, "GET localhost /four");

    // A CRLF some clients send after a body does not cost the request after it.
    ASSERT_TRUE(
        connection.Send("POST /five HTTP/1.1\r\nHost: e\r\nContent-Length: 2\r\n\r\nhi\r\n"
                        "GET /six HTTP/1.1\r\nHost: f\r\n\r\n"));
    // The declared length of 2 covers just "hi". The CRLF after it is left in front of the next
    // request line and has to be skipped there, or /six would be taken for a malformed request.
    auto five = connection.Read();
    auto six = connection.Read();
    ASSERT_TRUE(five && six);
    EXPECT_EQ(five->body, "POST e /five");
    EXPECT_EQ(six->body, "GET f /six");
}

TEST_F(ServerTest, ALongPipelinedBurstIsAnsweredInOrder) {
    StartServer();
    Connection connection(port_);
    // Far more requests in one write than the server answers in a row before it lets other
    // connections have the thread.
    constexpr int kRequests = 100;
    std::string burst;
    // The number in each target makes every answer recognisable, so a lost, doubled or swapped one
    // shows up at its exact place.
    for (int i = 0; i < kRequests; ++i) burst += testhttp::Get("/p" + std::to_string(i));
    ASSERT_TRUE(connection.Send(burst));
    // The client sends nothing more from here on. Requests that the server has already read but
    // put off must be taken up again without new bytes arriving to wake it.
    for (int i = 0; i < kRequests; ++i) {
        auto response = connection.Read();
        ASSERT_TRUE(response) << i;
        EXPECT_EQ(response->body, "GET localhost /p" + std::to_string(i));
    }
}

TEST_F(ServerTest, TargetAndHostReachTheHandlerAsTheyArrived) {
    StartServer();
    const struct {
        std::string request;
        std::string body;
    } cases[] = {
        {"GET /a%20b/%2e%2E?q=%41&x=1 HTTP/1.1\r\nHost: Example.COM:8080\r\n\r\n",
         "GET Example.COM:8080 /a%20b/%2e%2E?q=%41&x=1"},
        {"GET /caf\xc3\xa9?\xff HTTP/1.1\r\nHost: h\r\n\r\n", "GET h /caf\xc3\xa9?\xff"},
        // An absolute-form target names the site and is served as its origin-form path.
        {"PATCH http://Other.example:81/x?y HTTP/1.1\r\nHost: ignored\r\n\r\n",
         "PATCH Other.example:81 /x?y"},
        {"GET HTTP://h2/ HTTP/1.1\r\nHost: ignored\r\n\r\n", "GET h2 /"},
        {"GET http://[::1]:8/z HTTP/1.1\r\nHost: [::1]:8\r\n\r\n", "GET [::1]:8 /z"},
        {"GET http://h3 HTTP/1.1\r\nHost: h3\r\n\r\n", "GET h3 /"},
        {"GET http://h4?q=1 HTTP/1.1\r\nHost: h4\r\n\r\n", "GET h4 /?q=1"},
        {"GET / HTTP/1.0\r\n\r\n", "GET  /"},
        {"OPTIONS * HTTP/1.1\r\nHost: h\r\n\r\n", "OPTIONS h *"},
        // Empty lines before a request line are passed over.
        {"\r\n\r\nGET /e HTTP/1.1\r\nHost: h\r\n\r\n", "GET h /e"},
        {"\nGET /e HTTP/1.1\r\nHost: h\r\n\r\n", "GET h /e"},
        // A later HTTP/1 is spoken to as HTTP/1.1.
        {"GET /v HTTP/1.2\r\nHost: h\r\n\r\n", "GET h /v"},
        {"GET /v HTTP/1.1\r\nHost: \r\n\r\n", "GET  /v"},
        {"GET /v HTTP/1.1\r\nHost: a-b.c_d~e%41!$&'()*+,;=:\r\n\r\n",
         "GET a-b.c_d~e%41!$&'()*+,;=: /v"},
    };
    for (const auto& c : cases) {
        auto response = testhttp::Exchange(port_, c.request);
        ASSERT_TRUE(response) << c.request;
        EXPECT_EQ(response->status, 200) << c.request;
        EXPECT_EQ(response->body, c.body) << c.request;
    }
}

// HTTP/1.0 closes after the answer unless the client asks otherwise, the reverse of HTTP/1.1. The
// second half asks twice on one connection, since a second answer is the proof that it stayed
// open.
TEST_F(ServerTest, HTTP10ClosesUnlessKeptAlive) {
    StartServer();
    Connection plain(port_);
    ASSERT_TRUE(plain.Send("GET /x HTTP/1.0\r\n\r\n"));
    auto first = plain.Read();
    ASSERT_TRUE(first);
    // The answer speaks the client's own version, so an old client is not sent a version it did
    // not offer.
    EXPECT_EQ(first->version, "HTTP/1.0");
    EXPECT_TRUE(plain.WaitClosed(5s));

    Connection kept(port_);
    ASSERT_TRUE(kept.Send("GET /x HTTP/1.0\r\nConnection: keep-alive\r\n\r\n"));
    ASSERT_TRUE(kept.Read());
    ASSERT_TRUE(kept.Send("GET /y HTTP/1.0\r\nConnection: keep-alive\r\n\r\n"));
    auto second = kept.Read();
    ASSERT_TRUE(second);
    EXPECT_EQ(second->body, "GET  /y");
}

TEST_F(ServerTest, AFailingHandlerAnswers500AndTheConnectionGoesOn) {
    StartServer();
    Connection connection(port_);
    // Both requests go out in one write, so the second may already be waiting when the first
    // handler throws. It must be answered all the same, after the 500.
    ASSERT_TRUE(connection.Send(testhttp::Get("/throw") + testhttp::Get("/teapot")));
    auto failed = connection.Read();
    auto teapot = connection.Read();
    ASSERT_TRUE(failed && teapot);
    EXPECT_EQ(failed->status, 500);
    // The text of the exception stays inside the server: the client sees the status and an empty
    // body.
    EXPECT_EQ(failed->body, "");
    EXPECT_EQ(teapot->status, 418);
    EXPECT_EQ(teapot->Header("x-teapot"), "short and stout");
    ExpectStillServing();
}

TEST_F(ServerTest, RequestsOverALimitGetTheirStatusAndTheConnectionCloses) {
    StartServer();
    // 17 KiB in a single field, past the 16 KiB limit for a head on its own.
    const std::string big_header = "X-Big: " + std::string(17 * 1024, 'a') + "\r\n";
    // 431 is for a head that is too large, 413 for a body, 505 for a major version other than 1
    // and 400 for anything malformed. The body case declares 1048577 bytes, one over 1 MiB, and
    // sends three: the declared length alone has to be enough for the refusal. Empty lines before
    // a request count towards the head limit too, so they cannot go on without end.
    const struct {
        const char* name;
        std::string request;
        int status;
    } cases[] = {
        {"head over 16 KiB", "GET / HTTP/1.1\r\nHost: h\r\n" + big_header + "\r\n", 431},
        {"long target", "GET /" + std::string(20 * 1024, 'x') + " HTTP/1.1\r\nHost: h\r\n\r\n",
         431},
        {"many small headers over 16 KiB",
         [] {
             std::string request = "GET / HTTP/1.1\r\nHost: h\r\n";
             // No field here is long, but they add up: lines of 8 to 11 bytes give 20890 bytes in
             // all, past the 16384 allowed. The limit is on the sum and not on a single line.
             for (int i = 0; i < 2000; ++i) request += "X-" + std::to_string(i) + ": v\r\n";
             return request + "\r\n";
         }(),
         431},
        {"body over 1 MiB", "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 1048577\r\n\r\nabc",
         413},
        {"malformed request line", "GARBAGE\r\n\r\n", 400},
        {"space in target", "GET /a b HTTP/1.1\r\nHost: h\r\n\r\n", 400},
        {"bad version", "GET / HTTPS/1.1\r\nHost: h\r\n\r\n", 400},
        {"HTTP/2 over an HTTP/1 connection", "GET / HTTP/2.0\r\nHost: h\r\n\r\n", 505},
        {"HTTP/3", "GET / HTTP/3.0\r\nHost: h\r\n\r\n", 505},
        {"version without a minor digit", "GET / HTTP/1\r\nHost: h\r\n\r\n", 400},
        {"space in host", "GET / HTTP/1.1\r\nHost: a b\r\n\r\n", 400},
        {"list in host", "GET / HTTP/1.1\r\nHost: a, b\r\n\r\n", 400},
        {"slash in host", "GET / HTTP/1.1\r\nHost: lo/cal\r\n\r\n", 400},
        {"port not a number", "GET / HTTP/1.1\r\nHost: localhost:abc\r\n\r\n", 400},
        {"user in host", "GET / HTTP/1.1\r\nHost: u@localhost\r\n\r\n", 400},
        {"unclosed IP literal", "GET / HTTP/1.1\r\nHost: [::1\r\n\r\n", 400},
        {"asterisk for GET", "GET * HTTP/1.1\r\nHost: h\r\n\r\n", 400},
        {"authority for GET", "GET localhost:80 HTTP/1.1\r\nHost: h\r\n\r\n", 400},
        {"relative target", "GET a.txt HTTP/1.1\r\nHost: h\r\n\r\n", 400},
        {"user information in the target", "GET http://u:p@h/ HTTP/1.1\r\nHost: h\r\n\r\n", 400},
        {"bad host in the target", "GET http://a b/ HTTP/1.1\r\nHost: h\r\n\r\n", 400},
        {"other scheme", "GET ftp://h/ HTTP/1.1\r\nHost: h\r\n\r\n", 400},
        {"empty lines past the head limit", std::string(20 * 1024, '\n') + "GET / HTTP/1.1\r\n",
         431},
        {"control byte in target", "GET /a\x01 HTTP/1.1\r\nHost: h\r\n\r\n", 400},
        {"header without colon", "GET / HTTP/1.1\r\nHost h\r\n\r\n", 400},
        {"two hosts", "GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", 400},
        {"bad content length", "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: x\r\n\r\n", 400},
    };
    for (const auto& c : cases) {
        Connection connection(port_);
        ASSERT_TRUE(connection.Ok());
        // The result is not checked on purpose: the server may refuse and close before it has
        // taken in the whole request, and the answer is what counts.
        connection.Send(c.request);
        auto response = connection.Read();
        ASSERT_TRUE(response) << c.name;
        EXPECT_EQ(response->status, c.status) << c.name;
        // After such a request the server cannot tell where the next one would begin, so it
        // announces the close and then carries it out.
        EXPECT_EQ(response->Header("connection"), "close") << c.name;
        EXPECT_TRUE(connection.WaitClosed(5s)) << c.name;
        ExpectStillServing();
    }
}

TEST_F(ServerTest, TheHeadLimitCountsTheWholeHead) {
    StartServer();
    // The start is 37 bytes long and the closing line ends take 4, so a head of 16384 bytes needs
    // 16343 bytes of padding.
    const std::string start = "GET /limit HTTP/1.1\r\nHost: h\r\nX-Pad: ";
    const struct {
        std::size_t size;
        // The limit itself is still allowed: 16384 bytes pass and 16385 do not, which fixes the
        // comparison to the byte.
        int status;
    } cases[] = {{16 * 1024, 200}, {16 * 1024 + 1, 431}};
    for (const auto& c : cases) {
        // Request line, fields and the empty line that ends them, in several reads.
        const std::string request =
            start + std::string(c.size - start.size() - 4, 'p') + "\r\n\r\n";
        // Guards the arithmetic of the test: if the start text changes, the request must still
        // have exactly the size under test.
        ASSERT_EQ(request.size(), c.size);
        auto response = testhttp::Exchange(port_, request);
        ASSERT_TRUE(response) << c.size;
        EXPECT_EQ(response->status, c.status) << c.size;
    }
}

TEST_F(ServerTest, ChunkedBodyOverTheLimitIsRefused) {
    StartServer();
    Connection connection(port_);
    // The size line is hexadecimal: 100000 stands for 1048576 bytes, exactly 1 MiB, so this first
    // chunk just fits the limit.
    ASSERT_TRUE(connection.Send(
        "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n100000\r\n"));
    // One MiB of chunk data in pieces, then one more chunk that crosses the limit.
    const std::string piece(64 * 1024, 'z');
    // 16 pieces of 64 KiB fill the announced chunk to its last byte. No refusal is due so far, so
    // each write has to succeed.
    for (int i = 0; i < 16; ++i) ASSERT_TRUE(connection.Send(piece));
    // Hexadecimal 10 announces 16 more bytes and takes the total over the limit. No single chunk
    // is too large here: the server has to add up the sizes. The result of the write is left
    // unchecked, as the server may close while it is under way.
    connection.Send("\r\n10\r\n0123456789abcdef\r\n0\r\n\r\n");
    auto response = connection.Read();
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, 413);
    ExpectStillServing();
}

// Message framing held to RFC 9112: a body whose end cannot be found, or a request that
// names no site, is refused with 400 and the connection closes, so that what follows is never
// read as a request of its own. The server answers at once, long before any timeout.
TEST_F(ServerTest, AmbiguousFramingIsRefusedAndTheConnectionCloses) {
    StartServer();
    // Each case is followed on the connection by a request that must never be answered.
    const std::string smuggled = "GET /smuggled HTTP/1.1\r\nHost: h\r\n\r\n";
    // The first rows name codings that do not leave chunked as the last one, so nothing marks
    // where the body ends. The later rows break the chunk syntax: a bare LF where CRLF is due,
    // four bytes of data in a chunk of 3, a size that is not a number and one too large for 64
    // bits.
    const struct {
        const char* name;
        std::string request;
    } cases[] = {
        {"gzip", "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: gzip\r\n\r\n"},
        {"identity", "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: identity\r\n\r\n"},
        {"chunked then identity",
         "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked, identity\r\n\r\n"},
        {"xchunked", "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: xchunked\r\n\r\n"},
        {"no host in HTTP/1.1", "GET / HTTP/1.1\r\n\r\n"},
        {"chunk size ended by a bare LF",
         "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n3\nabc\r\n0\r\n\r\n"},
        {"chunk data not followed by CRLF",
         "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabcd\r\n0\r\n\r\n"},
        {"trailer ended by a bare LF",
         "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n0\r\nX: y\n\r\n"},
        {"chunk size not hexadecimal",
         "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n"},
        {"chunk size overflowing",
         "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n"
         "fffffffffffffffffffff\r\n"},
    };
    for (const auto& c : cases) {
        Connection connection(port_);
        ASSERT_TRUE(connection.Ok());
        // Everything goes out in one write, so the extra request is probably in the server's
        // buffer by the time it refuses the first.
        connection.Send(c.request + smuggled);
        // This wait is explicit, so that the refusal has to come from the parser at once. A server
        // that waited for more input would run into it.
        auto response = connection.Read(false, 5s);
        ASSERT_TRUE(response) << c.name;
        EXPECT_EQ(response->status, 400) << c.name;
        EXPECT_EQ(response->Header("connection"), "close") << c.name;
        EXPECT_TRUE(connection.WaitClosed(5s)) << c.name;
        ExpectStillServing();
    }
}

// The next request is sent directly behind the body, so it can be answered correctly only if the
// end of the body is found to the byte. The size 1A is 26 in decimal and matches the 26 letters
// that follow; the extension after the semicolon and the trailer field must be skipped.
TEST_F(ServerTest, ChunkedBodiesAreReadWholeAndTheConnectionGoesOn) {
    StartServer();
    const struct {
        const char* name;
        std::string version;
        std::string body;
        // Whether the connection must stay open for the request that follows. The HTTP/1.0 row
        // expects a close although the head asks for keep-alive.
        bool kept;
    } cases[] = {
        {"pieces, extensions and trailers", "1.1",
         "3\r\nabc\r\n1A;name=value\r\n" + std::string(26, 'x') + "\r\n0\r\nX-Trailer: t\r\n\r\n",
         true},
        {"upper-case size, empty body", "1.1", "0\r\n\r\n", true},
        // HTTP/1.0 knows no chunked coding: answered, and the connection closes after it.
        {"in HTTP/1.0", "1.0", "3\r\nabc\r\n0\r\n\r\n", false},
    };
    for (const auto& c : cases) {
        Connection connection(port_);
        ASSERT_TRUE(connection.Ok());
        // The body arrives in two writes, the split in the middle of a size line.
        const std::string head = "POST /up HTTP/" + c.version +
                                 "\r\nHost: h\r\nConnection: keep-alive\r\n"
                                 "Transfer-Encoding: chunked\r\n\r\n";
        // The first four bytes of the body end within the data of a chunk of 3, or within the
        // final line end when the body is just the last chunk. The decoder has to keep its place
        // from one read to the next.
        ASSERT_TRUE(connection.Send(head + c.body.substr(0, 4)));
        // Gives the server time to read the first part on its own. Without the pause both writes
        // could arrive together and the split would go untested.
        std::this_thread::sleep_for(20ms);
        ASSERT_TRUE(connection.Send(c.body.substr(4) + testhttp::Get("/next")));
        auto response = connection.Read(false, 5s);
        ASSERT_TRUE(response) << c.name;
        EXPECT_EQ(response->status, 200) << c.name;
        EXPECT_EQ(response->body, "POST h /up") << c.name;
        if (c.kept) {
            auto next = connection.Read(false, 5s);
            ASSERT_TRUE(next) << c.name;
            EXPECT_EQ(next->body, "GET localhost /next") << c.name;
        } else {
            // The /next request was sent here too, but must be left alone: the server closes
            // instead of reading on after a body it cannot frame in this version.
            EXPECT_TRUE(connection.WaitClosed(5s)) << c.name;
        }
    }
}

TEST_F(ServerTest, ABodyWithinTheLimitIsReadAndDropped) {
    StartServer();
    Connection connection(port_);
    // Exactly 1 MiB, the largest body that is taken. One byte more is refused with 413 in the test
    // of the limits.
    const std::string body(1024 * 1024, 'b');
    ASSERT_TRUE(connection.Send("PUT /up HTTP/1.1\r\nHost: h\r\nContent-Length: " +
                                std::to_string(body.size()) + "\r\n\r\n"));
    // The server reads the body while this thread writes it.
    ASSERT_TRUE(connection.Send(body));
    auto response = connection.Read();
    ASSERT_TRUE(response);
    EXPECT_EQ(response->body, "PUT h /up");
    // Reusing the connection shows that the server took every byte of the body off the stream,
    // although the handler did not look at it. Any rest would be read as the start of this
    // request.
    ASSERT_TRUE(connection.Send(testhttp::Get("/next")));
    auto next = connection.Read();
    ASSERT_TRUE(next);
    EXPECT_EQ(next->body, "GET localhost /next");
}

TEST_F(ServerTest, ExpectContinueGetsAnInterimAnswerFirst) {
    StartServer();
    Connection connection(port_);
    ASSERT_TRUE(connection.Send(
        "POST /c HTTP/1.1\r\nHost: h\r\nContent-Length: 4\r\nExpect: 100-continue\r\n\r\n"));
    // The body is held back until this answer has arrived. A server that waited for the body first
    // would leave both sides waiting for each other.
    auto interim = connection.Read();
    ASSERT_TRUE(interim);
    EXPECT_EQ(interim->status, 100);
    ASSERT_TRUE(connection.Send("data"));
    // The interim answer does not replace the real one: the same request gets its final status
    // once the body is complete.
    auto final_response = connection.Read();
    ASSERT_TRUE(final_response);
    EXPECT_EQ(final_response->status, 200);
    EXPECT_EQ(final_response->body, "POST h /c");
}

// There are two outcomes: a client that has begun a request is told 408 before the close, while a
// connection with no request under way is closed without a word.
TEST_F(ServerTest, SlowClientsGet408AndIdleConnectionsClose) {
    StartServer(ShortLimits());

    // A head that never ends.
    Connection slow_head(port_);
    // The empty line that would end the head is missing, so the head timeout is the one that has
    // to fire.
    ASSERT_TRUE(slow_head.Send("GET /slow HTTP/1.1\r\nHost: h\r\n"));
    auto head_timeout = slow_head.Read(false, 5s);
    ASSERT_TRUE(head_timeout);
    EXPECT_EQ(head_timeout->status, 408);
    EXPECT_TRUE(slow_head.WaitClosed(5s));

    // A body that never ends.
    Connection slow_body(port_);
    // The head is complete and promises 100 bytes, of which 3 arrive. This puts the connection
    // under the body timeout instead.
    ASSERT_TRUE(slow_body.Send("POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 100\r\n\r\nabc"));
    auto body_timeout = slow_body.Read(false, 5s);
    ASSERT_TRUE(body_timeout);
    EXPECT_EQ(body_timeout->status, 408);
    EXPECT_TRUE(slow_body.WaitClosed(5s));

    // A connection that never says anything, and one kept alive after its answer, are
    // closed without an answer.
    Connection silent(port_);
    ASSERT_TRUE(silent.Ok());
    EXPECT_TRUE(silent.WaitClosed(5s));
    // Nothing may be left to read: an unasked 408 could be taken by a client for the answer to a
    // request it is just about to send.
    EXPECT_EQ(silent.Pending(), "");

    Connection idle(port_);
    ASSERT_TRUE(idle.Send(testhttp::Get("/once")));
    ASSERT_TRUE(idle.Read());
    EXPECT_TRUE(idle.WaitClosed(5s));
    EXPECT_EQ(idle.Pending(), "");

    ExpectStillServing();
}

TEST_F(ServerTest, AHeadBegunOnAKeptConnectionHasTheHeadTimeNotTheIdleTime) {
    HTTP::HTTPLimits limits;
    // The two limits are far apart so that the answer tells which one was used: with the idle time
    // of 30 s in force, the 5 s read below would end without a response.
    limits.head_timeout = 300ms;
    limits.idle_timeout = 30s;
    StartServer(limits);
    Connection connection(port_);
    ASSERT_TRUE(connection.Send(testhttp::Get("/first")));
    ASSERT_TRUE(connection.Read());
    // Kept alive for up to 30 s, but a request that has begun must end its head in time.
    ASSERT_TRUE(connection.Send("GET /second HTTP/1.1\r\nHost: h\r\n"));
    auto response = connection.Read(false, 5s);
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, 408);
    EXPECT_TRUE(connection.WaitClosed(5s));
}

TEST_F(ServerTest, ClientsThatVanishMidRequestLeaveTheServerServing) {
    StartServer();
    // Each text stops in a different state of the parser: in the request line, among the header
    // fields, in a body of known length and inside a chunk.
    const std::string partials[] = {
        "GET /part",
        "GET / HTTP/1.1\r\nHost: h\r\n",
        "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 1000\r\n\r\nonly a bit",
        "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nab",
    };
    for (const std::string& partial : partials) {
        {
            // The inner scope ends the client before the server is checked, with its request still
            // unfinished.
            Connection gone(port_);
            ASSERT_TRUE(gone.Send(partial));
        }
        ExpectStillServing();
    }
    // A client that sends a request and leaves without reading the answer.
    {
        Connection leaver(port_);
        // Two requests are left unanswered, so the server may still be writing to a client that is
        // gone. That failure must stay with this connection.
        ASSERT_TRUE(leaver.Send(testhttp::Get("/leave") + testhttp::Get("/leave")));
    }
    ExpectStillServing();
}

TEST_F(ServerTest, ManyConcurrentClientsAreAllAnswered) {
    StartServer();
    constexpr int kClients = 16;
    constexpr int kRequests = 20;
    // The threads count their successes here instead of using checks of their own, and the one
    // check after the join sees them all.
    std::atomic<int> answered{0};
    std::vector<std::thread> clients;
    for (int i = 0; i < kClients; ++i) {
        clients.emplace_back([this, i, &answered] {
            Connection connection(port_);
            for (int r = 0; r < kRequests; ++r) {
                std::string target = "/c" + std::to_string(i) + "/r" + std::to_string(r);
                // Giving up early needs no report: the missing answers leave the total short and
                // the final check fails.
                if (!connection.Send(testhttp::Get(target))) return;
                auto response = connection.Read();
                // The target names both the client and the request, so an answer delivered to the
                // wrong connection or in the wrong order is not counted.
                if (response && response->body == "GET localhost " + target) ++answered;
            }
        });
    }
    for (std::thread& client : clients) client.join();
    // 16 clients with 20 requests each make 320 answers, and each of them must have matched.
    EXPECT_EQ(answered.load(), kClients * kRequests);
}

// Slow work handed to the pool (Defer) keeps no network thread: every other connection,
// whichever loop it landed on, is answered meanwhile.
TEST(HTTPServerThreads, ASlowHandlerHoldsUpNoOtherConnection) {
    // The mutex guards both flags. They are declared before the server because its handler holds
    // references to them: locals are destroyed in reverse order, so the server goes first.
    std::mutex mutex;
    std::condition_variable changed;
    bool slow_running = false;
    bool release = false;
    HTTP::HTTPServer server(
        [&](HTTP::HTTPResponseWriter& writer, const HTTP::HTTPRequest& request) {
            if (request.Target == "/slow") {
                // The target is copied into the deferred work, which runs on another thread and
                // must not depend on the request once the handler has returned.
                writer.Defer([&, target = request.Target](HTTP::HTTPResponseWriter& later) {
                    std::unique_lock lock(mutex);
                    slow_running = true;
                    changed.notify_all();
                    // Waiting gives up the mutex, so the test can take it to look at the flags.
                    // The limit of 20 s lets the pool thread finish even if the test fails before
                    // it sets release.
                    changed.wait_for(lock, 20s, [&] { return release; });
                    later.Write(target);
                });
                // The handler returns without writing, which frees the network thread. The answer
                // comes later, from the deferred work.
                return;
            }
            writer.Write(request.Target);
        });
    ASSERT_EQ(server.Listen("127.0.0.1", 0), "");
    const int port = server.LocalPort();
    server.Start(2);

    // Opened and used before the slow request starts, so that an existing connection is covered as
    // well as new ones.
    Connection kept(port);
    ASSERT_TRUE(kept.Send(testhttp::Get("/before")));
    ASSERT_TRUE(kept.Read(false, 5s));

    Connection slow(port);
    ASSERT_TRUE(slow.Send(testhttp::Get("/slow")));
    {
        std::unique_lock lock(mutex);
        // Waits until the slow work is really running. Without this the fast requests could be
        // over before it began, and the test would prove nothing.
        ASSERT_TRUE(changed.wait_for(lock, 5s, [&] { return slow_running; }));
    }
    // A pool thread is held by the slow request; the network threads answer everyone else,
    // on new and on kept-alive connections, long before the slow one is let go.
    for (int i = 0; i < 10; ++i) {
        // Ten new connections in turn give both network threads a chance to be picked. If either
        // were blocked, some of these would get no answer.
        Connection fresh(port);
        ASSERT_TRUE(fresh.Send(testhttp::Get("/fast")));
        // 3 s is well below the 20 s the slow work may wait, so an answer in time cannot be owed
        // to the slow work having ended by itself.
        auto fast = fresh.Read(false, 3s);
        ASSERT_TRUE(fast) << i;
        EXPECT_EQ(fast->body, "/fast");
        ASSERT_TRUE(kept.Send(testhttp::Get("/kept")));
        auto again = kept.Read(false, 3s);
        ASSERT_TRUE(again) << i;
        EXPECT_EQ(again->body, "/kept");
    }
    {
        std::lock_guard lock(mutex);
        // Set under the mutex, so the change cannot fall between the waiter's look at the flag and
        // its going to sleep, where the wake-up would be lost.
        release = true;
    }
    changed.notify_all();
    // The deferred answer still reaches its own connection, although many others were served in
    // between.
    auto slow_answer = slow.Read(false, 5s);
    ASSERT_TRUE(slow_answer);
    EXPECT_EQ(slow_answer->body, "/slow");
    server.Stop();
}

TEST(HTTPServerListen, ReportsWhyItCannotListen) {
    HTTP::HTTPServer first(Echo);
    ASSERT_EQ(first.Listen("127.0.0.1", 0), "");
    const int taken = first.LocalPort();
    // Every loop of the first server listens in the port's group; another server still
    // cannot join it.
    first.Start(2);

    HTTP::HTTPServer second(Echo);
    // The message is compared in full: the operation with the address as it was given, the step
    // that failed and the system's own reason.
    EXPECT_EQ(second.Listen("127.0.0.1", taken),
              "listen tcp 127.0.0.1:" + std::to_string(taken) + ": bind: Address already in use");
    HTTP::HTTPServer third(Echo);
    // Ports end at 65535. One more is refused as invalid and not cut to 16 bits, where 65536 would
    // turn into 0 and quietly mean any free port. The empty host appears as nothing before the
    // colon.
    EXPECT_EQ(third.Listen("", 65536), "listen tcp :65536: invalid port");
    HTTP::HTTPServer fourth(Echo);
    EXPECT_EQ(fourth.Listen("127.0.0.1", -1), "listen tcp 127.0.0.1:-1: invalid port");
    HTTP::HTTPServer fifth(Echo);
    // Names under .invalid are reserved and do not resolve, so this reaches the lookup step
    // without depending on a real host.
    std::string unresolved = fifth.Listen("no-such-host.invalid", 80);
    // Searching backwards from position 0 can match just at the start, so this tests the prefix.
    // The reason after it comes from the resolver and differs between systems.
    EXPECT_EQ(unresolved.rfind("listen tcp no-such-host.invalid:80: lookup: ", 0), 0u)
        << unresolved;
}

TEST(HTTPServerListen, TheEmptyHostListensOnEveryInterface) {
    HTTP::HTTPServer server(Echo);
    // The empty string is a valid host here and not a failed lookup. The client then comes in over
    // the loopback interface, one of those covered.
    ASSERT_EQ(server.Listen("", 0), "");
    server.Start(1);
    auto response = testhttp::Exchange(server.LocalPort(), testhttp::Get("/any"));
    ASSERT_TRUE(response);
    EXPECT_EQ(response->body, "GET localhost /any");
    server.Stop();
}

TEST(HTTPServerListen, ANameWithBothFamiliesListensOnItsIPv4Address) {
    HTTP::HTTPServer server(Echo);
    // The name may stand for ::1 as well as 127.0.0.1. Had the server taken the IPv6 address, the
    // client below would find nobody listening.
    ASSERT_EQ(server.Listen("localhost", 0), "");
    server.Start(1);
    // The client helper speaks to 127.0.0.1.
    auto response = testhttp::Exchange(server.LocalPort(), testhttp::Get("/local"));
    ASSERT_TRUE(response);
    EXPECT_EQ(response->body, "GET localhost /local");
    server.Stop();
}

// A shared body is the writer's body as it lies; whatever writes after it works on a copy of
// its own, and a file body or another shared body replaces it.
TEST(HTTPResponseWriter, ASharedBodyIsSentAsItLiesAndNeverChanged) {
    auto page = std::make_shared<const std::string>("shared page");
    struct Case {
        const char* name;
        // A plain function pointer is enough, because the lambdas in the table capture nothing.
        // Each one is a step to take after the shared body has been set.
        void (*then)(HTTP::HTTPResponseWriter& writer);
        std::string body;
        // Whether the writer must still point at the page's own bytes after that step, as opposed
        // to holding a copy.
        bool still_shared;
    };
    const Case cases[] = {
        {"alone", [](HTTP::HTTPResponseWriter&) {}, "shared page", true},
        {"then a view", [](HTTP::HTTPResponseWriter& w) { w.Write(std::string_view("+")); },
         "shared page+", false},
        {"then a string", [](HTTP::HTTPResponseWriter& w) { w.Write(std::string("+")); },
         "shared page+", false},
        {"then null", [](HTTP::HTTPResponseWriter& w) { w.WriteShared(nullptr); }, "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HTTP::HTTPResponseWriter writer;
        // Text written earlier must be gone once the shared body is set. If it were kept, the
        // bodies expected in the table would start with it.
        writer.Write("replaced");
        writer.WriteShared(page);
        c.then(writer);
        EXPECT_EQ(writer.Body(), c.body);
        EXPECT_EQ(writer.BodySize(), c.body.size());
        // Equal addresses prove that the page was not copied. After a further write they must
        // differ, since appending in place would change a page that others may be sending.
        EXPECT_EQ(writer.Body().data() == page->data(), c.still_shared);
        EXPECT_EQ(writer.Status(), 200);
        // The page is used by all cases in turn, so a change made by one of them would show here
        // and in the cases after it.
        EXPECT_EQ(*page, "shared page");
    }
}
