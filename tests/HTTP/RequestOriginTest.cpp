// What a handler learns of where a request comes from and what credentials it carries.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "HTTP/HTTPResponseWriter.h"
#include "HTTP/HTTPServer.h"
#include "Support/HTTPClient.h"

namespace {

void EchoOrigin(HTTP::HTTPResponseWriter& writer, const HTTP::HTTPRequest& request) {
    writer.SetHeader("Content-Type", "text/plain");
    writer.Write(request.Peer + "|" + request.Headers.Authorization);
}

TEST(RequestOrigin, PeerAndAuthorizationReachTheHandler) {
    HTTP::HTTPServer server(EchoOrigin, HTTP::HTTPLimits());
    ASSERT_EQ(server.Listen("127.0.0.1", 0), "");
    const int port = server.LocalPort();
    server.Start(1);
    const struct {
        std::string headers;
        std::string body;
    } cases[] = {
        {"", "127.0.0.1|"},
        {"Authorization: Basic YWxpY2U6c2VjcmV0\r\n", "127.0.0.1|Basic YWxpY2U6c2VjcmV0"},
        {"authorization:   Bearer x  \r\n", "127.0.0.1|Bearer x"},
        // Sent twice: joined, so that it reads as one malformed value, never as the first.
        {"Authorization: Basic a\r\nAuthorization: Basic b\r\n", "127.0.0.1|Basic a, Basic b"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.headers);
        auto response =
            testhttp::Exchange(port, "GET / HTTP/1.1\r\nHost: h\r\n" + c.headers + "\r\n");
        ASSERT_TRUE(response);
        EXPECT_EQ(response->body, c.body);
    }
    // Two requests on one connection: the second does not inherit the first's credentials.
    testhttp::Connection kept(port);
    ASSERT_TRUE(
        kept.Send("GET / HTTP/1.1\r\nHost: h\r\nAuthorization: Basic a\r\n\r\n"
                  "GET / HTTP/1.1\r\nHost: h\r\n\r\n"));
    auto first = kept.Read();
    auto second = kept.Read();
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->body, "127.0.0.1|Basic a");
    EXPECT_EQ(second->body, "127.0.0.1|");
    server.Stop();
}

}  // namespace
