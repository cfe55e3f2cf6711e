#include "HTTP/HTTPEventConnection.h"

#include <sys/socket.h>

#include <array>
#include <boost/asio/post.hpp>
#include <cerrno>
#include <charconv>
#include <ctime>

#include "HTTP/HTTPConditional.h"
#include "HTTP/HTTPMetrics.h"

namespace HTTP {

namespace net = boost::asio;
using tcp = net::ip::tcp;

namespace {

// What a client sends on a stream is read in pieces of this size and dropped.
constexpr std::size_t kDropRead = 4096;
// After the stream's end is out, how long the client has to close its side.
constexpr std::chrono::milliseconds kLinger{2000};
// A stream ended by a graceful stop gets this long to write its end to a client that does
// not read, so that the drain never waits on it for the whole write timeout.
constexpr std::chrono::milliseconds kEndWhileDraining{1000};

bool IsFramingHeader(std::string_view name) {
    return name == "Content-Length" || name == "Transfer-Encoding" || name == "Connection" ||
           name == "Keep-Alive";
}

void AppendChunk(std::string& out, std::string_view bytes) {
    char digits[20];
    auto end = std::to_chars(digits, digits + sizeof digits, bytes.size(), 16).ptr;
    out.append(digits, end);
    out += "\r\n";
    out += bytes;
    out += "\r\n";
}

}  // namespace

HTTPEventConnection::HTTPEventConnection(tcp::socket&& socket,
                                         std::unique_ptr<HTTPTLSConnection> tls,
                                         std::shared_ptr<const HTTPTLSContext> tls_context,
                                         std::shared_ptr<HTTPEventStream> stream,
                                         std::shared_ptr<HTTPDeadlines> deadlines,
                                         std::chrono::milliseconds write_timeout, unsigned version)
    : socket_(std::move(socket)),
      tls_context_(std::move(tls_context)),
      tls_(std::move(tls)),
      stream_(std::move(stream)),
      deadlines_(std::move(deadlines)),
      write_timeout_(write_timeout),
      chunked_(version >= 11) {
    // Still an open connection, though no longer a session's.
    ProcessMetrics().open_connections.fetch_add(1, std::memory_order_relaxed);
}

HTTPEventConnection::~HTTPEventConnection() {
    deadlines_->Remove(this);
    stream_->Detach();
    HTTPEventStream::Release();
    ProcessMetrics().open_connections.fetch_sub(1, std::memory_order_relaxed);
}

std::string HTTPEventConnection::FormatHead(const HTTPResponseWriter& writer, unsigned version,
                                            std::string_view fields) {
    std::string out = version == 10 ? "HTTP/1.0 200 OK\r\n" : "HTTP/1.1 200 OK\r\n";
    bool has_type = false;
    bool has_cache = false;
    for (const auto& [name, value] : writer.Headers()) {
        if (IsFramingHeader(name) || name == "Date") continue;
        if (name == "Content-Type") {
            if (value.empty()) continue;
            has_type = true;
        }
        if (name == "Cache-Control") has_cache = true;
        out += name;
        out += ": ";
        out += value;
        out += "\r\n";
    }
    if (!has_type) out += "Content-Type: text/event-stream\r\n";
    // A cache or proxy that kept the stream would deliver no event.
    if (!has_cache) out += "Cache-Control: no-cache\r\n";
    out += "Date: ";
    out += FormatHTTPDate(std::time(nullptr));
    out += "\r\n";
    out += fields;
    out += version == 10 ? "Connection: close\r\n" : "Transfer-Encoding: chunked\r\n";
    out += "\r\n";
    return out;
}

void HTTPEventConnection::Run(std::string head) {
    out_ = std::move(head);
    deadlines_->Add(this);
    std::weak_ptr<HTTPEventConnection> weak = weak_from_this();
    net::any_io_executor executor = socket_.get_executor();
    stream_->Attach([weak, executor] {
        if (std::shared_ptr<HTTPEventConnection> self = weak.lock())
            net::post(executor, [self] { self->flush(); });
    });
    write();
    await_readable();
}

void HTTPEventConnection::flush() {
    if (closed_ || ending_) return;
    bool ended = false;
    const std::string events = stream_->Take(ended);
    if (!events.empty()) {
        if (chunked_)
            AppendChunk(out_, events);
        else
            out_ += events;
    }
    if (ended) {
        ending_ = true;
        if (chunked_) out_ += "0\r\n\r\n";
    }
    write();
}

void HTTPEventConnection::write() {
    if (closed_ || write_waiting_) return;
    while (out_at_ < out_.size()) {
        std::size_t put = 0;
        bool wait = false;
        if (tls_) {
            HTTPTLSConnection::Status status;
            {
                std::lock_guard lock(mutex_);
                status = tls_->Write(out_.data() + out_at_, out_.size() - out_at_, put);
            }
            if (status == HTTPTLSConnection::Status::Closed) return close();
            wait = status != HTTPTLSConnection::Status::Done;
        } else {
            ssize_t n = 0;
            {
                std::lock_guard lock(mutex_);
                do {
                    n = ::send(socket_.native_handle(), out_.data() + out_at_,
                               out_.size() - out_at_, MSG_NOSIGNAL | MSG_DONTWAIT);
                } while (n < 0 && errno == EINTR);
            }
            if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return close();
            wait = n < 0;
            if (n > 0) put = static_cast<std::size_t>(n);
        }
        if (wait) return await_writable();
        out_at_ += put;
        // Progress: the write timeout counts from the last byte the client took.
        std::lock_guard lock(mutex_);
        deadline_ = Clock::now() + write_timeout_;
    }
    out_.clear();
    out_at_ = 0;
    {
        std::lock_guard lock(mutex_);
        deadline_ = Clock::time_point::max();
    }
    if (!ending_) return;
    // The end is out: the client closes its side next; the read then ends the connection.
    std::lock_guard lock(mutex_);
    if (tls_) tls_->Shutdown();
    boost::system::error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_send, ignored);
    deadline_ = Clock::now() + kLinger;
}

void HTTPEventConnection::await_writable() {
    write_waiting_ = true;
    std::lock_guard lock(mutex_);
    if (deadline_ == Clock::time_point::max()) deadline_ = Clock::now() + write_timeout_;
    const auto what =
        tls_ && !tls_->WantsWrite() ? tcp::socket::wait_read : tcp::socket::wait_write;
    socket_.async_wait(what, [self = shared_from_this()](boost::system::error_code ec) {
        self->write_waiting_ = false;
        if (ec) return self->close();
        self->write();
    });
}

void HTTPEventConnection::await_readable() {
    std::lock_guard lock(mutex_);
    if (closed_) return;
    socket_.async_wait(
        tcp::socket::wait_read,
        [self = shared_from_this()](boost::system::error_code ec) { self->on_readable(ec); });
}

void HTTPEventConnection::on_readable(boost::system::error_code ec) {
    if (ec || closed_) return close();
    if (!drain_input()) return close();
    await_readable();
    // A TLS layer that read a record may now write what waited for it.
    if (tls_ && !write_waiting_ && out_at_ < out_.size()) write();
}

bool HTTPEventConnection::drain_input() {
    std::array<char, kDropRead> scratch;
    for (;;) {
        std::lock_guard lock(mutex_);
        if (tls_) {
            std::size_t got = 0;
            const HTTPTLSConnection::Status status =
                tls_->Read(scratch.data(), scratch.size(), got);
            if (status == HTTPTLSConnection::Status::Closed) return false;
            if (status != HTTPTLSConnection::Status::Done) return true;
            continue;
        }
        ssize_t n = 0;
        do {
            n = ::recv(socket_.native_handle(), scratch.data(), scratch.size(), MSG_DONTWAIT);
        } while (n < 0 && errno == EINTR);
        if (n == 0) return false;
        if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK;
    }
}

void HTTPEventConnection::close() {
    if (closed_) return;
    closed_ = true;
    stream_->Detach();
    std::lock_guard lock(mutex_);
    deadline_ = Clock::time_point::max();
    boost::system::error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_both, ignored);
    socket_.close(ignored);
}

void HTTPEventConnection::Expire(Clock::time_point now) {
    std::lock_guard lock(mutex_);
    if (now < deadline_) return;
    // The pending waits complete with operation_aborted, and that closes the connection.
    boost::system::error_code ignored;
    socket_.cancel(ignored);
}

void HTTPEventConnection::Drain() {
    {
        std::lock_guard lock(mutex_);
        deadline_ = std::min(deadline_, Clock::now() + kEndWhileDraining);
    }
    // The stream's end goes out as any event does, on the connection's own loop.
    stream_->Close();
}

}  // namespace HTTP
