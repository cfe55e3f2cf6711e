// The access log's lines, whatever the client sent, and who the client is behind proxies.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "HTTP/HTTPAccessLog.h"
#include "HTTP/HTTPAddress.h"
#include "HTTP/HTTPObserver.h"
#include "Support/TempTree.h"

namespace {

using HTTP::HTTPAccessLog;
using HTTP::HTTPExchange;

// make_address throws on malformed text, so a mistyped address in a table fails its test with an
// exception instead of passing on a default address.
boost::asio::ip::address Address(const std::string& text) {
    return boost::asio::ip::make_address(text);
}

// The baseline the tests start from. Each call builds a fresh one, so a test changes only the
// fields it is about and the expected lines share the rest.
HTTPExchange Exchange() {
    HTTPExchange exchange;
    exchange.status = 200;
    exchange.body_bytes = 512;
    exchange.duration = std::chrono::microseconds(1234);
    // 2026-12-17 21:54:00 UTC.
    exchange.began = std::chrono::system_clock::from_time_t(1797544440);
    exchange.method = "GET";
    exchange.target = "/a?b=c";
    // Major and minor version in one number: 11 is logged as HTTP/1.1, and the case below that
    // sets 10 expects HTTP/1.0.
    exchange.version = 11;
    exchange.peer = Address("192.0.2.7");
    exchange.referer = "https://example.com/";
    exchange.user_agent = "curl/8.0";
    return exchange;
}

// The expected lines spell out the hour and the offset, so they hold only with the local zone
// pinned. tzset makes the C library pick up the changed TZ, which applies to the whole process.
class LocalTimeIsUTC : public ::testing::Test {
  protected:
    void SetUp() override {
        ::setenv("TZ", "UTC", 1);
        ::tzset();
    }
};

TEST_F(LocalTimeIsUTC, CombinedLinesKeepEveryFieldQuotedAndOnOneLine) {
    const struct {
        const char* what;
        // A plain function pointer: the lambdas in the table convert to it only as long as they
        // capture nothing.
        void (*change)(HTTPExchange&);
        std::string line;
    } cases[] = {
        {"a plain request", [](HTTPExchange&) {},
         "192.0.2.7 - - [17/Dec/2026:21:54:00 +0000] \"GET /a?b=c HTTP/1.1\" 200 512 "
         "\"https://example.com/\" \"curl/8.0\"\n"},
        {"quotes, backslashes, control and high bytes",
         [](HTTPExchange& e) {
             // After the slash come a quote, a backslash and a line feed. The first two gain a
             // backslash and the line feed becomes \x0a, so the target can neither end its quoted
             // field nor start a second line.
             e.target = "/\"x\\\n";
             // The last two bytes are one UTF-8 character, yet each is escaped by itself as \xc3
             // and \xa9: this format works on bytes, not characters.
             e.user_agent = "A\"B\x01\xC3\xA9";
         },
         "192.0.2.7 - - [17/Dec/2026:21:54:00 +0000] \"GET /\\\"x\\\\\\x0a HTTP/1.1\" 200 512 "
         "\"https://example.com/\" \"A\\\"B\\x01\\xc3\\xa9\"\n"},
        {"no referer, no agent, HTTP/1.0, a HEAD",
         [](HTTPExchange& e) {
             e.referer = "";
             e.user_agent = "";
             e.version = 10;
             e.method = "HEAD";
             e.body_bytes = 0;
         },
         "192.0.2.7 - - [17/Dec/2026:21:54:00 +0000] \"HEAD /a?b=c HTTP/1.0\" 200 0 \"-\" "
         "\"-\"\n"},
        {"no request line read (a head too large)",
         [](HTTPExchange& e) {
             // With no method the whole request line becomes a single "-". The version is still 11
             // from the baseline but must not show up.
             e.method = "";
             e.target = "";
             e.status = 431;
             e.body_bytes = 0;
             e.referer = "";
             e.user_agent = "";
         },
         "192.0.2.7 - - [17/Dec/2026:21:54:00 +0000] \"-\" 431 0 \"-\" \"-\"\n"},
    };
    for (const auto& c : cases) {
        HTTPExchange exchange = Exchange();
        c.change(exchange);
        // The client is passed in as text rather than taken from the peer, since behind a proxy
        // the two differ.
        EXPECT_EQ(HTTPAccessLog::FormatCombined(exchange, "192.0.2.7"), c.line) << c.what;
    }
}

TEST_F(LocalTimeIsUTC, JSONLinesAreValidJSONWithTheDurationAndVersions) {
    HTTPExchange exchange = Exchange();
    exchange.tls_version = "TLSv1.3";
    // A lone 0xff byte is not valid UTF-8, which JSON text must be, so it cannot be copied through
    // as it stands.
    exchange.target = "/\"\xff\n";
    const std::string line = HTTPAccessLog::FormatJSON(exchange, "192.0.2.7");
    ASSERT_EQ(line.back(), '\n');
    // The first line feed found is the last byte, so the one inside the target was escaped and the
    // record stays on one line.
    EXPECT_EQ(line.find('\n'), line.size() - 1);
    const nlohmann::json object = nlohmann::json::parse(line);
    EXPECT_EQ(object["time"], "2026-12-17T21:54:00+00:00");
    EXPECT_EQ(object["client"], "192.0.2.7");
    EXPECT_EQ(object["method"], "GET");
    // The 0xff byte comes back as the character U+00FF, the code point of the same value, while
    // the quote and the line feed survive the round trip unchanged.
    EXPECT_EQ(object["target"], "/\"\u00ff\n");
    EXPECT_EQ(object["protocol"], "HTTP/1.1");
    EXPECT_EQ(object["status"], 200);
    EXPECT_EQ(object["bytes"], 512);
    EXPECT_EQ(object["duration_us"], 1234);
    EXPECT_EQ(object["tls"], "TLSv1.3");
    EXPECT_EQ(object["user_agent"], "curl/8.0");
    EXPECT_EQ(object["complete"], true);
}

TEST(AccessLogClient, TheLastUntrustedHopBehindTrustedProxies) {
    std::vector<HTTP::HTTPNetwork> trusted;
    for (const char* text : {"10.0.0.0/8", "192.0.2.1", "2001:db8::/32"}) {
        std::string error;
        auto network = HTTP::ParseNetwork(text, error);
        ASSERT_TRUE(network) << text << ": " << error;
        trusted.push_back(*network);
    }
    const HTTP::HTTPResponseObserver observer("test-client", nullptr, trusted);
    const struct {
        std::string peer;
        std::string forwarded_for;
        std::string client;
    } cases[] = {
        // An untrusted peer is the client, whatever it claims.
        {"203.0.113.5", "198.51.100.1", "203.0.113.5"},
        // A trusted peer: the last hop that is not a proxy.
        {"10.1.2.3", "198.51.100.1, 203.0.113.9", "203.0.113.9"},
        {"10.1.2.3", "198.51.100.1, 203.0.113.9, 10.9.9.9", "203.0.113.9"},
        {"192.0.2.1", " 198.51.100.1 ,10.0.0.1 ", "198.51.100.1"},
        // Every hop a proxy: the first listed.
        {"10.1.2.3", "10.0.0.2, 10.0.0.1", "10.0.0.2"},
        // A trusted peer without the header is the client it looks like.
        {"10.1.2.3", "", "10.1.2.3"},
        // A hop that is no address: the last trusted one is all that is known.
        {"10.1.2.3", "198.51.100.1, unknown, 10.0.0.7", "10.0.0.7"},
        {"2001:db8::1", "2001:db9::5", "2001:db9::5"},
        // An IPv4 peer on a dual-stack socket is compared and logged as IPv4.
        {"::ffff:10.1.2.3", "198.51.100.1", "198.51.100.1"},
        {"::ffff:203.0.113.5", "198.51.100.1", "203.0.113.5"},
    };
    for (const auto& c : cases) {
        HTTPExchange exchange = Exchange();
        exchange.peer = Address(c.peer);
        exchange.forwarded_for = c.forwarded_for;
        EXPECT_EQ(observer.ClientOf(exchange), c.client) << c.peer << " / " << c.forwarded_for;
    }
}

TEST(AddressSettings, NetworksAndListeningAddresses) {
    const struct {
        std::string text;
        bool network;
    } networks[] = {
        {"10.0.0.0/8", true}, {"192.0.2.7", true},
        {"::1", true},        {"2001:db8::/32", true},
        {"0.0.0.0/0", true},  {"10.0.0.0/33", false},
        {"10.0.0.0/", false}, {"10.0.0.0/8x", false},
        {"proxy", false},     {"", false},
        {"::/129", false},
    };
    for (const auto& c : networks) {
        std::string error;
        EXPECT_EQ(HTTP::ParseNetwork(c.text, error).has_value(), c.network) << c.text;
    }
    std::string error;
    const auto eight = *HTTP::ParseNetwork("10.0.0.0/8", error);
    EXPECT_TRUE(eight.Contains(Address("10.255.0.1")));
    EXPECT_FALSE(eight.Contains(Address("11.0.0.1")));
    EXPECT_FALSE(eight.Contains(Address("::a00:1")));  // not the mapped 10.0.0.1
    // No prefix length means exactly one host, so the neighbouring address is outside.
    const auto one = *HTTP::ParseNetwork("192.0.2.7", error);
    EXPECT_TRUE(one.Contains(Address("192.0.2.7")));
    EXPECT_FALSE(one.Contains(Address("192.0.2.8")));

    // An empty host is accepted, but a port must be given and lie in 1 to 65535; 65536 would wrap
    // to 0 in an unsigned short. An IPv6 host needs brackets, because in "::1:9105" the port
    // cannot be told from another group.
    const struct {
        std::string text;
        bool ok;
        std::string host;
        unsigned short port;
    } addresses[] = {
        {"127.0.0.1:9105", true, "127.0.0.1", 9105},
        {":9105", true, "", 9105},
        {"[::1]:9105", true, "::1", 9105},
        {"localhost:80", true, "localhost", 80},
        {"9105", false, "", 0},
        {"127.0.0.1:", false, "", 0},
        {"127.0.0.1:0", false, "", 0},
        {"127.0.0.1:65536", false, "", 0},
        {"::1:9105", false, "", 0},
        {"[::1]9105", false, "", 0},
    };
    for (const auto& c : addresses) {
        std::string host;
        unsigned short port = 0;
        EXPECT_EQ(HTTP::SplitHostPort(c.text, host, port), c.ok) << c.text;
        // Host and port are compared only after a success; what a refused text leaves in them is
        // not promised.
        if (c.ok) {
            EXPECT_EQ(host, c.host) << c.text;
            EXPECT_EQ(port, c.port) << c.text;
        }
    }
}

TEST(AccessLogFile, LinesReachTheFileAndAReopenFollowsARename) {
    TempTree tree("kovra-access");
    const std::string path = tree.Path("access.log");
    std::string error;
    auto log = HTTPAccessLog::Open(path, HTTPAccessLog::Format::Combined, error);
    ASSERT_TRUE(log) << error;
    // Another server naming the same file shares the log; the other format is refused.
    EXPECT_EQ(HTTPAccessLog::Open(path, HTTPAccessLog::Format::Combined, error), log);
    EXPECT_EQ(HTTPAccessLog::Open(path, HTTPAccessLog::Format::JSON, error), nullptr);
    EXPECT_NE(error.find("other format"), std::string::npos) << error;
    // The parent folders do not exist: opening a log does not create them, and the system's reason
    // has to reach the error text.
    EXPECT_EQ(HTTPAccessLog::Open(tree.Path("no/such/folder/x.log"),
                                  HTTPAccessLog::Format::Combined, error),
              nullptr);
    EXPECT_NE(error.find("No such file or directory"), std::string::npos) << error;

    HTTPExchange exchange = Exchange();
    exchange.target = "/first";
    log->Write(exchange, "192.0.2.7");
    // The path still names the same file here, so this reopen must go on appending: "/first" is
    // looked for in that file at the end.
    HTTP::ReopenAccessLogs();
    // A rename changes the name only; an open descriptor keeps pointing at the same file, which is
    // why "/second" lands in access.log.1.
    std::filesystem::rename(path, tree.Path("access.log.1"));
    exchange.target = "/second";
    log->Write(exchange, "192.0.2.7");
    // Written to the renamed file: the log still has it open.
    HTTP::FlushAccessLogs();
    exchange.target = "/third";
    // This must come after the rename and the flush: "/second" is then already in the old file,
    // and opening the path again creates a new access.log for "/third".
    HTTP::ReopenAccessLogs();
    log->Write(exchange, "192.0.2.7");
    // The files are read only after a flush, so the checks do not depend on when written lines
    // reach the disk.
    HTTP::FlushAccessLogs();
    const std::string old_file = tree.Read("access.log.1");
    const std::string new_file = tree.Read("access.log");
    EXPECT_NE(old_file.find("/first"), std::string::npos) << old_file;
    EXPECT_NE(old_file.find("/second"), std::string::npos) << old_file;
    EXPECT_EQ(new_file.find("/second"), std::string::npos) << new_file;
    EXPECT_NE(new_file.find("/third"), std::string::npos) << new_file;
}

}  // namespace
