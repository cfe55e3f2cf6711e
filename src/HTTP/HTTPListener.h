#pragma once
// Accepts connections on a listening socket and starts one session per connection. Kept
// alive, like a session, by its pending accept; it accepts until its io_context stops or it
// is closed.
//
// Closing a listening socket resets every connection the kernel has queued on it and not yet
// handed out, and with SO_REUSEPORT the kernel queues connections on each socket of the port's
// group, an old instance's as much as the new one's it hands over to. So Close does not close
// at once: the socket first stops answering new handshakes, then everything queued is
// accepted and served, and only then the socket closes.

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/error.hpp>
#include <chrono>
#include <memory>
#include <mutex>
#include <vector>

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
    // The listeners of the server's event loops, this one among them. Each socket of the
    // port's group gets the connections the kernel's hash sends it, which with a few dozen
    // clients leaves one loop with many more than another; so a connection accepted here is
    // served by the loop with the fewest connections when that is another one. Call before
    // the loops run.
    using Siblings = std::vector<std::weak_ptr<HTTPListener>>;
    void Share(std::shared_ptr<const Siblings> siblings) { siblings_ = std::move(siblings); }
    // Stops taking connections without resetting any the kernel has queued. With `settle`
    // above zero the socket first stops answering new handshakes (a client's SYN goes
    // unanswered, and its retransmission, a second later, reaches whichever socket of the
    // port is left), and goes on accepting for `settle`, so that handshakes under way
    // complete; then it takes every connection still queued, starts its session, and closes.
    // With `settle` zero (or where the socket cannot be kept from answering) it takes what is
    // queued and closes at once. The connections accepted are left to their sessions.
    // Thread-safe; the work is done on the listener's event loop. Does nothing once called.
    void Close(std::chrono::milliseconds settle = std::chrono::milliseconds(0));

    // How many queued connections the last accepts of Close take at most: the queue cannot
    // grow while nothing answers new handshakes, but a bound keeps a flood from holding the
    // event loop.
    static constexpr int kMostDrained = 65536;

  private:
    enum class State { accepting, draining, closed };

    void do_accept();
    void on_accept(boost::beast::error_code ec, boost::asio::ip::tcp::socket socket);
    void start_session(boost::asio::ip::tcp::socket&& socket);
    // On another loop's thread: serves `socket`, accepted there, on this loop, unless this
    // listener no longer accepts (its loop may then be about to end).
    bool adopt(boost::asio::ip::tcp::socket& socket);
    // Hands `socket` to the sibling with the fewest connections when it has fewer than this
    // loop; false when the socket stays here.
    bool give_to_lighter(boost::asio::ip::tcp::socket& socket);
    // On the event loop: waits `settle`, then drains.
    void settle(std::chrono::milliseconds wait);
    // On the event loop: accepts what is queued, without waiting, and closes.
    void drain();

    // Guards acceptor_, retry_ and state_: Close may come from any thread.
    std::mutex mutex_;
    State state_ = State::accepting;
    boost::asio::ip::tcp::acceptor acceptor_;
    boost::asio::steady_timer retry_;
    // Used on the event loop only.
    boost::asio::steady_timer settle_;
    std::shared_ptr<const HTTPHandler> handler_;
    HTTPLimits limits_;
    std::shared_ptr<HTTPDeadlines> deadlines_;
    std::shared_ptr<HTTPWorkPool> pool_;
    std::shared_ptr<const HTTPTLSContext> tls_;
    std::shared_ptr<const Siblings> siblings_;
};

}  // namespace HTTP
