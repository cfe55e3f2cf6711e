#include "Drivers/HTTPListener.h"

#include <boost/asio/strand.hpp>
#include <boost/beast/core/bind_handler.hpp>

#include "Drivers/HTTPSession.h"

namespace Drivers {

namespace net = boost::asio;
namespace beast = boost::beast;
using tcp = net::ip::tcp;

HTTPListener::HTTPListener(net::io_context& ioc, tcp::acceptor&& acceptor,
                           std::shared_ptr<const HTTPHandler> handler, const HTTPLimits& limits)
    : ioc_(ioc),
      acceptor_(std::move(acceptor)),
      retry_(ioc),
      handler_(std::move(handler)),
      limits_(limits) {}

void HTTPListener::Run() { do_accept(); }

void HTTPListener::do_accept() {
    // Each connection gets a strand of its own: its handlers never run concurrently, while
    // different connections run on all threads of the io_context.
    acceptor_.async_accept(net::make_strand(ioc_),
                           beast::bind_front_handler(&HTTPListener::on_accept, shared_from_this()));
}

void HTTPListener::on_accept(beast::error_code ec, tcp::socket socket) {
    if (ec == net::error::operation_aborted) return;
    if (ec) {
        // Out of descriptors or memory, or a connection reset before it was accepted: the
        // listener must outlive it. A short pause keeps a lasting failure from spinning.
        retry_.expires_after(std::chrono::milliseconds(50));
        retry_.async_wait([self = shared_from_this()](beast::error_code wait_ec) {
            if (!wait_ec) self->do_accept();
        });
        return;
    }
    std::make_shared<HTTPSession>(std::move(socket), handler_, limits_)->Run();
    do_accept();
}

}  // namespace Drivers
