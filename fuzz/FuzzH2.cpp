// The h2 target: one plain connection of a server that takes h2c, over a socket pair. The
// client's bytes are the preface and then the input; the server's session finds the preface,
// hands over to its HTTP/2 session and serves the streams with a small handler of its own.
// Everything runs on this thread: the event loop is polled while the client side writes the
// input, shuts its sending side and reads what comes back until the server closes.

#include <fcntl.h>
#include <nghttp2/nghttp2.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cerrno>
#include <chrono>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

#include "FuzzTargets.h"
#include "HTTP/HTTPDeadlines.h"
#include "HTTP/HTTPLimits.h"
#include "HTTP/HTTPRequest.h"
#include "HTTP/HTTPResponseWriter.h"
#include "HTTP/HTTPSession.h"

namespace Fuzz {

namespace {

namespace net = boost::asio;

constexpr std::string_view kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
// Far beyond what any input needs: a session still open then has hung.
constexpr std::chrono::seconds kMostTime{10};
// A body larger than the initial flow-control window, so that windows matter.
constexpr std::size_t kBigBody = 70'000;

// Answers by path: a text naming the request, a body over the window, a file region, a
// status of the client's choosing, fields of HTTP/1.1 that h2 must not carry, a failure.
void Handle(HTTP::HTTPResponseWriter& writer, const HTTP::HTTPRequest& request) {
    const std::string_view target = request.Target;
    if (target.starts_with("/big")) {
        writer.Write(std::string(kBigBody, 'b'));
    } else if (target.starts_with("/file")) {
        const std::string path = SourceDir() + "/site/Pages/long.txt";
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return writer.WriteHeader(404);
        // Past the file's end too, when asked: the session must refuse it, not send what it
        // does not have.
        writer.WriteFile(fd, target.size() > 5 ? 100 : 0,
                         target.ends_with("/long") ? 1 << 20 : 300);
    } else if (target.starts_with("/status/")) {
        int code = 0;
        for (char c : target.substr(8)) {
            if (c < '0' || c > '9' || code > 100000) break;
            code = code * 10 + (c - '0');
        }
        writer.WriteHeader(code);
        writer.Write("status");
    } else if (target.starts_with("/fields")) {
        writer.SetHeader("Connection", "keep-alive");
        writer.SetHeader("Transfer-Encoding", "chunked");
        writer.SetHeader("X-Echo", request.Host);
        writer.Write("fields");
    } else if (target.starts_with("/throw")) {
        throw std::runtime_error("handler failed");
    } else {
        writer.Write(request.Method + " " + request.Host + " " + request.Target);
    }
}

std::uint32_t Word(std::string_view bytes, std::size_t at) {
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < 4; ++i)
        value = value << 8 | static_cast<unsigned char>(bytes[at + i]);
    return value;
}

// One response stream as the client saw it.
struct StreamSeen {
    unsigned status = 0;
    std::string content_length;
    std::uint64_t data = 0;
    bool ended = false;
    bool reset = false;
};

// The rules for what the server wrote: whole frames, its SETTINGS first, connection frames
// only on stream 0, answers only on the client's (odd) streams, each header block a
// response head with a valid status and no field of HTTP/1.1's connection, and a body that
// ends complete is as long as its Content-Length said. Fills `outcome.statuses`.
std::string CheckFrames(H2Outcome& outcome) {
    const std::string_view bytes = outcome.output;
    nghttp2_hd_inflater* inflater = nullptr;
    if (nghttp2_hd_inflate_new(&inflater) != 0) return "";
    std::unique_ptr<nghttp2_hd_inflater, void (*)(nghttp2_hd_inflater*)> owned(
        inflater, nghttp2_hd_inflate_del);
    std::map<std::uint32_t, StreamSeen> streams;
    std::string block;
    std::uint32_t block_stream = 0;
    std::size_t at = 0;
    bool first = true;
    while (at < bytes.size()) {
        if (bytes.size() - at < 9) return "the output ends inside a frame header";
        const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(bytes[at + i]); };
        const std::size_t length = byte(0) << 16 | byte(1) << 8 | byte(2);
        const int type = byte(3);
        const int flags = byte(4);
        const std::uint32_t stream = Word(bytes, at + 5) & 0x7fffffff;
        if (bytes.size() - at - 9 < length) return "the output ends inside a frame";
        std::string_view payload = bytes.substr(at + 9, length);
        at += 9 + length;
        if (first && (type != NGHTTP2_SETTINGS || flags != 0 || stream != 0))
            return "the first frame is not the server's SETTINGS";
        first = false;
        const bool connection_frame =
            type == NGHTTP2_SETTINGS || type == NGHTTP2_PING || type == NGHTTP2_GOAWAY;
        if (connection_frame != (stream == 0) && type != NGHTTP2_WINDOW_UPDATE)
            return "frame type " + std::to_string(type) + " on stream " + std::to_string(stream);
        if (type == NGHTTP2_PUSH_PROMISE) return "a PUSH_PROMISE";
        if (stream != 0 && stream % 2 == 0) return "a frame on an even stream";
        if (!block.empty() || block_stream != 0) {
            if (type != NGHTTP2_CONTINUATION || stream != block_stream)
                return "a header block broken off";
        }
        StreamSeen& seen = streams[stream];
        if (type == NGHTTP2_HEADERS || type == NGHTTP2_CONTINUATION) {
            if (type == NGHTTP2_HEADERS) {
                if (flags & NGHTTP2_FLAG_PADDED) {
                    if (payload.empty() || payload.size() <= static_cast<unsigned char>(payload[0]))
                        return "bad padding";
                    payload = payload.substr(
                        1, payload.size() - 1 - static_cast<unsigned char>(payload[0]));
                }
                if (flags & NGHTTP2_FLAG_PRIORITY) {
                    if (payload.size() < 5) return "bad priority";
                    payload.remove_prefix(5);
                }
                if (seen.status != 0) return "a second header block (trailers) on a stream";
                if (flags & NGHTTP2_FLAG_END_STREAM) seen.ended = true;
            }
            block += payload;
            block_stream = stream;
            if (!(flags & NGHTTP2_FLAG_END_HEADERS)) continue;
            auto* in = reinterpret_cast<const std::uint8_t*>(block.data());
            std::size_t left = block.size();
            bool first_field = true;
            for (;;) {
                nghttp2_nv nv;
                int inflate_flags = 0;
                const ssize_t used =
                    nghttp2_hd_inflate_hd2(inflater, &nv, &inflate_flags, in, left, 1);
                if (used < 0) return "a header block that does not decode";
                in += used;
                left -= static_cast<std::size_t>(used);
                if (inflate_flags & NGHTTP2_HD_INFLATE_EMIT) {
                    const std::string_view name(reinterpret_cast<const char*>(nv.name), nv.namelen);
                    const std::string_view value(reinterpret_cast<const char*>(nv.value),
                                                 nv.valuelen);
                    if (first_field) {
                        if (name != ":status" || value.size() != 3 || value < "200" ||
                            value > "999")
                            return "a header block that does not start with a valid :status";
                        seen.status = static_cast<unsigned>(std::stoi(std::string(value)));
                    } else if (name.starts_with(':')) {
                        return "a pseudo-field after the first";
                    }
                    first_field = false;
                    if (name == "connection" || name == "keep-alive" ||
                        name == "transfer-encoding" || name == "upgrade" ||
                        name == "proxy-connection")
                        return "the field " + std::string(name) + " in an h2 answer";
                    if (name == "content-length") seen.content_length = value;
                }
                if (inflate_flags & NGHTTP2_HD_INFLATE_FINAL) {
                    nghttp2_hd_inflate_end_headers(inflater);
                    break;
                }
                if (used == 0 && left == 0) return "a header block that ends early";
            }
            if (first_field) return "an empty header block";
            outcome.statuses.push_back(seen.status);
            block.clear();
            block_stream = 0;
        } else if (type == NGHTTP2_DATA) {
            if (seen.status == 0) return "DATA before the answer's HEADERS";
            if (seen.ended) return "DATA after the stream ended";
            seen.data += payload.size();
            if (flags & NGHTTP2_FLAG_END_STREAM) seen.ended = true;
        } else if (type == NGHTTP2_RST_STREAM) {
            seen.reset = true;
        }
    }
    if (!block.empty() || block_stream != 0) return "the output ends inside a header block";
    for (const auto& [id, seen] : streams) {
        // A body cut short ends with RST_STREAM, never with END_STREAM.
        if (seen.ended && seen.data > 0 && seen.content_length != std::to_string(seen.data))
            return "stream " + std::to_string(id) + " sent " + std::to_string(seen.data) +
                   " bytes under Content-Length " + seen.content_length;
    }
    return "";
}

}  // namespace

H2Outcome ServeH2Connection(std::string_view data) {
    H2Outcome outcome;
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, pair) != 0)
        return outcome;
    const int client = pair[1];
    net::io_context ioc;
    HTTP::HTTPLimits limits;
    limits.h2c = true;
    auto deadlines = std::make_shared<HTTP::HTTPDeadlines>(
        ioc, HTTP::HTTPDeadlines::PeriodFor(limits.linger_timeout));
    {
        net::ip::tcp::socket socket(ioc);
        boost::system::error_code ec;
        socket.assign(net::ip::tcp::v4(), pair[0], ec);
        if (ec) {
            ::close(pair[0]);
            ::close(client);
            return outcome;
        }
        std::make_shared<HTTP::HTTPSession>(
            std::move(socket), std::make_shared<const HTTP::HTTPHandler>(Handle), limits, deadlines)
            ->Run();
    }
    std::string input(kPreface);
    input += data;
    std::size_t written = 0;
    bool shut = false;
    bool server_closed = false;
    const auto until = std::chrono::steady_clock::now() + kMostTime;
    // The session has ended when it has left the deadline list (its destructor's first step).
    while (!server_closed || deadlines->Count() > 0) {
        if (std::chrono::steady_clock::now() > until) {
            outcome.fault = "the session did not end";
            break;
        }
        bool progress = ioc.poll() > 0;
        while (written < input.size()) {
            const ssize_t n =
                ::send(client, input.data() + written, input.size() - written, MSG_NOSIGNAL);
            if (n <= 0) break;
            written += static_cast<std::size_t>(n);
            progress = true;
        }
        if (written == input.size() && !shut) {
            ::shutdown(client, SHUT_WR);
            shut = true;
        }
        char buffer[65536];
        for (;;) {
            const ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
            if (n > 0) {
                outcome.output.append(buffer, static_cast<std::size_t>(n));
                progress = true;
                continue;
            }
            // The end of the stream, or a reset from a server that closed with bytes unread.
            if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR))
                server_closed = true;
            break;
        }
        if (!progress) ioc.run_one_for(std::chrono::milliseconds(5));
    }
    ::close(client);
    if (outcome.fault.empty()) outcome.fault = CheckFrames(outcome);
    return outcome;
}

}  // namespace Fuzz
