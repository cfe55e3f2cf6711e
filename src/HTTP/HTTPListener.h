#pragma once
// Accepts connections on a listening socket and starts one session per connection. Kept
// alive, like a session, by its pending accept; it accepts until its io_context stops or it
// is closed.

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/error.hpp>
#include <memory>
#include <mutex>

#include "HTTP/HTTPDeadlines.h"
#include "HTTP/HTTPLimits.h"
#include "HTTP/HTTPRequest.h"
#include "HTTP/HTTPTLSContext.h"
#include "HTTP/HTTPWorkPool.h"

namespace HTTP {

class HTTPListener : public std::enable_shared_from_this<HTTPListener> {
  public:
    // `acceptor` is open and listening. The sessions watch their deadlines in `deadlines`.
    // With `tls` every connection speaks HTTPS.
    HTTPListener(boost::asio::io_context& ioc, boost::asio::ip::tcp::acceptor&& acceptor,
                 std::shared_ptr<const HTTPHandler> handler, const HTTPLimits& limits,
                 std::shared_ptr<HTTPDeadlines> deadlines,
                 std::shared_ptr<HTTPWorkPool> pool = nullptr,
                 std::shared_ptr<const HTTPTLSContext> tls = nullptr);

    void Run();
    // Closes the listening socket, so that new connections are refused; the connections
    // accepted so far are left to their sessions. Thread-safe.
    void Close();

  private:
    void do_accept();
    void on_accept(boost::beast::error_code ec, boost::asio::ip::tcp::socket socket);

    // Guards acceptor_, retry_ and closed_: Close may come from any thread.
    std::mutex mutex_;
    bool closed_ = false;
    boost::asio::ip::tcp::acceptor acceptor_;
    boost::asio::steady_timer retry_;
    std::shared_ptr<const HTTPHandler> handler_;
    HTTPLimits limits_;
    std::shared_ptr<HTTPDeadlines> deadlines_;
    std::shared_ptr<HTTPWorkPool> pool_;
    std::shared_ptr<const HTTPTLSContext> tls_;
};

}  // namespace HTTP
