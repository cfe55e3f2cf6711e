#pragma once
// One HTTP connection. The session object is kept alive by the completion handlers that hold
// shared_from_this(); when the last pending operation ends, the connection is gone. Every
// handler of one session runs on the session's strand, so the session needs no lock.
//
// A connection goes round: wait for the first byte of a request -> read the head -> read
// and drop the body -> call the request handler -> write the response -> wait again.
// Requests of one connection are thus answered in order; pipelined requests wait in the
// read buffer. A request that breaks a limit gets its 4xx status and the connection closes.

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <cstdint>
#include <memory>
#include <optional>

#include "Drivers/HTTPDiscardBody.h"
#include "Drivers/HTTPLimits.h"
#include "Drivers/HTTPRequest.h"
#include "Drivers/HTTPResponseWriter.h"

namespace Drivers {

class HTTPSession : public std::enable_shared_from_this<HTTPSession> {
  public:
    using Response = boost::beast::http::response<boost::beast::http::string_body>;

    // `socket` must run on a strand of its own (the listener accepts into one).
    HTTPSession(boost::asio::ip::tcp::socket&& socket, std::shared_ptr<const HTTPHandler> handler,
                const HTTPLimits& limits);

    void Run();

    // The response written for what a handler left in `writer`. A HEAD request gets the
    // headers and Content-Length of the body and no body; 204 and 304 carry no body. Framing
    // headers (Content-Length, Transfer-Encoding, Connection) are the server's own; a status
    // outside 200-999 cannot be written and becomes 500; an empty Content-Type is left out.
    static Response MakeResponse(const HTTPResponseWriter& writer, bool head, unsigned version,
                                 bool keep_alive);
    // A bodiless answer for a request that broke a limit; the connection closes after it.
    static Response MakeErrorResponse(unsigned status, unsigned version);

  private:
    using Parser = boost::beast::http::request_parser<HTTPDiscardBody>;

    void do_wait_request(std::chrono::milliseconds timeout);
    void on_wait_request(boost::beast::error_code ec);
    void do_read_header();
    void on_read_header(boost::beast::error_code ec, std::size_t bytes);
    void do_continue();
    void on_continue(boost::beast::error_code ec, std::size_t bytes);
    void do_read_body();
    void on_read_body(boost::beast::error_code ec, std::size_t bytes);
    void handle_request();
    void do_write(Response&& response);
    void on_write(boost::beast::error_code ec, std::size_t bytes);
    void do_error(unsigned status);
    void do_linger();
    void read_linger();
    void on_linger(boost::beast::error_code ec, std::size_t bytes);
    void close_now();

    // Starts the one deadline of the current step; an earlier one is forgotten.
    void arm(std::chrono::milliseconds timeout);
    void on_deadline(boost::beast::error_code ec, std::uint64_t generation);
    // A read that failed: answers the matching 4xx, or closes when no answer makes sense.
    void fail_read(boost::beast::error_code ec);

    boost::asio::ip::tcp::socket socket_;
    boost::asio::steady_timer deadline_;
    std::uint64_t generation_ = 0;
    bool timed_out_ = false;
    std::shared_ptr<const HTTPHandler> handler_;
    HTTPLimits limits_;
    boost::beast::flat_buffer buffer_;
    std::optional<Parser> parser_;
    // The response being written: async_write needs it alive until it completes.
    std::shared_ptr<Response> response_;
    bool close_after_write_ = false;
    std::uint64_t lingered_ = 0;
};

}  // namespace Drivers
