#pragma once
// One HTTP connection. The session object is kept alive by the completion handler of its one
// pending operation, which holds shared_from_this(); when it ends without starting another,
// the connection is gone.
//
// A connection goes round: read the start of a request -> read on and parse the head ->
// read and drop the body -> call the request handler -> write the response -> wait again.
// A body that is a region of a file goes out with sendfile from the page cache, as the
// socket takes it: a slow reader costs no memory however large the file. The write timeout
// counts from the last byte the client took, for bodies in memory as for files.
// Whatever needs no waiting is done at once on the same thread: a request already in the
// buffer is parsed, and a response goes out with one gather write straight from the handler's
// thread; only when the socket cannot take or give more does the session hand over to the
// event loop. Requests of one connection are answered in order; pipelined requests wait in the
// read buffer. A request that breaks a limit gets its 4xx status and the connection closes.
// A handler that defers its work (HTTPResponseWriter::Defer) leaves the connection waiting,
// with no operation pending, until the work pool has filled the response.
//
// An HTTPS connection runs the same round through a TLS layer (HTTPTLSConnection): first the
// handshake, within its own timeout; reads and writes then go through the layer, which says
// whether it waits for the socket to become readable or writable, and the session waits for
// that as it does for a plain socket. A file body cannot go out by sendfile there: it is read
// in pieces of one TLS record and written through the layer. A plain connection has no layer
// and never takes these ways.
//
// A session has at most one operation pending at any time, so its handlers never run
// concurrently: it needs no strand. The only other parties are the deadline sweep, which may
// cancel the pending operation, a graceful shutdown (Drain), and the work pool while it fills
// a deferred response; every use of the socket is therefore made under the session's mutex.

#include <array>
#include <atomic>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "HTTP/HTTPDeadlines.h"
#include "HTTP/HTTPLimits.h"
#include "HTTP/HTTPRequest.h"
#include "HTTP/HTTPRequestParser.h"
#include "HTTP/HTTPResponseWriter.h"
#include "HTTP/HTTPTLSConnection.h"
#include "HTTP/HTTPTLSContext.h"
#include "HTTP/HTTPWorkPool.h"

namespace HTTP {

// How a response head written by FormatResponse is to be followed.
struct HTTPResponseFraming {
    // Whether the handler's body (in memory or a file region) follows the head.
    bool body = false;
    // Whether the connection closes after this response.
    bool close = false;
};

class HTTPSession : public std::enable_shared_from_this<HTTPSession>, private HTTPDeadlines::Entry {
  public:
    // `pool` (may be null: handlers then do all their work on the network thread) takes the
    // work handlers defer. With `tls` the connection speaks HTTPS only.
    HTTPSession(boost::asio::ip::tcp::socket&& socket, std::shared_ptr<const HTTPHandler> handler,
                const HTTPLimits& limits, std::shared_ptr<HTTPDeadlines> deadlines,
                std::shared_ptr<HTTPWorkPool> pool = nullptr,
                const std::shared_ptr<const HTTPTLSContext>& tls = nullptr);
    ~HTTPSession() override;

    // Starts serving on the socket's executor; returns at once.
    void Run();

    // Writes to `out` (replacing what it held) the status line and headers of the response
    // for what a handler left in `writer`. A HEAD request gets the headers and Content-Length
    // of the body and no body; 204 and 304 carry no body. Framing headers (Content-Length,
    // Transfer-Encoding, Connection, Keep-Alive) are the server's own; a status outside
    // 200-999 cannot be written and becomes 500 with no body; an empty Content-Type is left
    // out; a Date is added unless the handler set one.
    // `fields` (whole header lines) go into every head as they stand: the server's own, such
    // as Strict-Transport-Security over HTTPS.
    static HTTPResponseFraming FormatResponse(const HTTPResponseWriter& writer, bool head,
                                              unsigned version, bool keep_alive, std::string& out,
                                              std::string_view fields = {});
    // A bodiless answer for a request that broke a limit; the connection closes after it.
    static void FormatErrorResponse(unsigned status, unsigned version, std::string& out,
                                    std::string_view fields = {});

  private:
    using Clock = HTTPDeadlines::Clock;
    enum class Phase { Handshake, Idle, Request, Write, Linger, Closed };

    // The header lines every answer of this connection carries (HSTS over HTTPS).
    std::string_view server_fields() const {
        return tls_context_ ? std::string_view(tls_context_->ResponseFields()) : std::string_view();
    }
    void start();
    // The TLS handshake, as far as the socket allows now; then the wait for a first request.
    void handshake();
    void await_handshake(boost::asio::ip::tcp::socket::wait_type what);
    void on_handshake(boost::beast::error_code ec);
    // ALPN chose h2: the socket and its TLS layer go to an HTTP2Session; this one ends. A
    // plain connection that opened with the preface goes the same way, with the bytes
    // read so far (`received`).
    void hand_over_h2(std::string received = {});
    // The wait of an idle HTTPS connection ended: reads what came through the TLS layer.
    void on_tls_idle(boost::beast::error_code ec);
    // send() for HTTPS: the response in pieces of one record through the TLS layer.
    void tls_send();
    // Fills tls_out_ with the response's next bytes: the rest of the head and the body in
    // memory, then the file's next bytes. A file that ends early or fails to read marks the
    // response cut short.
    void tls_stage();
    // Writes the 100 Continue staged in tls_out_, then reads the body on.
    void tls_send_continue();
    // Waits until the socket allows what the TLS layer waits for, then calls `next`.
    void tls_wait(void (HTTPSession::*next)());
    void wait_request(std::chrono::milliseconds timeout);
    // Lets go of what only a request in progress needs, before the wait for the next one.
    void release_idle_memory();
    void await_readable();
    // Under mutex_, the server shutting down while the wait for a next request is in place:
    // cuts that wait off, or gives a connection that has asked nothing yet a short while for
    // its first request.
    void shorten_idle_wait();
    void on_readable(boost::beast::error_code ec);
    void on_idle_read(boost::beast::error_code ec, std::size_t bytes);
    void begin_request();
    void parse();
    // Reads what the socket holds now into the buffer: true when bytes came. Otherwise it has
    // either started waiting for more or ended the connection.
    bool read_now();
    void fail_request(boost::beast::error_code ec);
    void send_continue();
    void handle_request();
    // Runs the work the handler deferred on the pool, or answers 503 when it is full.
    void defer(HTTPResponseWriter::Work work);
    // Whether the connection has failed (a reset, a closed socket): a look, no read. A client
    // that has only shut down its sending side still reads the answer.
    bool client_gone();
    // Writes what the handler left in the request state's writer.
    void finish_response();
    // The handler opened an event stream: the socket goes to an HTTPEventConnection, which
    // writes the head and the events; this session ends. Refused with 503 past the limit.
    void carry_event_stream();
    void respond_error(unsigned status);
    // Sends what is left of the response, as far as the socket takes it now, then waits
    // until it can take more.
    void send();
    // One sendfile of the file body's next bytes; 0 without `ec` when the file ran short.
    std::size_t send_file(boost::beast::error_code& ec);
    void wait_writable(bool moved);
    void after_write();
    void do_linger();
    void read_linger();
    void on_linger(boost::beast::error_code ec, std::size_t bytes);
    void close_now();
    // Tells the server's observer (access log, metrics) of the response just finished, or
    // cut short; once per request.
    void report(bool cut_short);

    void set_deadline(std::chrono::milliseconds timeout);
    void clear_deadline();
    void Expire(Clock::time_point now) override;
    void Drain() override;

    std::mutex mutex_;
    boost::asio::ip::tcp::socket socket_;
    // Guarded by mutex_: read by the sweep.
    Clock::time_point deadline_ = Clock::time_point::max();
    // Set (under mutex_) once the server shuts down: the request in hand, if any, is answered
    // with "Connection: close" and no further request is waited for.
    std::atomic<bool> draining_{false};
    // Guarded by mutex_: whether the pending operation is the wait for a next request, or a
    // handshake's wait, which a shutdown may cut short.
    bool waiting_idle_ = false;
    // Guarded by mutex_: no request has begun yet. A connection accepted as the server shuts
    // down (the last of the listener's queue) was made to ask something: a shutdown gives its
    // first request a short while (kFirstRequestWhileDraining) instead of cutting it off.
    bool fresh_ = true;
    // A response went out on this connection: the socket was read before it.
    bool answered_ = false;

    std::shared_ptr<const HTTPHandler> handler_;
    HTTPLimits limits_;
    std::shared_ptr<HTTPDeadlines> deadlines_;
    Phase phase_ = Phase::Idle;

    boost::beast::flat_buffer buffer_;
    // What one request needs from its first byte to its answer's last: the head read, its
    // parser, the request handed to the handler, the response it fills and a chunked body.
    // Held only while a request is in hand (an idle connection holds none: thousands may
    // wait), and kept on the thread between requests, so that its strings keep their room.
    struct RequestState;
    // The states this thread's sessions let go of, for the thread's next requests.
    struct SpareStates;
    static SpareStates& Spares();
    struct RequestStateDeleter {
        void operator()(RequestState* state) const;
    };
    std::unique_ptr<RequestState, RequestStateDeleter> state_;
    // The request state, taken when the session has none.
    RequestState& state();
    // Bytes of the current request's head parsed so far, against the head limit.
    std::size_t head_bytes_ = 0;
    bool head_checked_ = false;
    // The request line's start has been looked at (empty lines dropped, version read).
    bool line_checked_ = false;
    // A plain connection of a server that takes h2c, before its first bytes ruled out the
    // HTTP/2 preface.
    bool preface_possible_ = false;
    // Requests answered in a row without waiting: a client pipelining many requests yields
    // its thread now and then, and the call chain stays short.
    unsigned in_a_row_ = 0;

    // The client's address, as every request of the connection names it.
    std::string peer_text_;
    // The response going out: the head text and the body (the writer's, or none).
    std::string out_;
    std::array<boost::asio::const_buffer, 2> outgoing_;
    // The file body going out, where its next byte is and how much of it is left.
    std::shared_ptr<const HTTPFileBody> file_;
    std::uint64_t file_offset_ = 0;
    std::uint64_t file_left_ = 0;
    // Whether the write deadline of this response has been set once.
    bool write_deadline_set_ = false;
    std::shared_ptr<HTTPWorkPool> pool_;
    // Framing that leaves the connection unfit for another request (Transfer-Encoding in
    // HTTP/1.0): it closes after the answer.
    bool close_after_request_ = false;
    bool close_after_write_ = false;
    std::uint64_t lingered_ = 0;

    // The TLS layer of an HTTPS connection; null for plain HTTP.
    // Held while the connection lives: its certificates and ticket keys are used until the
    // last handshake, whenever the server itself stops.
    std::shared_ptr<const HTTPTLSContext> tls_context_;
    std::unique_ptr<HTTPTLSConnection> tls_;
    // The bytes going through the TLS layer now (at most one record's worth) and how many of
    // them it has taken. Empty whenever no response is on its way, and between requests
    // without its room: an idle connection holds no such buffer.
    std::string tls_out_;
    std::size_t tls_out_at_ = 0;
    // The file body ran short or failed to read: the connection closes after what is staged.
    bool tls_cut_short_ = false;

    // What the observer is told of a request: when it began, the status and head size of
    // its response, and the bytes that went out (head included).
    boost::asio::ip::address peer_;
    Clock::time_point request_began_{};
    std::chrono::system_clock::time_point request_began_wall_{};
    unsigned response_status_ = 0;
    std::size_t response_head_ = 0;
    std::uint64_t response_sent_ = 0;
    bool reported_ = true;
};

}  // namespace HTTP
