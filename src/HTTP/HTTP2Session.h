#pragma once
// One HTTP/2 connection: the sibling of HTTPSession for a client that chose h2 by ALPN. Each
// stream hands the same HTTPRequest and HTTPResponseWriter to the same handler as an HTTP/1.1
// request does; the frames, HPACK and flow control are the protocol library's.
//
// Everything runs on the connection's event loop (one thread): bytes read from the socket
// (through the TLS layer) go to the library, which calls back for each request; what it has
// to send is written as far as the socket takes it, and the session waits for the socket
// when it cannot read or write on. A body that is a file goes out in DATA frames read with
// pread, one frame at a time as the client's flow-control window allows: never the whole file
// in memory. Deferred work runs on the work pool and its answer is posted back to the loop.
//
// The deadline sweep and a graceful shutdown come from other threads: they only set a flag
// and cancel the socket's waits, under the mutex, and the loop does the rest. A shutdown
// sends GOAWAY and lets the streams in flight finish; the connection closes when none is left.

#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "HTTP/HTTP2Memory.h"
#include "HTTP/HTTPDeadlines.h"
#include "HTTP/HTTPLimits.h"
#include "HTTP/HTTPRequest.h"
#include "HTTP/HTTPResponseWriter.h"
#include "HTTP/HTTPTLSConnection.h"
#include "HTTP/HTTPTLSContext.h"
#include "HTTP/HTTPWorkPool.h"

struct nghttp2_session;

namespace HTTP {

class HTTP2Session : public std::enable_shared_from_this<HTTP2Session>,
                     private HTTPDeadlines::Entry {
  public:
    // Takes over a connected socket whose TLS handshake (`tls`, under `context`) chose h2,
    // or, with both null, a plain socket whose client opened with the preface (h2c).
    // `pool` (may be null) takes the work handlers defer.
    HTTP2Session(boost::asio::ip::tcp::socket&& socket, std::unique_ptr<HTTPTLSConnection> tls,
                 std::shared_ptr<const HTTPTLSContext> context,
                 std::shared_ptr<const HTTPHandler> handler, const HTTPLimits& limits,
                 std::shared_ptr<HTTPDeadlines> deadlines, std::shared_ptr<HTTPWorkPool> pool);
    ~HTTP2Session() override;

    // Sends the server's SETTINGS and starts serving on the socket's executor; returns at once.
    // `received`: what the client sent before the hand-over (the preface and what followed
    // it), read before anything from the socket.
    void Run(std::string received = {});

    struct Stream;

  private:
    friend struct HTTP2Callbacks;
    using Clock = HTTPDeadlines::Clock;

    // Reads what the socket has, feeds it to the library, writes what it has to send, and
    // waits for the socket as needed; closes when the library wants neither.
    void pump();
    // Writes what the library has to send (with `pull`; else only what is staged) as far as
    // the socket takes it: false on failure.
    bool transmit(bool pull = true);
    void arm_read();
    void arm_write();
    void on_wait(boost::system::error_code ec);
    void update_deadline();
    // Whether every open stream is an event stream waiting for events: no client is awaited.
    bool only_events_wait() const;
    void close_now();
    // The end after a GOAWAY: half-closes and reads what the client still sends, for at most
    // the linger timeout. read_linger runs with mutex_ held.
    void linger();
    void read_linger();
    // close_now with mutex_ held.
    void close_now_locked();

    // Library callbacks' work.
    void dispatch(const std::shared_ptr<Stream>& stream);
    void respond(const std::shared_ptr<Stream>& stream);
    // Tells the server's observer (access log, metrics) of a stream that has closed.
    void report(const Stream& stream, bool cut_short) const;
    void defer(const std::shared_ptr<Stream>& stream, HTTPResponseWriter::Work work);
    // Whether one more control frame is within the client's budget.
    bool take_control_token();

    void Expire(Clock::time_point now) override;
    void Drain() override;

    std::mutex mutex_;
    boost::asio::ip::tcp::socket socket_;
    std::unique_ptr<HTTPTLSConnection> tls_;
    std::shared_ptr<const HTTPTLSContext> tls_context_;
    std::shared_ptr<const HTTPHandler> handler_;
    HTTPLimits limits_;
    std::shared_ptr<HTTPDeadlines> deadlines_;
    std::shared_ptr<HTTPWorkPool> pool_;
    // Where the connection comes from, for every stream's request and its log line.
    std::string peer_;
    boost::asio::ip::address peer_address_;
    // Made before the library's session and outliving it: the session's blocks are its.
    HTTP2Memory memory_;
    nghttp2_session* session_ = nullptr;

    // Guarded by mutex_: set by the sweep and by a shutdown, read on the loop.
    Clock::time_point deadline_ = Clock::time_point::max();
    bool expired_ = false;
    // When an idle connection gives its buffers back, and that the time has come.
    Clock::time_point release_at_ = Clock::time_point::max();
    bool release_due_ = false;
    bool draining_ = false;

    // On the loop only.
    std::map<std::int32_t, std::shared_ptr<Stream>> streams_;
    bool goaway_sent_ = false;
    bool read_armed_ = false;
    bool write_armed_ = false;
    bool closed_ = false;
    // Frames have been written since the buffers were last given back; and the pump under
    // way is to give them back.
    bool holding_ = false;
    bool release_now_ = false;
    // Work given to the pool and not yet answered.
    unsigned deferred_ = 0;
    // What the library produced and the socket has not yet taken.
    std::string out_;
    std::size_t out_at_ = 0;
    // Bytes the client sent before the hand-over, not yet given to the library.
    std::string received_;
    std::string linger_buffer_;
    std::uint64_t lingered_ = 0;
    Clock::time_point idle_since_;
    Clock::time_point last_read_;
    Clock::time_point last_write_;
    // The control-frame budget (see HTTPLimits::http2_control_burst).
    double control_tokens_ = 0;
    Clock::time_point control_refill_;
};

}  // namespace HTTP
