#pragma once
// An HTTP/1.1 connection that carries an event stream (HTTPEventStream) after its session has
// written nothing but handed it over: it writes the response head, then each batch of events
// as a chunk (close-delimited for HTTP/1.0), until the stream ends, the client goes, or the
// server stops. What the client sends meanwhile is read and dropped; its end closes the
// connection. Like a session it is kept alive by its pending operations and lives on one
// event loop; the deadline sweep ends a client that stops reading (write timeout), and a
// graceful stop ends the stream at once, so that it never holds up the drain.

#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "HTTP/HTTPDeadlines.h"
#include "HTTP/HTTPEventStream.h"
#include "HTTP/HTTPResponseWriter.h"
#include "HTTP/HTTPTLSConnection.h"
#include "HTTP/HTTPTLSContext.h"

namespace HTTP {

class HTTPEventConnection : public std::enable_shared_from_this<HTTPEventConnection>,
                            private HTTPDeadlines::Entry {
  public:
    // Takes over the socket (and the TLS layer of an HTTPS connection, with the context it
    // depends on) and one count of HTTPEventStream::Reserve, given back when it ends.
    HTTPEventConnection(boost::asio::ip::tcp::socket&& socket,
                        std::unique_ptr<HTTPTLSConnection> tls,
                        std::shared_ptr<const HTTPTLSContext> tls_context,
                        std::shared_ptr<HTTPEventStream> stream,
                        std::shared_ptr<HTTPDeadlines> deadlines,
                        std::chrono::milliseconds write_timeout, unsigned version);
    ~HTTPEventConnection() override;
    HTTPEventConnection(const HTTPEventConnection&) = delete;
    HTTPEventConnection& operator=(const HTTPEventConnection&) = delete;

    // Sends `head` (from FormatHead), then the events as they come. Call once, on the
    // socket's event loop; returns at once.
    void Run(std::string head);

    // The head of a stream's response: 200, the handler's headers (framing ones left out),
    // "Content-Type: text/event-stream" unless the handler set one, "Cache-Control: no-cache",
    // a Date, `fields` as they stand, and chunked framing for HTTP/1.1 (HTTP/1.0: the body
    // ends with the connection).
    static std::string FormatHead(const HTTPResponseWriter& writer, unsigned version,
                                  std::string_view fields);

  private:
    using Clock = HTTPDeadlines::Clock;

    // On the loop: takes what the stream queued and writes it out.
    void flush();
    // Writes out_ as far as the socket takes it now, then waits until it takes more.
    void write();
    void await_writable();
    void await_readable();
    void on_readable(boost::system::error_code ec);
    // Bytes from the client: dropped. False when the connection has ended.
    bool drain_input();
    void close();

    void Expire(Clock::time_point now) override;
    void Drain() override;

    std::mutex mutex_;
    boost::asio::ip::tcp::socket socket_;
    std::shared_ptr<const HTTPTLSContext> tls_context_;
    std::unique_ptr<HTTPTLSConnection> tls_;
    std::shared_ptr<HTTPEventStream> stream_;
    std::shared_ptr<HTTPDeadlines> deadlines_;
    const std::chrono::milliseconds write_timeout_;
    const bool chunked_;
    // Guarded by mutex_: read by the sweep.
    Clock::time_point deadline_ = Clock::time_point::max();
    // What is going out and how much of it the socket has taken.
    std::string out_;
    std::size_t out_at_ = 0;
    bool write_waiting_ = false;
    // The stream's end has been taken: once out_ is written the connection closes.
    bool ending_ = false;
    bool closed_ = false;
};

}  // namespace HTTP
