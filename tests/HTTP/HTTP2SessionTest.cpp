// HTTP/2 in process: an HTTPS server and a TLS client that speaks raw frames. ALPN's choice,
// streams answered through the same handler (in memory, from the pool, from disk, a failing
// handler), the concurrent-stream, header-list and body limits, the idle timeout, a client
// that stops reading, and a graceful stop that sends GOAWAY and still finishes the stream in
// flight; event streams over h2, and over HTTPS with HTTP/1.1.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <nghttp2/nghttp2.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "HTTP/HTTPEventStream.h"
#include "HTTP/HTTPMetrics.h"
#include "HTTP/HTTPResponseWriter.h"
#include "HTTP/HTTPServer.h"
#include "Support/Eventually.h"
#include "Support/HTTPClient.h"
#include "Support/ServerFixture.h"
#include "Support/TLSClient.h"
#include "e2e/load/Sanitized.h"

using namespace std::chrono_literals;

namespace {

constexpr std::size_t kFileSize = 300 * 1024 + 11;
constexpr std::size_t kHugeSize = 64 * 1024 * 1024;

// Frame types and error codes of the protocol.
constexpr int kData = 0, kHeaders = 1, kRstStream = 3, kSettings = 4, kGoAway = 7,
              kWindowUpdate = 8;
constexpr std::uint32_t kNoError = 0, kRefusedStream = 7;
// What a peer may send before a WINDOW_UPDATE, on a stream and on the connection.
constexpr std::int64_t kDefaultWindow = 65535;

struct Frame {
    int type = 0;
    int flags = 0;
    std::uint32_t stream = 0;
    std::string payload;
};

std::string FrameBytes(int type, int flags, std::uint32_t stream, const std::string& payload) {
    std::string out;
    const std::size_t n = payload.size();
    out += static_cast<char>(n >> 16 & 0xff);
    out += static_cast<char>(n >> 8 & 0xff);
    out += static_cast<char>(n & 0xff);
    out += static_cast<char>(type);
    out += static_cast<char>(flags);
    for (int shift : {24, 16, 8, 0}) out += static_cast<char>(stream >> shift & 0xff);
    return out + payload;
}

// An HPACK integer with a 7-bit prefix (string lengths, no Huffman coding).
void AppendLength(std::string& out, std::size_t n) {
    if (n < 127) {
        out += static_cast<char>(n);
        return;
    }
    out += static_cast<char>(127);
    n -= 127;
    while (n >= 128) {
        out += static_cast<char>(n % 128 + 128);
        n /= 128;
    }
    out += static_cast<char>(n);
}

// A request as one HEADERS frame (END_HEADERS; END_STREAM unless a body follows) of literal
// fields, plus `extra`.
std::string Request(std::uint32_t stream, const std::string& path,
                    const std::vector<std::pair<std::string, std::string>>& extra = {},
                    const std::string& method = "GET", bool body_follows = false) {
    std::vector<std::pair<std::string, std::string>> fields = {
        {":method", method}, {":scheme", "https"}, {":authority", "localhost"}, {":path", path}};
    fields.insert(fields.end(), extra.begin(), extra.end());
    std::string block;
    for (const auto& [name, value] : fields) {
        block += '\0';  // literal without indexing, new name
        AppendLength(block, name.size());
        block += name;
        AppendLength(block, value.size());
        block += value;
    }
    return FrameBytes(kHeaders, (body_follows ? 0 : 0x1) | 0x4, stream, block);
}

// The client's windows as large as they go (SETTINGS_INITIAL_WINDOW_SIZE for streams, a
// WINDOW_UPDATE for the connection): the test reads everything and sends no more updates.
const std::string kPrefaceUnacknowledged =
    std::string("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n") +
    FrameBytes(kSettings, 0, 0, std::string("\0\x04\x7f\xff\xff\xff", 6)) +
    FrameBytes(kWindowUpdate, 0, 0, std::string("\x7f\xff\0\0", 4));
// The same with the server's SETTINGS acknowledged at once: its limits hold.
const std::string kPreface = kPrefaceUnacknowledged + FrameBytes(kSettings, 0x1, 0, "");

std::vector<Frame> Frames(const std::string& bytes) {
    std::vector<Frame> frames;
    std::size_t at = 0;
    while (bytes.size() - at >= 9) {
        const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(bytes[at + i]); };
        const std::size_t length = byte(0) << 16 | byte(1) << 8 | byte(2);
        if (bytes.size() - at - 9 < length) break;
        Frame frame;
        frame.type = byte(3);
        frame.flags = byte(4);
        frame.stream = (byte(5) & 0x7f) << 24 | byte(6) << 16 | byte(7) << 8 | byte(8);
        frame.payload = bytes.substr(at + 9, length);
        frames.push_back(std::move(frame));
        at += 9 + length;
    }
    return frames;
}

std::uint32_t Word(const std::string& payload, std::size_t at) {
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < 4; ++i)
        value = value << 8 | static_cast<unsigned char>(payload.at(at + i));
    return value;
}

// What one stream got: its DATA bytes and whether it ended, was reset (and with what).
struct StreamSeen {
    bool headers = false;
    // The answer's fields, decoded.
    std::map<std::string, std::string> fields;
    bool ended = false;
    std::string data;
    std::int64_t reset = -1;
};

// Decodes one header block (a HEADERS frame without padding or priority) into `fields`.
void Decode(nghttp2_hd_inflater* inflater, const std::string& block,
            std::map<std::string, std::string>& fields) {
    auto* in = reinterpret_cast<const uint8_t*>(block.data());
    std::size_t left = block.size();
    for (;;) {
        nghttp2_nv nv;
        int flags = 0;
        const ssize_t used = nghttp2_hd_inflate_hd2(inflater, &nv, &flags, in, left, 1);
        if (used < 0) return;
        in += used;
        left -= static_cast<std::size_t>(used);
        if (flags & NGHTTP2_HD_INFLATE_EMIT)
            fields[std::string(reinterpret_cast<char*>(nv.name), nv.namelen)] =
                std::string(reinterpret_cast<char*>(nv.value), nv.valuelen);
        if (flags & NGHTTP2_HD_INFLATE_FINAL) {
            nghttp2_hd_inflate_end_headers(inflater);
            return;
        }
        if (used == 0 && left == 0) return;
    }
}

std::map<std::uint32_t, StreamSeen> Streams(const std::vector<Frame>& frames) {
    std::map<std::uint32_t, StreamSeen> seen;
    nghttp2_hd_inflater* inflater = nullptr;
    if (nghttp2_hd_inflate_new(&inflater) != 0) return seen;
    for (const Frame& frame : frames) {
        if (frame.stream == 0) continue;
        StreamSeen& stream = seen[frame.stream];
        if (frame.type == kHeaders) {
            stream.headers = true;
            Decode(inflater, frame.payload, stream.fields);
        }
        if (frame.type == kData) stream.data += frame.payload;
        if ((frame.type == kHeaders || frame.type == kData) && (frame.flags & 0x1))
            stream.ended = true;
        if (frame.type == kRstStream) stream.reset = Word(frame.payload, 0);
    }
    nghttp2_hd_inflate_del(inflater);
    return seen;
}

std::string Dump(const std::vector<Frame>& frames) {
    std::string out;
    for (const Frame& frame : frames)
        out += "[type " + std::to_string(frame.type) + " flags " + std::to_string(frame.flags) +
               " stream " + std::to_string(frame.stream) + " length " +
               std::to_string(frame.payload.size()) +
               (frame.type == kGoAway ? " " + frame.payload.substr(8) : std::string()) + "]";
    return out;
}

// The first GOAWAY's error code, -1 when none came.
std::int64_t GoAwayCode(const std::vector<Frame>& frames) {
    for (const Frame& frame : frames)
        if (frame.type == kGoAway) return Word(frame.payload, 4);
    return -1;
}

// The sum of WINDOW_UPDATE increments received for `stream` (0: the connection).
std::int64_t WindowGranted(const std::vector<Frame>& frames, std::uint32_t stream) {
    std::int64_t granted = 0;
    for (const Frame& frame : frames)
        if (frame.type == kWindowUpdate && frame.stream == stream)
            granted += Word(frame.payload, 0) & 0x7fffffff;
    return granted;
}

// The process's resident size in bytes (0 when it cannot be read).
std::size_t ResidentBytes() {
    std::ifstream statm("/proc/self/statm");
    std::size_t pages = 0, resident = 0;
    if (!(statm >> pages >> resident)) return 0;
    return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

// Holds the work of "/hold" on the pool until released.
struct Gate {
    std::mutex mutex;
    std::condition_variable changed;
    int entered = 0;
    bool open = false;

    void Pass() {
        std::unique_lock lock(mutex);
        ++entered;
        changed.notify_all();
        changed.wait(lock, [&] { return open; });
    }
    bool WaitEntered(int count) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, 20s, [&] { return entered >= count; });
    }
    void Open() {
        std::lock_guard lock(mutex);
        open = true;
        changed.notify_all();
    }
};

// A plain connection that reads raw bytes, as testtls::Connection does over TLS.
class PlainConnection {
  public:
    explicit PlainConnection(int port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        if (!testhttp::ConnectLoopback(fd_, port)) {
            ::close(fd_);
            fd_ = -1;
            return;
        }
        // Each piece a test sends goes out as it is.
        const int on = 1;
        ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    }
    ~PlainConnection() {
        if (fd_ >= 0) ::close(fd_);
    }
    PlainConnection(const PlainConnection&) = delete;
    PlainConnection& operator=(const PlainConnection&) = delete;

    bool Ok() const { return fd_ >= 0; }
    bool Send(std::string_view data) {
        while (!data.empty()) {
            const ssize_t sent = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
            if (sent < 0 && errno == EINTR) continue;
            if (sent <= 0) return false;
            data.remove_prefix(static_cast<std::size_t>(sent));
        }
        return true;
    }
    // Reads what comes within 20 s; false when nothing came or the connection ended.
    bool ReadSome() {
        if (closed_) return false;
        pollfd entry{fd_, POLLIN, 0};
        if (::poll(&entry, 1, 20'000) <= 0) return false;
        char buffer[65536];
        const ssize_t got = ::recv(fd_, buffer, sizeof buffer, 0);
        if (got <= 0) {
            closed_ = true;
            return false;
        }
        bytes_.append(buffer, static_cast<std::size_t>(got));
        return true;
    }
    bool WaitClosed() {
        while (ReadSome()) {
        }
        return closed_;
    }
    const std::string& Bytes() const { return bytes_; }

  private:
    int fd_;
    bool closed_ = false;
    std::string bytes_;
};

// How the server of a test listens.
enum class Transport { TLS, Plain, PlainH2c };

// The event streams "/events" opened, in order.
struct EventStreams {
    std::mutex mutex;
    std::vector<std::shared_ptr<HTTP::HTTPEventStream>> opened;

    std::shared_ptr<HTTP::HTTPEventStream> Wait(std::size_t index) {
        for (int round = 0; round < 2000; ++round) {
            {
                std::lock_guard lock(mutex);
                if (opened.size() > index) return opened[index];
            }
            std::this_thread::sleep_for(10ms);
        }
        return nullptr;
    }
};

class HTTP2SessionTest : public testing::Test {
  protected:
    HTTP2SessionTest()
        : certificate_(testtls::MakeCertificate(tree_)),
          content_(servertest::PatternBytes(kFileSize)),
          file_(tree_.Write("body.bin", content_)),
          huge_(tree_.Write("huge.bin", "")) {
        // Far more than the socket buffers of a connection hold; sparse, so cheap to make.
        if (::truncate(huge_.c_str(), static_cast<off_t>(kHugeSize)) != 0) huge_.clear();
    }

    void StartServer(HTTP::HTTPLimits limits = HTTP::HTTPLimits(),
                     Transport transport = Transport::TLS) {
        ASSERT_TRUE(certificate_.ok) << "the openssl command could not make a certificate";
        auto gate = gate_;
        auto events = events_;
        std::string path = file_;
        std::string huge = huge_;
        server_ = std::make_unique<HTTP::HTTPServer>(
            [gate, events, path, huge](HTTP::HTTPResponseWriter& writer,
                                       const HTTP::HTTPRequest& request) {
                if (request.Target == "/events") {
                    std::lock_guard lock(events->mutex);
                    events->opened.push_back(writer.OpenEventStream());
                } else if (request.Target == "/huge") {
                    writer.WriteFile(::open(huge.c_str(), O_RDONLY | O_CLOEXEC), 0, kHugeSize);
                } else if (request.Target == "/file") {
                    writer.WriteFile(::open(path.c_str(), O_RDONLY | O_CLOEXEC), 0, kFileSize);
                } else if (request.Target == "/deferred") {
                    writer.Defer(
                        [](HTTP::HTTPResponseWriter& later) { later.Write("from the pool"); });
                } else if (request.Target == "/hold") {
                    writer.Defer([gate](HTTP::HTTPResponseWriter& later) {
                        gate->Pass();
                        later.Write("held");
                    });
                } else if (request.Target == "/throw") {
                    throw std::runtime_error("handler failed");
                } else {
                    writer.SetHeader("Connection", "keep-alive");
                    writer.Write(request.Method + " " + request.Host + " " + request.Target);
                }
            },
            limits);
        HTTP::HTTPListenOptions options;
        if (transport == Transport::TLS) {
            options.certificate = certificate_.certificate;
            options.certificate_key = certificate_.key;
        }
        options.h2c = transport == Transport::PlainH2c;
        ASSERT_EQ(server_->Listen("127.0.0.1", 0, options), "");
        port_ = server_->LocalPort();
        server_->Start(2);
    }
    void TearDown() override {
        if (gate_) gate_->Open();
        if (server_) server_->Stop();
    }
    testtls::ClientOptions H2() const {
        testtls::ClientOptions options;
        options.trust = certificate_.certificate;
        options.alpn = std::string("\x02h2", 3);
        return options;
    }
    // Reads until every stream of `ids` has ended or been reset, or the connection closed.
    template <class Connection>
    static std::map<std::uint32_t, StreamSeen> ReadStreams(Connection& connection,
                                                           const std::vector<std::uint32_t>& ids) {
        for (;;) {
            auto seen = Streams(Frames(connection.Bytes()));
            bool done = true;
            for (std::uint32_t id : ids) done = done && (seen[id].ended || seen[id].reset >= 0);
            if (done || !connection.ReadSome()) return seen;
        }
    }

    TempTree tree_{"kovra-h2"};
    testtls::Certificate certificate_;
    std::string content_;
    std::string file_;
    std::string huge_;
    std::shared_ptr<Gate> gate_ = std::make_shared<Gate>();
    std::shared_ptr<EventStreams> events_ = std::make_shared<EventStreams>();
    std::unique_ptr<HTTP::HTTPServer> server_;
    int port_ = 0;
};

}  // namespace

TEST_F(HTTP2SessionTest, ALPNPrefersH2AndStillSpeaksHTTP11) {
    StartServer();
    const std::string http11("\x08http/1.1", 9);
    const std::string h2("\x02h2", 3);
    struct Case {
        const char* name;
        std::string alpn;
        const char* protocol;
    };
    const Case cases[] = {
        {"h2 first", h2 + http11, "h2"},
        {"h2 second: the server's order counts", http11 + h2, "h2"},
        {"h2 only", h2, "h2"},
        {"HTTP/1.1 only", http11, "http/1.1"},
        {"no ALPN", "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testtls::ClientOptions options = H2();
        options.alpn = c.alpn;
        testtls::Connection connection(port_, options);
        ASSERT_TRUE(connection.Ok()) << connection.Error();
        EXPECT_EQ(connection.Protocol(), c.protocol);
        if (std::string(c.protocol) == "h2") {
            ASSERT_TRUE(connection.Send(kPreface + Request(1, "/echo")));
            auto seen = ReadStreams(connection, {1});
            EXPECT_EQ(seen[1].data, "GET localhost /echo");
        } else {
            ASSERT_TRUE(connection.Send(testhttp::Get("/echo")));
            auto response = connection.Read();
            ASSERT_TRUE(response);
            EXPECT_EQ(response->body, "GET localhost /echo");
        }
    }
}

TEST_F(HTTP2SessionTest, StreamsOfOneConnectionAreAnsweredLikeHTTP11Requests) {
    StartServer();
    testtls::Connection connection(port_, H2());
    ASSERT_TRUE(connection.Ok()) << connection.Error();
    struct Case {
        std::uint32_t stream;
        std::string path;
        std::string body;
        std::int64_t reset;
        std::string status;
    };
    const std::vector<Case> cases = {
        {1, "/echo/a?x=1", "GET localhost /echo/a?x=1", -1, "200"},
        {3, "/deferred", "from the pool", -1, "200"},
        {5, "/file", content_, -1, "200"},
        {7, "/throw", "", -1, "500"},
    };
    std::string requests = kPreface;
    std::vector<std::uint32_t> ids;
    for (const Case& c : cases) {
        requests += Request(c.stream, c.path);
        ids.push_back(c.stream);
    }
    // All at once: the file's DATA frames interleave with the others as windows allow.
    ASSERT_TRUE(connection.Send(requests));
    auto seen = ReadStreams(connection, ids);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_TRUE(seen[c.stream].headers);
        EXPECT_TRUE(seen[c.stream].ended);
        EXPECT_EQ(seen[c.stream].reset, c.reset);
        EXPECT_TRUE(seen[c.stream].data == c.body) << seen[c.stream].data.size() << " bytes";
        EXPECT_EQ(seen[c.stream].fields[":status"], c.status);
        EXPECT_EQ(seen[c.stream].fields["content-length"], std::to_string(c.body.size()));
        // The handler's "Connection: keep-alive" belongs to HTTP/1.1 and is dropped.
        EXPECT_EQ(seen[c.stream].fields.count("connection"), 0u);
        EXPECT_EQ(seen[c.stream].fields.count("date"), 1u);
    }
    EXPECT_EQ(GoAwayCode(Frames(connection.Bytes())), -1);
}

TEST_F(HTTP2SessionTest, StreamLimitsResetTheStreamNotTheConnection) {
    HTTP::HTTPLimits limits;
    limits.http2_max_streams = 2;
    limits.http2_header_list_limit = 4096;
    StartServer(limits);
    testtls::Connection connection(port_, H2());
    ASSERT_TRUE(connection.Ok()) << connection.Error();
    // Two streams held on the pool fill the connection's allowance: the third is refused.
    // The client has not acknowledged the server's SETTINGS, so that the server's own count
    // is what refuses it; once they are acknowledged the protocol library treats a stream
    // over the limit as a connection error.
    ASSERT_TRUE(
        connection.Send(kPrefaceUnacknowledged + Request(1, "/hold") + Request(3, "/hold")));
    ASSERT_TRUE(gate_->WaitEntered(2));
    ASSERT_TRUE(connection.Send(Request(5, "/echo")));
    auto seen = ReadStreams(connection, {5});
    EXPECT_EQ(seen[5].reset, kRefusedStream) << Dump(Frames(connection.Bytes()));
    // A header list over the limit resets its own stream.
    ASSERT_TRUE(connection.Send(Request(7, "/echo", {{"x-big", std::string(5000, 'a')}})));
    seen = ReadStreams(connection, {7});
    EXPECT_GE(seen[7].reset, 0);
    EXPECT_FALSE(seen[7].headers);
    // The held streams finish, and the connection takes new ones.
    gate_->Open();
    seen = ReadStreams(connection, {1, 3});
    EXPECT_EQ(seen[1].data, "held");
    EXPECT_EQ(seen[3].data, "held");
    ASSERT_TRUE(connection.Send(Request(9, "/echo")));
    seen = ReadStreams(connection, {9});
    EXPECT_EQ(seen[9].data, "GET localhost /echo");
    EXPECT_EQ(GoAwayCode(Frames(connection.Bytes())), -1);
}

// A body within the body limit is read and dropped; over it the stream is answered 413 and
// then reset with NO_ERROR, so that the client may stop sending, and the connection serves
// on, even when more of the refused body was already on its way.
TEST_F(HTTP2SessionTest, ABodyOverTheLimitIsAnswered413AndTheConnectionServesOn) {
    HTTP::HTTPLimits limits;
    limits.body_limit = 100'000;
    StartServer(limits);
    testtls::Connection connection(port_, H2());
    ASSERT_TRUE(connection.Ok()) << connection.Error();
    ASSERT_TRUE(connection.Send(kPreface));
    struct Case {
        std::uint32_t stream;
        std::size_t body;  // 0: sent until the server answers, the stream never ended
        std::string status;
        std::string data;
        std::int64_t reset;
    };
    const Case cases[] = {
        {1, 100'000, "200", "POST localhost /echo", -1},
        {3, 0, "413", "", kNoError},
        {5, 10, "200", "POST localhost /echo", -1},
    };
    // What the client may send is bounded by the windows the server grants: the connection's
    // is shared by every stream.
    std::int64_t connection_sent = 0;
    const auto room = [&](std::uint32_t stream, std::int64_t stream_sent) {
        const auto frames = Frames(connection.Bytes());
        return std::min({kDefaultWindow + WindowGranted(frames, 0) - connection_sent,
                         kDefaultWindow + WindowGranted(frames, stream) - stream_sent,
                         std::int64_t{16384}});
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.stream);
        ASSERT_TRUE(connection.Send(Request(c.stream, "/echo", {}, "POST", true)));
        std::int64_t sent = 0;
        const auto body = static_cast<std::int64_t>(c.body);
        while (c.body == 0 || sent < body) {
            if (Streams(Frames(connection.Bytes()))[c.stream].reset >= 0) break;
            // A server that kept taking the body would let this run on.
            ASSERT_LT(sent, 8 * 1024 * 1024);
            std::int64_t piece = room(c.stream, sent);
            if (c.body != 0) piece = std::min(piece, body - sent);
            if (piece <= 0) {
                ASSERT_TRUE(connection.ReadSome()) << Dump(Frames(connection.Bytes()));
                continue;
            }
            const bool last = c.body != 0 && sent + piece == body;
            ASSERT_TRUE(
                connection.Send(FrameBytes(kData, last ? 0x1 : 0, c.stream,
                                           std::string(static_cast<std::size_t>(piece), 'b'))));
            sent += piece;
            connection_sent += piece;
        }
        auto seen = ReadStreams(connection, {c.stream});
        EXPECT_EQ(seen[c.stream].fields[":status"], c.status) << Dump(Frames(connection.Bytes()));
        EXPECT_EQ(seen[c.stream].data, c.data);
        EXPECT_EQ(seen[c.stream].reset, c.reset);
        if (c.reset < 0) continue;
        // More of the refused body, sent before the client saw the reset, is dropped.
        const std::int64_t late = std::min<std::int64_t>(room(c.stream, 0), 1000);
        if (late > 0) {
            ASSERT_TRUE(connection.Send(
                FrameBytes(kData, 0, c.stream, std::string(static_cast<std::size_t>(late), 'c'))));
            connection_sent += late;
        }
    }
    ASSERT_TRUE(connection.Send(Request(7, "/echo")));
    auto seen = ReadStreams(connection, {7});
    EXPECT_EQ(seen[7].data, "GET localhost /echo");
    EXPECT_EQ(GoAwayCode(Frames(connection.Bytes())), -1) << Dump(Frames(connection.Bytes()));
}

// A client that stops taking a large answer, by granting no more window or by not reading its
// socket at all, is closed after the write timeout. Meanwhile the server holds about a write's
// worth of the answer per connection: the file is read a frame at a time, never whole.
TEST_F(HTTP2SessionTest, AClientThatStopsReadingIsClosedAfterTheWriteTimeout) {
    ASSERT_FALSE(huge_.empty());
    HTTP::HTTPLimits limits;
    limits.write_timeout = 500ms;
    StartServer(limits);
    // The stream's window 16 KiB (SETTINGS_INITIAL_WINDOW_SIZE), the connection's the
    // default: neither is ever widened.
    const std::string small_window =
        std::string("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n") +
        FrameBytes(kSettings, 0, 0, std::string("\0\x04\0\0\x40\0", 6)) +
        FrameBytes(kSettings, 0x1, 0, "");
    struct Case {
        const char* name;
        std::string preface;
        bool reads;
    };
    const Case cases[] = {
        {"no more window", small_window, true},
        {"socket not read", kPreface, false},
    };
    constexpr int kClients = 8;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::int64_t open_before = HTTP::ProcessMetrics().open_connections.load();
        const std::size_t resident_before = ResidentBytes();
        testtls::ClientOptions options = H2();
        options.receive_buffer = 16 * 1024;
        std::vector<std::unique_ptr<testtls::Connection>> clients;
        for (int i = 0; i < kClients; ++i) {
            clients.push_back(std::make_unique<testtls::Connection>(port_, options));
            ASSERT_TRUE(clients.back()->Ok()) << clients.back()->Error();
            ASSERT_TRUE(clients.back()->Send(c.preface + Request(1, "/huge")));
        }
        if (c.reads) {
            for (auto& client : clients) EXPECT_TRUE(client->WaitClosed());
        }
        // A client that does not read learns nothing until the server has given up on it.
        std::size_t resident_peak = resident_before;
        EXPECT_TRUE(testwait::Eventually([&] {
            resident_peak = std::max(resident_peak, ResidentBytes());
            return HTTP::ProcessMetrics().open_connections.load() == open_before;
        }));
        for (auto& client : clients) {
            EXPECT_TRUE(client->WaitClosed());
            const auto frames = Frames(client->Bytes());
            auto seen = Streams(frames);
            EXPECT_EQ(seen[1].fields[":status"], "200");
            EXPECT_FALSE(seen[1].ended);
            EXPECT_LT(seen[1].data.size(), kHugeSize);
            if (c.reads) {
                // All the window allowed, and then the GOAWAY.
                EXPECT_EQ(seen[1].data.size(), 16384u);
                EXPECT_EQ(GoAwayCode(frames), 0) << Dump(frames);
            }
        }
        // Eight copies of the file would be 512 MiB; a frame buffer each is far below this.
        if (!loadtest::kSanitized && resident_before > 0) {
            EXPECT_LT(resident_peak - resident_before, 32u * 1024 * 1024)
                << "before " << resident_before << ", peak " << resident_peak;
        }
    }
}

TEST_F(HTTP2SessionTest, AnIdleConnectionGetsGOAWAYAndCloses) {
    HTTP::HTTPLimits limits;
    limits.http2_idle_timeout = 300ms;
    StartServer(limits);
    testtls::Connection connection(port_, H2());
    ASSERT_TRUE(connection.Ok()) << connection.Error();
    ASSERT_TRUE(connection.Send(kPreface + Request(1, "/echo")));
    EXPECT_TRUE(connection.WaitClosed());
    const auto frames = Frames(connection.Bytes());
    EXPECT_EQ(Streams(frames)[1].data, "GET localhost /echo");
    EXPECT_EQ(GoAwayCode(frames), 0);
}

// A connection with no stream open for a moment gives its buffers back (its gathered output,
// the protocol library's frame buffer and empty table of streams); the next requests on it,
// whose answer fields the header compression refers back to, come out whole.
TEST_F(HTTP2SessionTest, AConnectionThatGaveItsBuffersBackServesOnWhole) {
    StartServer();
    testtls::Connection connection(port_, H2());
    ASSERT_TRUE(connection.Ok()) << connection.Error();
    ASSERT_TRUE(connection.Send(kPreface));
    std::uint32_t next = 1;
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        const std::uint32_t file = next, echo = next + 2;
        next += 4;
        ASSERT_TRUE(connection.Send(Request(file, "/file") + Request(echo, "/echo")));
        auto seen = ReadStreams(connection, {file, echo});
        EXPECT_TRUE(seen[file].data == content_) << seen[file].data.size() << " bytes";
        EXPECT_EQ(seen[file].fields["content-length"], std::to_string(kFileSize));
        EXPECT_EQ(seen[echo].data, "GET localhost /echo");
        EXPECT_EQ(seen[echo].fields[":status"], "200");
        EXPECT_EQ(seen[echo].fields.count("date"), 1u);
        // Idle for longer than the release waits for and the sweep that runs it (a quarter of
        // the shortest timeout, at most 0.5 s): nothing to poll for from outside.
        std::this_thread::sleep_for(1500ms);
    }
    EXPECT_EQ(GoAwayCode(Frames(connection.Bytes())), -1);
}

TEST_F(HTTP2SessionTest, AGracefulStopSendsGOAWAYAndFinishesTheStreamInFlight) {
    StartServer();
    testtls::Connection connection(port_, H2());
    ASSERT_TRUE(connection.Ok()) << connection.Error();
    ASSERT_TRUE(connection.Send(kPreface + Request(1, "/hold")));
    ASSERT_TRUE(gate_->WaitEntered(1));
    auto stopped = std::async(std::launch::async, [&] { return server_->Shutdown(30s); });
    // The GOAWAY comes while the stream is still held.
    while (GoAwayCode(Frames(connection.Bytes())) < 0 && connection.ReadSome()) {
    }
    EXPECT_EQ(GoAwayCode(Frames(connection.Bytes())), 0);
    EXPECT_FALSE(Streams(Frames(connection.Bytes()))[1].ended);
    gate_->Open();
    auto seen = ReadStreams(connection, {1});
    EXPECT_EQ(seen[1].data, "held");
    EXPECT_TRUE(seen[1].ended);
    // With no stream left the connection closes, and the stop is over well within its grace.
    EXPECT_TRUE(connection.WaitClosed());
    ASSERT_EQ(stopped.wait_for(20s), std::future_status::ready);
}

// h2c by prior knowledge: on a plain port that takes it, a connection that opens with the
// preface is served as HTTP/2, however the preface is split over reads; any other opening is
// HTTP/1.1 on the same port.
TEST_F(HTTP2SessionTest, APlainPortTakesH2cByPriorKnowledgeBesideHTTP11) {
    StartServer(HTTP::HTTPLimits(), Transport::PlainH2c);
    struct Case {
        const char* name;
        std::vector<std::string> pieces;  // sent one by one, each read by the server alone
    };
    const std::string all =
        kPreface + Request(1, "/echo") + Request(3, "/file") + Request(5, "/deferred");
    const Case cases[] = {
        {"preface and requests at once", {all}},
        {"preface a byte at a time",
         {"P", "R", "I", " *", " HTTP/2.0\r\n\r\nSM\r\n\r", "\n", all.substr(24)}},
        {"preface with the client's SETTINGS", {all.substr(0, 30), all.substr(30)}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PlainConnection connection(port_);
        ASSERT_TRUE(connection.Ok());
        for (const std::string& piece : c.pieces) {
            ASSERT_TRUE(connection.Send(piece));
            // Wait for nothing but give the server a chance to read the piece alone.
            std::this_thread::sleep_for(20ms);
        }
        auto seen = ReadStreams(connection, {1, 3, 5});
        EXPECT_EQ(seen[1].data, "GET localhost /echo") << Dump(Frames(connection.Bytes()));
        EXPECT_TRUE(seen[3].data == content_) << seen[3].data.size() << " bytes";
        EXPECT_EQ(seen[5].data, "from the pool");
        // No HSTS on a plain port.
        EXPECT_EQ(seen[1].fields.count("strict-transport-security"), 0u);
        EXPECT_EQ(GoAwayCode(Frames(connection.Bytes())), -1);
    }
    // HTTP/1.1 on the same port, including a request whose method starts like the preface.
    const auto get = testhttp::Exchange(port_, testhttp::Get("/echo"));
    ASSERT_TRUE(get);
    EXPECT_EQ(get->body, "GET localhost /echo");
    const auto pri = testhttp::Exchange(port_, "PRIX /echo HTTP/1.1\r\nHost: h\r\n\r\n");
    ASSERT_TRUE(pri);
    EXPECT_EQ(pri->body, "PRIX h /echo");
}

// Without h2c (the default of a plain port) the preface is a request line of HTTP/2.0: 505,
// and the connection closes rather than waits.
TEST_F(HTTP2SessionTest, APlainPortWithoutH2cRefusesThePreface) {
    StartServer(HTTP::HTTPLimits(), Transport::Plain);
    testhttp::Connection connection(port_);
    ASSERT_TRUE(connection.Ok());
    ASSERT_TRUE(connection.Send(kPreface + Request(1, "/echo")));
    const auto response = connection.Read();
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, 505);
    EXPECT_TRUE(connection.WaitClosed());
}

TEST_F(HTTP2SessionTest, AnEventStreamSendsPushedEventsAsDataAndEndsOnAGracefulStop) {
    HTTP::HTTPLimits limits;
    limits.event_streams = 1;
    limits.write_timeout = 500ms;
    StartServer(limits);
    testtls::Connection connection(port_, H2());
    ASSERT_TRUE(connection.Ok()) << connection.Error();
    ASSERT_TRUE(connection.Send(kPreface + Request(1, "/events")));
    auto stream = events_->Wait(0);
    ASSERT_TRUE(stream);
    // A stream with no events for longer than the write timeout is no client that stopped
    // reading: the connection stays.
    std::this_thread::sleep_for(2s);
    // Pushed from this thread, long after the handler returned.
    ASSERT_TRUE(stream->Send("hello"));
    const std::string wanted = "data: hello\n\n";
    while (Streams(Frames(connection.Bytes()))[1].data != wanted && connection.ReadSome()) {
    }
    auto seen = Streams(Frames(connection.Bytes()));
    EXPECT_EQ(seen[1].fields[":status"], "200");
    EXPECT_EQ(seen[1].fields["content-type"], "text/event-stream");
    EXPECT_EQ(seen[1].fields.count("content-length"), 0u);
    EXPECT_EQ(seen[1].data, wanted);
    EXPECT_FALSE(seen[1].ended);

    // One stream is the bound: the next is refused, and other requests go on.
    ASSERT_TRUE(connection.Send(Request(3, "/events") + Request(5, "/echo")));
    seen = ReadStreams(connection, {3, 5});
    EXPECT_EQ(seen[3].fields[":status"], "503");
    EXPECT_EQ(seen[5].data, "GET localhost /echo");
    EXPECT_FALSE(seen[1].ended);

    // A grace far longer than the wait below: a stop that waited on the stream would take it.
    auto stopped = std::async(std::launch::async, [&] { return server_->Shutdown(120s); });
    seen = ReadStreams(connection, {1});
    EXPECT_TRUE(seen[1].ended);
    EXPECT_EQ(seen[1].reset, -1);
    EXPECT_TRUE(connection.WaitClosed());
    ASSERT_EQ(stopped.wait_for(60s), std::future_status::ready);
    EXPECT_EQ(stopped.get(), 0u);
    EXPECT_FALSE(stream->Send("after the stop"));
}

TEST_F(HTTP2SessionTest, AnEventStreamOverHTTPSWithHTTP11GoesThroughTheTLSLayer) {
    StartServer();
    testtls::ClientOptions options = H2();
    options.alpn = std::string("\x08http/1.1", 9);
    testtls::Connection connection(port_, options);
    ASSERT_TRUE(connection.Ok()) << connection.Error();
    ASSERT_EQ(connection.Protocol(), "http/1.1");
    ASSERT_TRUE(connection.Send(testhttp::Get("/events")));
    auto stream = events_->Wait(0);
    ASSERT_TRUE(stream);
    ASSERT_TRUE(stream->Send("secure"));
    // One chunk of the event, after the head.
    const std::string chunk = "e\r\ndata: secure\n\n\r\n";
    while (connection.Bytes().find(chunk) == std::string::npos && connection.ReadSome()) {
    }
    const std::string& bytes = connection.Bytes();
    ASSERT_NE(bytes.find(chunk), std::string::npos) << bytes;
    EXPECT_EQ(bytes.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << bytes;
    EXPECT_NE(testhttp::Lower(bytes).find("transfer-encoding: chunked\r\n"), std::string::npos);
    // A graceful stop ends the stream with its last chunk.
    auto stopped = std::async(std::launch::async, [&] { return server_->Shutdown(120s); });
    while (connection.Bytes().find("\r\n0\r\n\r\n") == std::string::npos && connection.ReadSome()) {
    }
    EXPECT_NE(connection.Bytes().find(chunk + "0\r\n\r\n"), std::string::npos)
        << connection.Bytes();
    ASSERT_EQ(stopped.wait_for(60s), std::future_status::ready);
    EXPECT_EQ(stopped.get(), 0u);
}
