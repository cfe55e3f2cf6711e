// HTTPS in process: an HTTPServer with a certificate made at test time, and a TLS client over
// loopback. The versions, ciphers and protocols it accepts and refuses, the same request
// handling as plain HTTP (keep-alive, pipelining, 100-continue, large bodies from memory and
// from disk), the handshake timeout, a client that does not read, a graceful stop, and the
// certificate problems that keep a server from listening.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "HTTP/HTTPResponseWriter.h"
#include "HTTP/HTTPServer.h"
#include "Support/HTTPClient.h"
#include "Support/ServerFixture.h"
#include "Support/TLSClient.h"

using namespace std::chrono_literals;

namespace {

constexpr std::size_t kFileSize = 5 * 1024 * 1024 + 123;

std::string Region(const std::string& prefix, std::uint64_t offset, std::uint64_t length) {
    return prefix + "/" + std::to_string(offset) + "/" + std::to_string(length);
}

// "/echo..." answers "<method> <target>" from memory, "/deferred" from the work pool;
// "/file/<offset>/<length>" that region of `path` through WriteFile, "/memory/<offset>/<length>"
// that region of `content` from memory, "/shared" the whole of `content` as one body shared by
// every answer.
HTTP::HTTPHandler Handler(std::string path, std::string content) {
    auto shared = std::make_shared<const std::string>(content);
    return [path, content, shared](HTTP::HTTPResponseWriter& writer,
                                   const HTTP::HTTPRequest& request) {
        if (request.Target == "/shared") return writer.WriteShared(shared);
        unsigned long long offset = 0, length = 0;
        if (std::sscanf(request.Target.c_str(), "/file/%llu/%llu", &offset, &length) == 2) {
            writer.WriteFile(::open(path.c_str(), O_RDONLY | O_CLOEXEC), offset, length);
        } else if (std::sscanf(request.Target.c_str(), "/memory/%llu/%llu", &offset, &length) ==
                   2) {
            writer.Write(std::string_view(content).substr(offset, length));
        } else if (request.Target == "/deferred") {
            // Filled on the work pool; the answer goes back through the connection's loop.
            writer.Defer([](HTTP::HTTPResponseWriter& later) { later.Write("from the pool"); });
        } else {
            writer.Write(request.Method + " " + request.Target);
        }
    };
}

class TLSServerTest : public testing::Test {
  protected:
    TLSServerTest()
        : certificate_(testtls::MakeCertificate(tree_)),
          content_(servertest::PatternBytes(kFileSize)),
          file_(tree_.Write("body.bin", content_)) {}

    void StartServer(HTTP::HTTPLimits limits = HTTP::HTTPLimits(), bool http2 = true) {
        StartServerWith([http2](HTTP::HTTPListenOptions& options) { options.http2 = http2; },
                        limits);
    }
    // The test's certificate, with the listen options `adjust` sets besides.
    void StartServerWith(const std::function<void(HTTP::HTTPListenOptions&)>& adjust,
                         HTTP::HTTPLimits limits = HTTP::HTTPLimits()) {
        ASSERT_TRUE(certificate_.ok) << "the openssl command could not make a certificate";
        server_ = std::make_unique<HTTP::HTTPServer>(Handler(file_, content_), limits);
        HTTP::HTTPListenOptions options;
        options.certificate = certificate_.certificate;
        options.certificate_key = certificate_.key;
        adjust(options);
        ASSERT_EQ(server_->Listen("127.0.0.1", 0, options), "");
        port_ = server_->LocalPort();
        server_->Start(2);
    }
    void TearDown() override {
        if (server_) server_->Stop();
    }
    // The client of most tests: any version the server takes, the certificate checked.
    testtls::ClientOptions Trusting() const {
        testtls::ClientOptions options;
        options.trust = certificate_.certificate;
        return options;
    }
    void ExpectStillServing() {
        testtls::Connection connection(port_, Trusting());
        ASSERT_TRUE(connection.Ok()) << connection.Error();
        ASSERT_TRUE(connection.Send(testhttp::Get("/echo")));
        auto response = connection.Read();
        ASSERT_TRUE(response);
        EXPECT_EQ(response->body, "GET /echo");
    }

    TempTree tree_{"kovra-tls"};
    testtls::Certificate certificate_;
    std::string content_;
    std::string file_;
    std::unique_ptr<HTTP::HTTPServer> server_;
    int port_ = 0;
};

}  // namespace

TEST_F(TLSServerTest, ModernVersionsCiphersAndHTTP11Only) {
    // HTTP/1.1 only: the server's `http2` setting off.
    StartServer(HTTP::HTTPLimits(), false);
    const std::string http11("\x08http/1.1", 9);
    const std::string h2("\x02h2", 3);
    struct Case {
        const char* name;
        int min_version;
        int max_version;
        std::string ciphers;
        std::string alpn;
        bool accepted;
        const char* version;
        const char* protocol;
    };
    const Case cases[] = {
        {"TLS 1.3", TLS1_3_VERSION, TLS1_3_VERSION, "ALL", http11, true, "TLSv1.3", "http/1.1"},
        {"TLS 1.2", TLS1_2_VERSION, TLS1_2_VERSION, "ALL", http11, true, "TLSv1.2", "http/1.1"},
        {"h2 offered first", TLS1_VERSION, TLS1_3_VERSION, "ALL", h2 + http11, true, "TLSv1.3",
         "http/1.1"},
        {"no ALPN at all", TLS1_VERSION, TLS1_3_VERSION, "ALL", "", true, "TLSv1.3", ""},
        {"TLS 1.1", TLS1_VERSION, TLS1_1_VERSION, "ALL:@SECLEVEL=0", http11, false, "", ""},
        {"TLS 1.0", TLS1_VERSION, TLS1_VERSION, "ALL:@SECLEVEL=0", http11, false, "", ""},
        {"TLS 1.2 CBC cipher", TLS1_2_VERSION, TLS1_2_VERSION, "ECDHE-ECDSA-AES128-SHA", http11,
         false, "", ""},
        {"only h2 offered", TLS1_VERSION, TLS1_3_VERSION, "ALL", h2, false, "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testtls::ClientOptions options = Trusting();
        options.min_version = c.min_version;
        options.max_version = c.max_version;
        options.ciphers = c.ciphers;
        options.alpn = c.alpn;
        testtls::Connection connection(port_, options);
        ASSERT_EQ(connection.Ok(), c.accepted) << connection.Error();
        if (!c.accepted) {
            // Refused by the server, with an alert, not by the client's own settings.
            EXPECT_NE(connection.Error().find("alert"), std::string::npos) << connection.Error();
            continue;
        }
        EXPECT_EQ(connection.Version(), c.version);
        EXPECT_EQ(connection.Protocol(), c.protocol);
        if (connection.Version() == "TLSv1.2") {
            const std::string cipher = connection.Cipher();
            EXPECT_EQ(cipher.rfind("ECDHE-", 0), 0u) << cipher;
            EXPECT_TRUE(cipher.find("GCM") != std::string::npos ||
                        cipher.find("CHACHA20") != std::string::npos)
                << cipher;
        }
        ASSERT_TRUE(connection.Send(testhttp::Get("/echo")));
        auto response = connection.Read();
        ASSERT_TRUE(response);
        EXPECT_EQ(response->status, 200);
        EXPECT_EQ(response->body, "GET /echo");
    }
}

TEST_F(TLSServerTest, KeepAlivePipeliningContinueAndDeferredWorkAsOnPlainHTTP) {
    StartServer();
    testtls::Connection connection(port_, Trusting());
    ASSERT_TRUE(connection.Ok()) << connection.Error();
    for (const char* target : {"/echo/one", "/deferred", "/echo/two"}) {
        ASSERT_TRUE(connection.Send(testhttp::Get(target)));
        auto response = connection.Read();
        ASSERT_TRUE(response);
        EXPECT_EQ(response->body, target == std::string("/deferred")
                                      ? std::string("from the pool")
                                      : std::string("GET ") + target);
        EXPECT_FALSE(response->Has("connection"));
    }
    // Three requests in one record: the later ones wait decrypted inside the TLS layer while
    // the first is answered.
    ASSERT_TRUE(connection.Send(
        "GET /echo/a HTTP/1.1\r\nHost: a\r\n\r\nHEAD /echo/b HTTP/1.1\r\nHost: a\r\n\r\n"
        "POST /echo/c HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\n\r\nhello"));
    auto first = connection.Read();
    auto second = connection.Read(true);
    auto third = connection.Read();
    ASSERT_TRUE(first && second && third);
    EXPECT_EQ(first->body, "GET /echo/a");
    EXPECT_EQ(second->Header("content-length"), "12");
    EXPECT_EQ(third->body, "POST /echo/c");

    ASSERT_TRUE(connection.Send(
        "POST /echo/d HTTP/1.1\r\nHost: a\r\nExpect: 100-continue\r\nContent-Length: 4\r\n\r\n"));
    auto interim = connection.Read();
    ASSERT_TRUE(interim);
    EXPECT_EQ(interim->status, 100);
    ASSERT_TRUE(connection.Send("body"));
    auto after = connection.Read();
    ASSERT_TRUE(after);
    EXPECT_EQ(after->body, "POST /echo/d");
}

TEST_F(TLSServerTest, LargeBodiesFromDiskAndMemoryArriveIntact) {
    StartServer();
    struct Case {
        const char* name;
        std::string target;
        std::uint64_t offset;
        std::uint64_t length;
    };
    const Case cases[] = {
        {"whole file", Region("/file", 0, kFileSize), 0, kFileSize},
        {"file region across pieces", Region("/file", 1000, 3 * 1024 * 1024 + 7), 1000,
         3 * 1024 * 1024 + 7},
        {"one record's worth", Region("/file", 16 * 1024, 16 * 1024), 16 * 1024, 16 * 1024},
        {"just over 64 KiB", Region("/file", 5, 64 * 1024 + 1), 5, 64 * 1024 + 1},
        {"file tail", Region("/file", kFileSize - 10, 10), kFileSize - 10, 10},
        {"memory", Region("/memory", 3, 2 * 1024 * 1024), 3, 2 * 1024 * 1024},
    };
    // One kept-alive connection: a body that ran over its length would spoil the next.
    testtls::Connection connection(port_, Trusting());
    ASSERT_TRUE(connection.Ok()) << connection.Error();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(connection.Send(testhttp::Get(c.target)));
        auto response = connection.Read();
        ASSERT_TRUE(response);
        EXPECT_EQ(response->Header("content-length"), std::to_string(c.length));
        EXPECT_TRUE(response->body == content_.substr(c.offset, c.length))
            << "body of " << response->body.size() << " bytes differs";
    }
}

TEST_F(TLSServerTest, PlainTextSilenceAndStalledHandshakesAreClosed) {
    HTTP::HTTPLimits limits;
    // The head timeout stays at its 30 s: a close within seconds is the handshake timeout's.
    limits.handshake_timeout = 300ms;
    StartServer(limits);
    struct Case {
        const char* name;
        std::string sent;
    };
    const Case cases[] = {
        {"plain-text request", testhttp::Get("/echo")},
        {"silent client", ""},
        // The start of a ClientHello record whose rest never comes.
        {"stalled handshake", std::string("\x16\x03\x01\x00\xc8\x01\x00\x00\xc4\x03\x03", 11)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testhttp::Connection raw(port_);
        ASSERT_TRUE(raw.Ok());
        ASSERT_TRUE(raw.Send(c.sent));
        EXPECT_TRUE(raw.WaitClosed(5000ms));
        // Whatever came back is no HTTP answer.
        EXPECT_EQ(raw.Pending().find("HTTP/"), std::string::npos);
    }
    ExpectStillServing();
}

TEST_F(TLSServerTest, TheWriteTimeoutCountsFromTheLastPieceTaken) {
    HTTP::HTTPLimits limits;
    limits.write_timeout = 400ms;
    StartServer(limits);
    testtls::ClientOptions options = Trusting();
    options.receive_buffer = 16 * 1024;

    for (const std::string prefix : {"/file", "/memory"}) {
        SCOPED_TRACE(prefix);
        // Reading on, a piece at a time, for longer than the write timeout: served whole.
        testtls::Connection steady(port_, options);
        ASSERT_TRUE(steady.Ok()) << steady.Error();
        ASSERT_TRUE(steady.Send(testhttp::Get(Region(prefix, 0, 2 * 1024 * 1024))));
        const auto start = servertest::Clock::now();
        while (servertest::Clock::now() - start < 1200ms) {
            ASSERT_TRUE(steady.ReadSome());
            std::this_thread::sleep_for(50ms);
        }
        auto response = steady.Read();
        ASSERT_TRUE(response);
        EXPECT_TRUE(response->body == content_.substr(0, 2 * 1024 * 1024));

        // Not reading at all: dropped long before the body could be out.
        testtls::Connection stalled(port_, options);
        ASSERT_TRUE(stalled.Ok()) << stalled.Error();
        ASSERT_TRUE(stalled.Send(testhttp::Get(Region(prefix, 0, kFileSize))));
        std::this_thread::sleep_for(1500ms);
        std::size_t raw = 0;
        char buffer[65536];
        ssize_t got = 0;
        while ((got = ::recv(stalled.Fd(), buffer, sizeof buffer, 0)) > 0)
            raw += static_cast<std::size_t>(got);
        // The end of the stream (or a reset), not the client's own receive timeout.
        EXPECT_TRUE(got == 0 || errno == ECONNRESET) << std::strerror(errno);
        EXPECT_LT(raw, kFileSize);
    }
    ExpectStillServing();
}

// A body shared by every answer is encrypted record by record from where it lies: a client
// that stops reading holds up no other, and each gets the bytes whole.
TEST_F(TLSServerTest, ASharedBodyGoesWholeToEveryClient) {
    StartServer();
    testtls::ClientOptions small = Trusting();
    small.receive_buffer = 4096;
    testtls::Connection stalled(port_, small);
    ASSERT_TRUE(stalled.Ok()) << stalled.Error();
    ASSERT_TRUE(stalled.Send(testhttp::Get("/shared")));
    ASSERT_TRUE(stalled.ReadSome());
    for (int i = 0; i < 3; ++i) {
        testtls::Connection reader(port_, Trusting());
        ASSERT_TRUE(reader.Ok()) << reader.Error();
        ASSERT_TRUE(reader.Send(testhttp::Get("/shared")));
        auto answer = reader.Read();
        ASSERT_TRUE(answer);
        EXPECT_TRUE(answer->body == content_) << i;
    }
    auto rest = stalled.Read();
    ASSERT_TRUE(rest);
    EXPECT_TRUE(rest->body == content_);
}

TEST_F(TLSServerTest, AGracefulStopWaitsForNoIdleOrSilentClient) {
    StartServer();
    testtls::Connection kept(port_, Trusting());
    ASSERT_TRUE(kept.Ok()) << kept.Error();
    ASSERT_TRUE(kept.Send(testhttp::Get("/echo")));
    ASSERT_TRUE(kept.Read());
    testhttp::Connection silent(port_);
    ASSERT_TRUE(silent.Ok());
    std::this_thread::sleep_for(100ms);

    // Far within the grace: neither connection is waited for.
    const auto start = servertest::Clock::now();
    server_->Shutdown(30s);
    EXPECT_LT(servertest::Clock::now() - start, 10s);
    EXPECT_TRUE(kept.WaitClosed());
    EXPECT_TRUE(silent.WaitClosed(5000ms));
}

TEST_F(TLSServerTest, OnlyCheapKeyExchangeGroupsAreOffered) {
    StartServer();
    for (const char* groups : {"X25519", "P-256", "P-384"}) {
        testtls::ClientOptions options = Trusting();
        options.groups = groups;
        testtls::Connection connection(port_, options);
        EXPECT_TRUE(connection.Ok()) << groups << ": " << connection.Error();
    }
    // Groups a client could pick to make every handshake cost far more are not offered.
    for (const char* groups : {"P-521", "X448", "ffdhe2048", "ffdhe8192"}) {
        testtls::ClientOptions options = Trusting();
        options.groups = groups;
        testtls::Connection connection(port_, options);
        EXPECT_FALSE(connection.Ok()) << groups;
    }
}

TEST_F(TLSServerTest, HSTSIsSentWithEveryAnswerErrorsIncluded) {
    StartServerWith([](HTTP::HTTPListenOptions& options) { options.hsts = 31536000; });
    for (const char* request : {"GET /echo HTTP/1.1\r\nHost: localhost\r\n\r\n",
                                "GET /deferred HTTP/1.1\r\nHost: localhost\r\n\r\n",
                                "GET / HTTP/1.1\r\nHost: a b\r\n\r\n"}) {
        testtls::Connection connection(port_, Trusting());
        ASSERT_TRUE(connection.Ok()) << connection.Error();
        ASSERT_TRUE(connection.Send(request));
        auto response = connection.Read();
        ASSERT_TRUE(response) << request;
        EXPECT_EQ(response->Header("strict-transport-security"), "max-age=31536000") << request;
    }
    // Without the setting nothing is sent.
    server_->Stop();
    StartServer();
    testtls::Connection connection(port_, Trusting());
    ASSERT_TRUE(connection.Send("GET /echo HTTP/1.1\r\nHost: localhost\r\n\r\n"));
    auto response = connection.Read();
    ASSERT_TRUE(response);
    EXPECT_FALSE(response->Has("strict-transport-security"));
}

TEST_F(TLSServerTest, TheServerNameChoosesTheCertificate) {
    ASSERT_TRUE(certificate_.ok);
    const auto [a, a_key] = testtls::MakeCertificateFor(tree_, "site-a", "DNS:a.test");
    const auto [b, b_key] = testtls::MakeCertificateFor(tree_, "site-b", "DNS:*.b.test,DNS:B.test");
    ASSERT_FALSE(a.empty() || b.empty());
    StartServerWith([&](HTTP::HTTPListenOptions& options) {
        options.certificates = {{a, a_key}, {b, b_key}};
    });
    const struct {
        const char* server_name;
        const char* presented;
    } cases[] = {
        {"a.test", "site-a"},
        {"A.TEST", "site-a"},
        {"www.b.test", "site-b"},
        {"b.test", "site-b"},
        {"x.y.b.test", "localhost"},  // a wildcard stands for one
                                      // label only
        {"other.test", "localhost"},
        {"", "localhost"},
        {"localhost", "localhost"},
    };
    for (const auto& c : cases) {
        testtls::ClientOptions client;
        client.server_name = c.server_name;
        testtls::Connection connection(port_, client);
        ASSERT_TRUE(connection.Ok()) << c.server_name << ": " << connection.Error();
        EXPECT_EQ(connection.PeerName(), c.presented) << c.server_name;
        // The request is served whichever certificate was chosen.
        ASSERT_TRUE(connection.Send("GET /echo HTTP/1.1\r\nHost: x\r\n\r\n"));
        auto response = connection.Read();
        ASSERT_TRUE(response) << c.server_name;
        EXPECT_EQ(response->body, "GET /echo");
    }
}

TEST_F(TLSServerTest, TicketsResumeAcrossOneKeyRotationNotTwo) {
    // Session times are whole seconds: two make the steps below stand clear of rounding.
    StartServerWith([](HTTP::HTTPListenOptions& options) { options.ticket_key_rotation = 2s; });
    struct Client {
        const char* name;
        testtls::ClientOptions options;
        SSL_SESSION* session = nullptr;
    };
    std::vector<Client> clients = {{"TLS 1.2", Trusting()}, {"TLS 1.3", Trusting()}};
    clients[0].options.min_version = clients[0].options.max_version = TLS1_2_VERSION;
    clients[1].options.min_version = clients[1].options.max_version = TLS1_3_VERSION;
    // A ticket from a first connection of each (under TLS 1.3 it follows the handshake).
    for (Client& client : clients) {
        testtls::Connection first(port_, client.options);
        ASSERT_TRUE(first.Send("GET /echo HTTP/1.1\r\nHost: x\r\n\r\n") && first.Read());
        client.session = first.Session();
        ASSERT_NE(client.session, nullptr) << client.name;
        client.options.resume = client.session;
    }
    const auto sealed = std::chrono::steady_clock::now();
    auto resumed = [&](Client& client) {
        testtls::Connection connection(port_, client.options);
        EXPECT_TRUE(connection.Ok()) << client.name << ": " << connection.Error();
        // A resumed connection shares the session: left without a shutdown, it would make
        // OpenSSL mark that session spent.
        SSL_SESSION_free(connection.Session());
        return connection.Resumed();
    };
    for (Client& client : clients) EXPECT_TRUE(resumed(client)) << client.name << " at once";
    // One rotation later the key that sealed the tickets still opens them.
    std::this_thread::sleep_until(sealed + 2300ms);
    for (Client& client : clients)
        EXPECT_TRUE(resumed(client)) << client.name << " after one rotation";
    // Two periods after they were sealed, no live key opens them: a full handshake.
    std::this_thread::sleep_until(sealed + 4600ms);
    for (Client& client : clients)
        EXPECT_FALSE(resumed(client)) << client.name << " after two rotations";
    for (Client& client : clients) SSL_SESSION_free(client.session);
}

// A connection accepted before the stop whose handshake starts only after it (a client a
// little late, the last of a listener's queue in a handover) is answered like a plain
// connection's first request, from memory and from the work pool alike; an idle kept
// connection is closed at once, long before such a fresh one's while runs out.
TEST_F(TLSServerTest, AHandshakeBegunDuringAStopIsAnsweredAndAKeptIdleConnectionClosesAtOnce) {
    StartServer();
    for (const char* target : {"/echo", "/deferred"}) {
        SCOPED_TRACE(target);
        testtls::Connection kept(port_, Trusting());
        ASSERT_TRUE(kept.Ok()) << kept.Error();
        ASSERT_TRUE(kept.Send(testhttp::Get("/echo")));
        ASSERT_TRUE(kept.Read());
        testhttp::Connection silent(port_);
        ASSERT_TRUE(silent.Ok());

        std::thread stopping;
        testtls::ClientOptions late = Trusting();
        late.after_connect = [&] {
            stopping = std::thread([this] { server_->Shutdown(30s); });
            std::this_thread::sleep_for(100ms);
        };
        testtls::Connection fresh(port_, late);
        ASSERT_TRUE(fresh.Ok()) << fresh.Error();
        ASSERT_TRUE(fresh.Send(testhttp::Get(target)));
        auto answer = fresh.Read();
        ASSERT_TRUE(answer) << "no answer for a handshake begun during the stop";
        EXPECT_EQ(answer->status, 200);
        EXPECT_EQ(answer->Header("connection"), "close");
        EXPECT_EQ(answer->body, std::string(target) == "/echo" ? "GET /echo" : "from the pool");

        // The kept connection was closed when the stop began, not after a fresh one's while
        // (2 s): its end is there to be read well within that.
        pollfd ended{kept.Fd(), POLLIN, 0};
        EXPECT_EQ(::poll(&ended, 1, 1000), 1) << "the kept connection is still open";
        EXPECT_TRUE(kept.WaitClosed());
        EXPECT_TRUE(silent.WaitClosed(5000ms));
        stopping.join();
        server_->Stop();
        if (std::string(target) == "/echo") StartServer();
    }
}

TEST(TLSListen, CertificateProblemsAreNamedAndNothingListens) {
    TempTree tree("kovra-tls");
    const testtls::Certificate made = testtls::MakeCertificate(tree);
    ASSERT_TRUE(made.ok) << "the openssl command could not make a certificate";
    const std::string encrypted = tree.Path("encrypted-key.pem");
    ASSERT_EQ(
        std::system(("openssl pkey -in '" + made.key + "' -aes128 -passout pass:secret -out '" +
                     encrypted + "' >/dev/null 2>&1")
                        .c_str()),
        0);
    const std::string text = tree.Write("text.pem", "hello\n");
    const std::string missing = tree.Path("missing.pem");
    const std::string folder = tree.Mkdir("folder.pem");
    const std::string cut = tree.Write("cut.pem", tree.Read("cert.pem").substr(0, 200));

    struct Case {
        const char* name;
        std::string certificate;
        std::string key;
        std::string error;  // after "listen tcp 127.0.0.1:0: "
    };
    const Case cases[] = {
        {"only the certificate", made.certificate, "", "certificate_key not set"},
        {"only the key", "", made.key, "certificate not set"},
        {"missing certificate", missing, made.key,
         "certificate " + missing + ": No such file or directory"},
        {"missing key", made.certificate, missing,
         "certificate_key " + missing + ": No such file or directory"},
        {"a folder", folder, made.key, "certificate " + folder + ": Is a directory"},
        {"certificate not PEM", text, made.key,
         "certificate " + text + ": no PEM certificate found"},
        {"key not PEM", made.certificate, text,
         "certificate_key " + text + ": no PEM private key found"},
        {"certificate cut short", cut, made.key, "certificate " + cut + ": "},
        {"key of another certificate", made.certificate, made.other_key,
         "certificate_key " + made.other_key + ": does not match the certificate " +
             made.certificate},
        {"encrypted key", made.certificate, encrypted,
         "certificate_key " + encrypted +
             ": the key is encrypted; only an unencrypted key can be read"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HTTP::HTTPServer server([](HTTP::HTTPResponseWriter&, const HTTP::HTTPRequest&) {});
        HTTP::HTTPListenOptions options;
        options.certificate = c.certificate;
        options.certificate_key = c.key;
        const std::string error = server.Listen("127.0.0.1", 0, options);
        const std::string expected = "listen tcp 127.0.0.1:0: " + c.error;
        // The same problem in a further pair of the list is named by its place there.
        HTTP::HTTPServer listed([](HTTP::HTTPResponseWriter&, const HTTP::HTTPRequest&) {});
        HTTP::HTTPListenOptions in_list;
        in_list.certificate = made.certificate;
        in_list.certificate_key = made.key;
        in_list.certificates = {{made.certificate, made.key}, {c.certificate, c.key}};
        const std::string listed_error = listed.Listen("127.0.0.1", 0, in_list);
        EXPECT_EQ(listed_error.substr(0, 42),
                  "listen tcp 127.0.0.1:0: certificates[1] " + c.error.substr(0, 2));
        EXPECT_EQ(listed.LocalPort(), 0);
        // Where OpenSSL's reason follows, only the part before it is ours to fix.
        if (c.error.back() == ' ') {
            EXPECT_EQ(error.substr(0, expected.size()), expected);
            EXPECT_GT(error.size(), expected.size());
        } else {
            EXPECT_EQ(error, expected);
        }
        EXPECT_EQ(server.LocalPort(), 0);
    }
}
