#include "HTTP/HTTPListener.h"

#include <boost/beast/core/bind_handler.hpp>

#include "HTTP/HTTPSession.h"

namespace HTTP {

namespace net = boost::asio;
namespace beast = boost::beast;
using tcp = net::ip::tcp;

HTTPListener::HTTPListener(net::io_context& ioc, tcp::acceptor&& acceptor,
                           std::shared_ptr<const HTTPHandler> handler, const HTTPLimits& limits,
                           std::shared_ptr<HTTPDeadlines> deadlines,
                           std::shared_ptr<HTTPWorkPool> pool,
                           std::shared_ptr<const HTTPTLSContext> tls)
    : acceptor_(std::move(acceptor)),
      retry_(ioc),
      handler_(std::move(handler)),
      limits_(limits),
      deadlines_(std::move(deadlines)),
      pool_(std::move(pool)),
      tls_(std::move(tls)) {}

void HTTPListener::Run() { do_accept(); }

void HTTPListener::Close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    beast::error_code ignored;
    // The pending accept, or the pause before the next, ends with operation_aborted.
    acceptor_.close(ignored);
    retry_.cancel();
}

void HTTPListener::do_accept() {
    std::lock_guard lock(mutex_);
    if (closed_) return;
    // Each event loop has a listening socket of its own (SO_REUSEPORT): the kernel spreads
    // new connections over the loops, with no accept queue shared between threads, and a
    // connection stays on the loop that accepted it.
    acceptor_.async_accept(beast::bind_front_handler(&HTTPListener::on_accept, shared_from_this()));
}

void HTTPListener::on_accept(beast::error_code ec, tcp::socket socket) {
    if (ec == net::error::operation_aborted) return;
    if (ec) {
        // Out of descriptors or memory, or a connection reset before it was accepted: the
        // listener must outlive it. A short pause keeps a lasting failure from spinning.
        std::lock_guard lock(mutex_);
        if (closed_) return;
        retry_.expires_after(std::chrono::milliseconds(50));
        retry_.async_wait([self = shared_from_this()](beast::error_code wait_ec) {
            if (!wait_ec) self->do_accept();
        });
        return;
    }
    try {
        std::make_shared<HTTPSession>(std::move(socket), handler_, limits_, deadlines_, pool_, tls_)
            ->Run();
    } catch (...) {
        // Out of memory for this one connection: it is dropped, the listener goes on.
    }
    do_accept();
}

}  // namespace HTTP
