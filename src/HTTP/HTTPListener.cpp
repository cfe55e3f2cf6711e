#include "HTTP/HTTPListener.h"

#include <linux/filter.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/post.hpp>
#include <boost/beast/core/bind_handler.hpp>
#include <iterator>

#include "HTTP/HTTPSession.h"

namespace HTTP {

namespace net = boost::asio;
namespace beast = boost::beast;
using tcp = net::ip::tcp;

namespace {

// Keeps the listening socket `fd` from answering new handshakes: a socket filter that drops
// every TCP segment with SYN set and ACK clear, and lets everything else through, the last
// ACK of a handshake already under way among it. The filter sees a segment from its TCP
// header on, so byte 13 holds the flags, for IPv4 and IPv6 alike. A dropped SYN is not
// refused: the client sends it again after its retransmission timeout, and by then this
// socket has left the port's group, so another listener of the port, if any, answers.
bool RefuseHandshakes(int fd) {
    static sock_filter code[] = {
        BPF_STMT(BPF_LD | BPF_B | BPF_ABS, 13),          BPF_STMT(BPF_ALU | BPF_AND | BPF_K, 0x12),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 0x02, 0, 1), BPF_STMT(BPF_RET | BPF_K, 0),
        BPF_STMT(BPF_RET | BPF_K, 0xFFFFFFFF),
    };
    const sock_fprog program{static_cast<unsigned short>(std::size(code)), code};
    return ::setsockopt(fd, SOL_SOCKET, SO_ATTACH_FILTER, &program, sizeof program) == 0;
}

}  // namespace

HTTPListener::HTTPListener(net::io_context& ioc, tcp::acceptor&& acceptor,
                           std::shared_ptr<const HTTPHandler> handler, const HTTPLimits& limits,
                           std::shared_ptr<HTTPDeadlines> deadlines,
                           std::shared_ptr<HTTPWorkPool> pool,
                           std::shared_ptr<const HTTPTLSContext> tls)
    : acceptor_(std::move(acceptor)),
      retry_(ioc),
      settle_(ioc),
      handler_(std::move(handler)),
      limits_(limits),
      deadlines_(std::move(deadlines)),
      pool_(std::move(pool)),
      tls_(std::move(tls)) {}

void HTTPListener::Run() { do_accept(); }

void HTTPListener::Close(std::chrono::milliseconds settle) {
    std::lock_guard lock(mutex_);
    if (state_ != State::accepting) return;
    state_ = State::draining;
    if (settle.count() > 0 && !RefuseHandshakes(acceptor_.native_handle()))
        settle = std::chrono::milliseconds(0);
    // The acceptor belongs to the event loop's thread: the last accepts are made there, in
    // turn with the pending one.
    net::post(acceptor_.get_executor(),
              [self = shared_from_this(), settle] { self->settle(settle); });
}

void HTTPListener::settle(std::chrono::milliseconds wait) {
    if (wait.count() <= 0) return drain();
    settle_.expires_after(wait);
    // Only the destruction of the event loop ends this wait early, and then nothing is left
    // to drain.
    settle_.async_wait([self = shared_from_this()](beast::error_code ec) {
        if (!ec) self->drain();
    });
}

void HTTPListener::drain() {
    std::lock_guard lock(mutex_);
    if (state_ == State::closed) return;
    beast::error_code ec;
    acceptor_.non_blocking(true, ec);
    for (int tries = 0; !ec && tries < kMostDrained; ++tries) {
        tcp::socket socket(acceptor_.get_executor());
        acceptor_.accept(socket, ec);
        if (!ec) {
            start_session(std::move(socket));
        } else if (ec == net::error::connection_aborted || ec == net::error::interrupted) {
            // Gone before it was taken: the next one may be fine.
            ec = {};
        }
        // would_block: the queue is empty. Out of descriptors: what remains cannot be taken.
    }
    state_ = State::closed;
    beast::error_code ignored;
    // The pending accept, or the pause before the next, ends with operation_aborted.
    acceptor_.close(ignored);
    retry_.cancel();
}

void HTTPListener::do_accept() {
    std::lock_guard lock(mutex_);
    if (state_ == State::closed) return;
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
        if (state_ == State::closed) return;
        retry_.expires_after(std::chrono::milliseconds(50));
        retry_.async_wait([self = shared_from_this()](beast::error_code wait_ec) {
            if (!wait_ec) self->do_accept();
        });
        return;
    }
    if (!give_to_lighter(socket)) start_session(std::move(socket));
    do_accept();
}

bool HTTPListener::give_to_lighter(tcp::socket& socket) {
    if (!siblings_) return false;
    std::size_t least = deadlines_->Count();
    std::shared_ptr<HTTPListener> lightest;
    for (const std::weak_ptr<HTTPListener>& weak : *siblings_) {
        std::shared_ptr<HTTPListener> sibling = weak.lock();
        if (!sibling || sibling.get() == this) continue;
        const std::size_t count = sibling->deadlines_->Count();
        if (count < least) {
            least = count;
            lightest = std::move(sibling);
        }
    }
    return lightest && lightest->adopt(socket);
}

bool HTTPListener::adopt(tcp::socket& socket) {
    // While this listener accepts, its pending accept keeps its event loop running, so the
    // session's first step, posted there, is sure to run: it is posted with the lock held.
    std::lock_guard lock(mutex_);
    if (state_ != State::accepting) return false;
    beast::error_code ec;
    const tcp::endpoint local = socket.local_endpoint(ec);
    if (ec) return false;
    const tcp::socket::native_handle_type fd = socket.release(ec);
    if (ec) return false;
    tcp::socket moved(acceptor_.get_executor());
    moved.assign(local.protocol(), fd, ec);
    if (ec) {
        // Out of memory for the event loop's record of it: dropped, as in start_session.
        ::close(fd);
        return true;
    }
    start_session(std::move(moved));
    return true;
}

void HTTPListener::start_session(tcp::socket&& socket) {
    try {
        std::make_shared<HTTPSession>(std::move(socket), handler_, limits_, deadlines_, pool_, tls_)
            ->Run();
    } catch (...) {
        // Out of memory for this one connection: it is dropped, the listener goes on.
    }
}

}  // namespace HTTP
