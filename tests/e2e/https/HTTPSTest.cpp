// The real server with HTTPS server entries: a site served over TLS beside a plain server of
// the same configuration (files, ranges, compression, keep-alive), certificate files found
// where the server finds its other files, broken or half-given certificate settings that stop
// only their own server with an "Error: " line, and idle TLS connections, over HTTP/1.1 and
// h2, that hold no record or frame buffers.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Support/Eventually.h"
#include "Support/Gunzip.h"
#include "Support/HTTPClient.h"
#include "Support/KovraProcess.h"
#include "Support/ServerFixture.h"
#include "Support/TLSClient.h"
#include "e2e/load/Sanitized.h"

using namespace std::chrono_literals;

namespace {

// What the process wrote to standard error apart from its trace: a sanitizer's report, say.
std::string Untraced(const std::string& err) {
    std::istringstream lines(err);
    std::string line, kept;
    while (std::getline(lines, line))
        if (!line.starts_with(">[DEV]>")) kept += line + "\n";
    return kept;
}

std::string Site(const std::string& servers) {
    return R"({"http_servers": {)" + servers + R"(},
               "applications": {"site": {"domains": [""], "paths": ["."],
                   "options": {"plain": {}}, "routes": ["get:/ ./Public * plain"]}}})";
}

std::string Entry(const std::string& name, int port, const std::string& extra = "") {
    return "\"" + name + R"(": {"host": "127.0.0.1", "port": )" + std::to_string(port) + extra +
           "}";
}

std::string Get(const std::string& target, const std::string& fields = "") {
    return "GET " + target + " HTTP/1.1\r\nHost: site.test\r\n" + fields + "\r\n";
}

// The resident size of process `pid` in KiB; 0 when it cannot be read.
long ResidentKiB(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    }
    return 0;
}

std::vector<std::string> SortedLines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    std::sort(lines.begin(), lines.end());
    return lines;
}

}  // namespace

TEST(HTTPS, ServesTheSiteOverTLSBesideAPlainServer) {
    TempTree keys("kovra-https");
    const testtls::Certificate made = testtls::MakeCertificate(keys);
    ASSERT_TRUE(made.ok) << "the openssl command could not make a certificate";
    const int secure = testhttp::FreePort();
    const int plain = testhttp::FreePort();
    // The certificate lies below the working directory, the key below the parent of the
    // executable's folder: both named relative, and found where any file the server reads is.
    KovraProcess kovra(Site(Entry("secure", secure,
                                  R"(, "certificate": "tls/cert.pem",
                                        "certificate_key": "keys/key.pem")") +
                            "," + Entry("plain", plain)));
    kovra.Write("tls/cert.pem", testfs::ReadFile(made.certificate));
    testfs::WriteFile(kovra.Root() / "keys/key.pem", testfs::ReadFile(made.key));
    const std::string big = servertest::PatternBytes(300 * 1024 + 7);
    std::string css;
    while (css.size() < 8 * 1024) css += ".qlo-block { margin: 0 auto; padding: 1em; }\n";
    kovra.Write("Public/hello.txt", "hello");
    kovra.Write("Public/big.bin", big);
    kovra.Write("Public/style.css", css);
    ASSERT_TRUE(kovra.Start());
    ASSERT_TRUE(kovra.WaitPort(secure)) << kovra.Stdout() << kovra.Stderr();
    ASSERT_TRUE(kovra.WaitPort(plain));

    testtls::ClientOptions options;
    options.trust = made.certificate;
    testtls::Connection connection(secure, options);
    ASSERT_TRUE(connection.Ok()) << connection.Error();
    EXPECT_EQ(connection.Protocol(), "http/1.1");

    struct Case {
        const char* name;
        std::string request;
        int status;
        std::string body;  // after gunzip when gzip-encoded
        const char* header;
        std::string value;
    };
    const Case cases[] = {
        {"small file", Get("/hello.txt"), 200, "hello", "content-type", "text/plain"},
        {"file sent from disk in pieces", Get("/big.bin"), 200, big, "accept-ranges", "bytes"},
        {"range", Get("/big.bin", "Range: bytes=70000-70099\r\n"), 206, big.substr(70000, 100),
         "content-range", "bytes 70000-70099/" + std::to_string(big.size())},
        {"compressed", Get("/style.css", "Accept-Encoding: gzip\r\n"), 200, css, "content-encoding",
         "gzip"},
        {"missing", Get("/nothing.txt"), 404, "", "content-length", "0"},
    };
    // All on the one connection: keep-alive as on plain HTTP.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(connection.Send(c.request));
        auto response = connection.Read();
        ASSERT_TRUE(response);
        EXPECT_EQ(response->status, c.status);
        const std::string value = response->Header(c.header);
        EXPECT_EQ(value.substr(0, c.value.size()), c.value);
        const std::string body = response->Header("content-encoding") == "gzip"
                                     ? gzip_test::Gunzip(response->body)
                                     : response->body;
        EXPECT_TRUE(body == c.body) << "body of " << body.size() << " bytes differs";
    }

    // The plain server of the same configuration speaks plain HTTP, and the TLS port nothing
    // but TLS.
    auto over_plain = testhttp::Exchange(plain, Get("/hello.txt"));
    ASSERT_TRUE(over_plain);
    EXPECT_EQ(over_plain->body, "hello");
    testhttp::Connection plain_text(secure);
    ASSERT_TRUE(plain_text.Send(Get("/hello.txt")));
    EXPECT_TRUE(plain_text.WaitClosed(5000ms));
    EXPECT_EQ(plain_text.Pending().find("HTTP/"), std::string::npos);

    EXPECT_EQ(kovra.Stdout(), "");
    EXPECT_EQ(kovra.Stop(), 0) << Untraced(kovra.Stderr());
}

TEST(HTTPS, CertificateProblemsStopOnlyTheirOwnServer) {
    TempTree keys("kovra-https");
    const testtls::Certificate made = testtls::MakeCertificate(keys);
    ASSERT_TRUE(made.ok) << "the openssl command could not make a certificate";
    const std::string text = keys.Write("text.pem", "not a certificate\n");
    const std::string missing = keys.Path("missing.pem");

    struct Case {
        std::string settings;  // members of the entry after its port
        std::string error;     // what follows "Error: listen tcp 127.0.0.1:<port>: "
    };
    const std::vector<Case> cases = {
        {R"(, "certificate": ")" + missing + R"(", "certificate_key": ")" + made.key + "\"",
         "certificate " + missing + ": No such file or directory"},
        {R"(, "certificate": ")" + text + R"(", "certificate_key": ")" + made.key + "\"",
         "certificate " + text + ": no PEM certificate found"},
        {R"(, "certificate": ")" + made.certificate + R"(", "certificate_key": ")" +
             made.other_key + "\"",
         "certificate_key " + made.other_key + ": does not match the certificate " +
             made.certificate},
        {R"(, "http_certificate": ")" + made.certificate + "\"", "certificate_key not set"},
        {R"(, "http_driver_certificate_key": ")" + made.key + "\"", "certificate not set"},
    };
    std::string servers;
    std::vector<std::string> expected;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const int port = testhttp::FreePort();
        servers += Entry("broken" + std::to_string(i), port, cases[i].settings) + ",";
        expected.push_back("Error: listen tcp 127.0.0.1:" + std::to_string(port) + ": " +
                           cases[i].error);
    }
    const int serving = testhttp::FreePort();
    KovraProcess kovra(Site(servers + Entry("serving", serving)));
    kovra.Write("Public/hello.txt", "hello");
    ASSERT_TRUE(kovra.Start());
    ASSERT_TRUE(kovra.WaitPort(serving)) << kovra.Stdout() << kovra.Stderr();
    // One line each, in whatever order the servers started.
    const auto deadline = servertest::Clock::now() + 20s;
    while (SortedLines(kovra.Stdout()).size() < cases.size() &&
           servertest::Clock::now() < deadline) {
        std::this_thread::sleep_for(20ms);
    }
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(SortedLines(kovra.Stdout()), expected);

    auto response = testhttp::Exchange(serving, Get("/hello.txt"));
    ASSERT_TRUE(response);
    EXPECT_EQ(response->body, "hello");
    EXPECT_TRUE(kovra.Running());
    EXPECT_EQ(kovra.Stop(), 0);
}

TEST(HTTPS, IdleConnectionsHoldNoRecordBuffers) {
    if (loadtest::kSanitized) GTEST_SKIP() << "resident sizes bound nothing under AddressSanitizer";
    TempTree keys("kovra-https");
    const testtls::Certificate made = testtls::MakeCertificate(keys);
    ASSERT_TRUE(made.ok) << "the openssl command could not make a certificate";
    struct Case {
        const char* protocol;
        std::string alpn;
        double bound;  // bytes a connection
    };
    const Case cases[] = {
        // Measured at about 17.4 KB a connection; the same server keeping OpenSSL's empty
        // record buffers measured 26.4 KB.
        {"http/1.1", std::string("\x08http/1.1", 9), 23 * 1024.0},
        // Measured at about 22 KB; keeping the protocol library's frame buffer, its empty
        // table of streams and the gathered output, 38 KB.
        {"h2", std::string("\x02h2", 3), 30 * 1024.0},
    };
    // Over h2: the preface, an empty SETTINGS frame and a GET of stream 1 (HEADERS with
    // END_STREAM and END_HEADERS; :method GET and :scheme https indexed, :path and
    // :authority literal).
    const std::string block =
        std::string("\x82\x87\x04\x0a") + "/hello.txt" + "\x01\x09" + "localhost";
    const std::string h2_request = std::string("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n") +
                                   std::string("\0\0\0\x04\0\0\0\0\0", 9) + std::string("\0\0", 2) +
                                   static_cast<char>(block.size()) +
                                   std::string("\x01\x05\0\0\0\x01", 6) + block;
    // Whether the frames in `bytes` end stream 1 (a HEADERS or DATA frame with END_STREAM).
    const auto h2_answered = [](const std::string& bytes) {
        for (std::size_t at = 0; bytes.size() - at >= 9;) {
            const auto byte = [&](std::size_t i) {
                return static_cast<unsigned char>(bytes[at + i]);
            };
            const std::size_t length = byte(0) << 16 | byte(1) << 8 | byte(2);
            if (byte(3) <= 1 && (byte(4) & 1) && byte(8) == 1) return true;
            at += 9 + length;
            if (at > bytes.size()) return false;
        }
        return false;
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.protocol);
        // A fresh server: memory freed by the other case's connections would hide some.
        const int port = testhttp::FreePort();
        KovraProcess kovra(Site(Entry("secure", port,
                                      R"(, "certificate": ")" + made.certificate +
                                          R"(", "certificate_key": ")" + made.key + "\"")));
        kovra.Write("Public/hello.txt", "hello");
        ASSERT_TRUE(kovra.Start());
        ASSERT_TRUE(kovra.WaitPort(port)) << kovra.Stdout() << kovra.Stderr();
        testtls::ClientOptions options;
        options.alpn = c.alpn;
        const bool h2 = std::string(c.protocol) == "h2";
        auto served = [&] {
            auto connection = std::make_unique<testtls::Connection>(port, options);
            if (!connection->Ok() || connection->Protocol() != c.protocol)
                return decltype(connection)();
            if (h2) {
                if (!connection->Send(h2_request)) return decltype(connection)();
                while (!h2_answered(connection->Bytes())) {
                    if (!connection->ReadSome()) return decltype(connection)();
                }
                return connection;
            }
            if (!connection->Send(Get("/hello.txt"))) return decltype(connection)();
            auto response = connection->Read();
            return response && response->body == "hello" ? std::move(connection)
                                                         : decltype(connection)();
        };
        ASSERT_TRUE(served());
        const long before = ResidentKiB(kovra.Pid());
        // Each connection has had its handshake and one answer, and waits for its next request.
        constexpr int kConnections = 400;
        std::vector<std::unique_ptr<testtls::Connection>> idle;
        for (int i = 0; i < kConnections; ++i) {
            idle.push_back(served());
            ASSERT_TRUE(idle.back()) << "connection " << i;
        }
        // An h2 connection gives its buffers back once it has been idle a moment.
        double each = 0;
        long after = 0;
        testwait::Eventually([&] {
            after = ResidentKiB(kovra.Pid());
            each = (after - before) * 1024.0 / kConnections;
            return each < c.bound;
        });
        std::printf("%d idle %s connections: resident %ld KiB -> %ld KiB, %.0f bytes each\n",
                    kConnections, c.protocol, before, after, each);
        EXPECT_LT(each, c.bound);
        EXPECT_EQ(kovra.Stop(), 0);
    }
}

// The TLS library comes in a module loaded for the first HTTPS server: found beside the
// program or in ../lib/kovra from there; a plain server never maps it, and a missing or broken
// module stops only the HTTPS servers, with the reason.
TEST(HTTPS, TheTLSModuleIsLoadedOnlyForHTTPSFromBesideTheProgramOrLibKovra) {
    TempTree keys("kovra-https");
    const testtls::Certificate made = testtls::MakeCertificate(keys);
    ASSERT_TRUE(made.ok) << "the openssl command could not make a certificate";
    enum class Module { Beside, InLib, Missing, Broken };
    struct Case {
        const char* name;
        bool https;  // whether an HTTPS entry is configured
        Module module;
    };
    const Case cases[] = {
        {"plain servers only", false, Module::Beside}, {"beside the program", true, Module::Beside},
        {"in ../lib/kovra", true, Module::InLib},      {"not installed", true, Module::Missing},
        {"not a shared object", true, Module::Broken},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const int secure = testhttp::FreePort();
        const int plain = testhttp::FreePort();
        std::string servers = Entry("plain", plain);
        if (c.https)
            servers += "," + Entry("secure", secure,
                                   R"(, "certificate": ")" + made.certificate +
                                       R"(", "certificate_key": ")" + made.key + "\"");
        KovraProcess kovra(Site(servers));
        kovra.Write("Public/hello.txt", "hello");
        const std::filesystem::path bin = std::filesystem::canonical(kovra.Root() / "bin");
        const std::filesystem::path beside = bin / "kovra-tls.so";
        if (c.module == Module::InLib) {
            std::filesystem::create_directories(kovra.Root() / "lib/kovra");
            std::filesystem::rename(beside, kovra.Root() / "lib/kovra/kovra-tls.so");
        } else if (c.module == Module::Missing) {
            std::filesystem::remove(beside);
        } else if (c.module == Module::Broken) {
            testfs::WriteFile(beside, "not a shared object\n");
        }
        ASSERT_TRUE(kovra.Start());
        ASSERT_TRUE(kovra.WaitPort(plain)) << kovra.Stdout() << kovra.Stderr();
        auto response = testhttp::Exchange(plain, Get("/hello.txt"));
        ASSERT_TRUE(response);
        EXPECT_EQ(response->body, "hello");

        const bool loads = c.https && (c.module == Module::Beside || c.module == Module::InLib);
        if (loads) {
            ASSERT_TRUE(kovra.WaitPort(secure)) << kovra.Stdout();
            testtls::ClientOptions options;
            options.trust = made.certificate;
            testtls::Connection connection(secure, options);
            ASSERT_TRUE(connection.Ok()) << connection.Error();
            ASSERT_TRUE(connection.Send(Get("/hello.txt")));
            auto over_tls = connection.Read();
            ASSERT_TRUE(over_tls);
            EXPECT_EQ(over_tls->body, "hello");
            EXPECT_EQ(kovra.Stdout(), "");
        } else if (c.https) {
            const std::string prefix =
                "Error: listen tcp 127.0.0.1:" + std::to_string(secure) + ": HTTPS support: ";
            ASSERT_TRUE(kovra.WaitStdout(prefix, 20s)) << kovra.Stdout();
            const std::string why = c.module == Module::Missing
                                        ? "kovra-tls.so is not installed in " + bin.string() +
                                              " nor in " + bin.string() + "/../lib/kovra\n"
                                        : beside.string() + ": ";
            EXPECT_EQ(kovra.Stdout().substr(0, prefix.size() + why.size()), prefix + why);
        }
        const std::string maps = testfs::ReadFile("/proc/" + std::to_string(kovra.Pid()) + "/maps");
        EXPECT_EQ(maps.find("kovra-tls.so") != std::string::npos, loads);
        EXPECT_EQ(maps.find("libssl") != std::string::npos, loads);
        EXPECT_EQ(kovra.Stop(), 0) << Untraced(kovra.Stderr());
    }
}

TEST(HTTPS, SeveralSitesOnOnePortByServerNameWithHSTS) {
    TempTree keys("kovra-https-sni");
    const testtls::Certificate made = testtls::MakeCertificate(keys);
    const auto [other, other_key] =
        testtls::MakeCertificateFor(keys, "other-site", "DNS:*.other.test");
    ASSERT_TRUE(made.ok && !other.empty()) << "the openssl command could not make a certificate";
    const int secure = testhttp::FreePort();
    KovraProcess kovra(Site(Entry("secure", secure, R"(, "hsts": 600, "certificates": [
        {"certificate": "tls/cert.pem", "certificate_key": "tls/key.pem"},
        {"certificate": "tls/other.pem", "certificate_key": "tls/other-key.pem"}])")));
    kovra.Write("tls/cert.pem", testfs::ReadFile(made.certificate));
    kovra.Write("tls/key.pem", testfs::ReadFile(made.key));
    kovra.Write("tls/other.pem", testfs::ReadFile(other));
    kovra.Write("tls/other-key.pem", testfs::ReadFile(other_key));
    kovra.Write("Public/hello.txt", "hello");
    ASSERT_TRUE(kovra.Start());
    ASSERT_TRUE(kovra.WaitPort(secure)) << kovra.Stdout() << kovra.Stderr();
    for (const auto& [name, presented] :
         {std::pair{"www.other.test", "other-site"}, std::pair{"localhost", "localhost"},
          std::pair{"unknown.test", "localhost"}}) {
        testtls::ClientOptions options;
        options.server_name = name;
        testtls::Connection connection(secure, options);
        ASSERT_TRUE(connection.Ok()) << name << ": " << connection.Error();
        EXPECT_EQ(connection.PeerName(), presented) << name;
        ASSERT_TRUE(connection.Send(Get("/hello.txt")));
        auto response = connection.Read();
        ASSERT_TRUE(response) << name;
        EXPECT_EQ(response->body, "hello");
        EXPECT_EQ(response->Header("strict-transport-security"), "max-age=600");
    }
    EXPECT_EQ(kovra.Stop(), 0) << Untraced(kovra.Stderr());
}
