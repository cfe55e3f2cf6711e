#include "HTTP/HTTPSession.h"

#include <unistd.h>

#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/status.hpp>
#include <cerrno>
#include <charconv>
#include <ctime>
#include <limits>
#include <string_view>

#include "HTTP/HTTPConditional.h"

namespace HTTP {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;

namespace {

// The read buffer never needs more than one head plus one read; a cap keeps a client that
// streams pipelined requests from growing it.
constexpr std::size_t kReadBufferLimit = 256 * 1024;
// A usual request head fits one read of this size.
constexpr std::size_t kReadChunk = 4096;
constexpr std::size_t kReadMost = 64 * 1024;
constexpr std::size_t kLingerRead = 16 * 1024;
constexpr unsigned kInARow = 16;
// A file body goes out in pieces of this size: what one connection holds of it at most.
constexpr std::size_t kFilePiece = 64 * 1024;
// What an idle connection may keep of its last request's strings.
constexpr std::size_t kIdleKeep = 1024;

// The Date header's value, formatted once a second per thread.
std::string_view CurrentHTTPDate() {
    thread_local std::time_t second = -1;
    thread_local std::string text;
    const std::time_t now = std::time(nullptr);
    if (now != second) {
        text = FormatHTTPDate(now);
        second = now;
    }
    return text;
}

bool IsFramingHeader(std::string_view name) {
    return name == "Content-Length" || name == "Transfer-Encoding" || name == "Connection" ||
           name == "Keep-Alive";
}

void AppendStatusLine(std::string& out, unsigned status, unsigned version) {
    out += version == 10 ? "HTTP/1.0 " : "HTTP/1.1 ";
    char digits[8];
    auto end = std::to_chars(digits, digits + sizeof digits, status).ptr;
    out.append(digits, end);
    out += ' ';
    const auto reason = http::obsolete_reason(http::int_to_status(status));
    out.append(reason.data(), reason.size());
    out += "\r\n";
}

void AppendField(std::string& out, std::string_view name, std::string_view value) {
    out += name;
    out += ": ";
    out += value;
    out += "\r\n";
}

void AppendContentLength(std::string& out, std::uint64_t length) {
    char digits[24];
    auto end = std::to_chars(digits, digits + sizeof digits, length).ptr;
    AppendField(out, "Content-Length", std::string_view(digits, end - digits));
}

// HTTP/1.1 keeps a connection unless told to close; HTTP/1.0 closes unless told to keep it.
void AppendConnection(std::string& out, unsigned version, bool keep_alive) {
    if (version == 10 && keep_alive) AppendField(out, "Connection", "keep-alive");
    if (version != 10 && !keep_alive) AppendField(out, "Connection", "close");
}

bool WouldBlock(const beast::error_code& ec) {
    return ec == net::error::would_block || ec == net::error::try_again;
}

void Trim(std::string& text) {
    if (text.capacity() > kIdleKeep) std::string().swap(text);
}

}  // namespace

HTTPSession::HTTPSession(tcp::socket&& socket, std::shared_ptr<const HTTPHandler> handler,
                         const HTTPLimits& limits, std::shared_ptr<HTTPDeadlines> deadlines)
    : socket_(std::move(socket)),
      handler_(std::move(handler)),
      limits_(limits),
      deadlines_(std::move(deadlines)),
      buffer_(kReadBufferLimit) {}

HTTPSession::~HTTPSession() {
    // First of all: a sweep may be looking at this session until it is off the list.
    deadlines_->Remove(this);
}

void HTTPSession::Run() {
    beast::error_code ignored;
    // Responses go out in one piece each; waiting for more to coalesce only delays them.
    socket_.set_option(tcp::no_delay(true), ignored);
    // Reads and writes are tried at once and handed to the event loop only when they would
    // wait.
    socket_.non_blocking(true, ignored);
    deadlines_->Add(this);
    net::post(socket_.get_executor(), [self = shared_from_this()] { self->start(); });
}

void HTTPSession::start() {
    // A fresh connection gets no more than the head timeout to start speaking.
    wait_request(limits_.head_timeout);
}

HTTPResponseFraming HTTPSession::FormatResponse(const HTTPResponseWriter& writer, bool head,
                                                unsigned version, bool keep_alive,
                                                std::string& out) {
    const int written = writer.Status();
    const bool valid_status = written >= 200 && written <= 999;
    const unsigned status = valid_status ? static_cast<unsigned>(written) : 500u;
    out.clear();
    AppendStatusLine(out, status, version);
    bool has_date = false;
    for (const auto& [name, value] : writer.Headers()) {
        if (IsFramingHeader(name)) continue;
        if (name == "Content-Type" && value.empty()) continue;
        if (name == "Date") has_date = true;
        // The writer took only token names and values without CR, LF or NUL.
        AppendField(out, name, value);
    }
    if (!has_date) AppendField(out, "Date", CurrentHTTPDate());
    AppendConnection(out, version, keep_alive);

    HTTPResponseFraming framing;
    framing.close = !keep_alive;
    const bool bodiless_status = status == 204 || status == 304;
    if (!valid_status) {
        AppendContentLength(out, 0);
    } else if (!bodiless_status) {
        // A HEAD answer gets the length a GET would get, without the bytes.
        const std::uint64_t size = writer.BodySize();
        AppendContentLength(out, size);
        framing.body = !head && size > 0;
    }
    out += "\r\n";
    return framing;
}

void HTTPSession::FormatErrorResponse(unsigned status, unsigned version, std::string& out) {
    version = version == 10 ? 10 : 11;
    out.clear();
    AppendStatusLine(out, status, version);
    AppendField(out, "Date", CurrentHTTPDate());
    AppendConnection(out, version, false);
    AppendContentLength(out, 0);
    out += "\r\n";
}

void HTTPSession::set_deadline(std::chrono::milliseconds timeout) {
    const Clock::time_point deadline = Clock::now() + timeout;
    std::lock_guard lock(mutex_);
    deadline_ = deadline;
}

void HTTPSession::clear_deadline() {
    std::lock_guard lock(mutex_);
    deadline_ = Clock::time_point::max();
}

void HTTPSession::Expire(Clock::time_point now) {
    std::lock_guard lock(mutex_);
    if (now < deadline_) return;
    // The pending operation completes with operation_aborted, and its handler knows from
    // the phase what that means. A step that is running now and starts its next operation
    // under the old deadline sees that one cancelled at the next sweep.
    beast::error_code ignored;
    socket_.cancel(ignored);
}

void HTTPSession::Drain() {
    std::lock_guard lock(mutex_);
    draining_ = true;
    // Only the wait for a next request is cut short; a request begun is answered. A client
    // whose request is already in the socket has one begun.
    beast::error_code ignored;
    if (waiting_idle_ && socket_.available(ignored) == 0) socket_.cancel(ignored);
}

void HTTPSession::wait_request(std::chrono::milliseconds timeout) {
    phase_ = Phase::Idle;
    if (buffer_.size() > 0) {
        // A pipelined request is already here.
        if (++in_a_row_ < kInARow) return begin_request();
        in_a_row_ = 0;
        net::post(socket_.get_executor(), [self = shared_from_this()] { self->begin_request(); });
        return;
    }
    in_a_row_ = 0;
    // An idle connection keeps no request memory worth speaking of: thousands may wait.
    parser_.reset();
    buffer_.shrink_to_fit();
    writer_ = HTTPResponseWriter();
    file_.reset();
    piece_.reset();
    Trim(out_);
    Trim(request_.Target);
    Trim(request_.Host);
    Trim(head_.target);
    Trim(head_.host);
    set_deadline(timeout);
    await_readable();
}

void HTTPSession::await_readable() {
    // Waiting for readiness rather than reading holds no buffer while the client is silent.
    std::lock_guard lock(mutex_);
    waiting_idle_ = phase_ == Phase::Idle;
    socket_.async_wait(tcp::socket::wait_read, [self = shared_from_this()](beast::error_code ec) {
        self->on_readable(ec);
    });
    // A shutdown that came before this wait was in place could not cut it short.
    beast::error_code ignored;
    if (waiting_idle_ && draining_ && socket_.available(ignored) == 0) socket_.cancel(ignored);
}

void HTTPSession::on_readable(beast::error_code ec) {
    {
        // From here on a shutdown leaves this session alone until it waits idle again.
        std::lock_guard lock(mutex_);
        waiting_idle_ = false;
    }
    if (ec) {
        // Only the deadline sweep cancels: a request begun and not finished in time gets its
        // 408. An idle connection asked nothing, so nothing is answered.
        if (phase_ == Phase::Request && ec == net::error::operation_aborted) {
            return respond_error(408);
        }
        return close_now();
    }
    if (phase_ == Phase::Idle) {
        // Readiness is a hint, not a promise: with several threads on the event loop, a wait
        // can complete for bytes that an earlier step has read already. Until a byte of the
        // next request is in hand the connection stays idle, under its idle deadline and
        // still closed by a shutdown; begun on a false alarm, it would wait out the head
        // timeout, hold a shutdown for all of its grace and then answer 408 to a client that
        // asked nothing.
        if (!read_now()) return;
        return begin_request();
    }
    parse();
}

void HTTPSession::begin_request() {
    phase_ = Phase::Request;
    // A parser serves one message only.
    parser_.emplace(head_);
    parser_->body_limit(limits_.body_limit);
    head_bytes_ = 0;
    head_checked_ = false;
    set_deadline(limits_.head_timeout);
    parse();
}

void HTTPSession::parse() {
    for (;;) {
        if (buffer_.size() > 0) {
            const bool in_head = !parser_->is_header_done();
            if (in_head) {
                // The parser's own limit counts from the last field it could not finish, not
                // from the start of the head: it gets what is left of the head's budget.
                const std::size_t left = limits_.head_limit - head_bytes_;
                if (left == 0) return fail_request(http::error::header_limit);
                parser_->header_limit(static_cast<std::uint32_t>(
                    std::min<std::size_t>(left, std::numeric_limits<std::uint32_t>::max())));
            }
            beast::error_code ec;
            const std::size_t used = parser_->put(buffer_.data(), ec);
            buffer_.consume(used);
            // A parser that is not eager stops at the end of the head: these are head bytes.
            if (in_head) head_bytes_ += used;
            if (ec && ec != http::error::need_more) return fail_request(ec);
            if (parser_->is_header_done() && !head_checked_) {
                head_checked_ = true;
                // Two Host headers leave open which site is meant.
                if (head_.host_fields > 1) return respond_error(400);
                if (!parser_->is_done()) {
                    set_deadline(limits_.body_timeout);
                    if (head_.version == 11 && head_.expect_continue) return send_continue();
                }
            }
            if (parser_->is_done()) return handle_request();
            if (!ec && used > 0) continue;
        }
        if (!read_now()) return;
    }
}

bool HTTPSession::read_now() {
    const std::size_t spare = buffer_.capacity() - buffer_.size();
    const std::size_t room =
        std::min(std::clamp(spare, kReadChunk, kReadMost), buffer_.max_size() - buffer_.size());
    if (room == 0) {
        fail_request(http::error::buffer_overflow);
        return false;
    }
    const auto space = buffer_.prepare(room);
    beast::error_code ec;
    std::size_t got = 0;
    {
        std::lock_guard lock(mutex_);
        got = socket_.read_some(space, ec);
    }
    if (WouldBlock(ec)) {
        // An idle connection went on waiting after a false alarm: it keeps no buffer.
        if (phase_ == Phase::Idle) buffer_.shrink_to_fit();
        await_readable();
        return false;
    }
    if (ec) {
        // The client went away mid-request (end of stream, reset): nobody is left to answer.
        close_now();
        return false;
    }
    buffer_.commit(got);
    return true;
}

void HTTPSession::fail_request(beast::error_code ec) {
    if (ec == http::error::header_limit || ec == http::error::buffer_overflow) {
        return respond_error(431);
    }
    if (ec == http::error::body_limit) return respond_error(413);
    // Everything else the parser rejects is a malformed request.
    respond_error(400);
}

void HTTPSession::send_continue() {
    static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    set_deadline(limits_.write_timeout);
    std::lock_guard lock(mutex_);
    net::async_write(socket_, net::buffer(kContinue.data(), kContinue.size()),
                     [self = shared_from_this()](beast::error_code ec, std::size_t) {
                         if (ec) return self->close_now();
                         self->set_deadline(self->limits_.body_timeout);
                         self->parse();
                     });
}

void HTTPSession::handle_request() {
    phase_ = Phase::Write;
    // No deadline runs while the handler works.
    clear_deadline();

    request_.Method = head_.method;
    request_.Target = head_.target;
    if (auto host = AbsoluteTargetHost(head_.target))
        request_.Host.assign(host->data(), host->size());
    else
        request_.Host = head_.host;
    request_.Headers = head_.headers;

    writer_ = HTTPResponseWriter();
    try {
        if (handler_ && *handler_) (*handler_)(writer_, request_);
    } catch (...) {
        // A failing handler costs its own request a 500, never the server.
        writer_ = HTTPResponseWriter();
        writer_.WriteHeader(500);
    }
    HTTPResponseFraming framing;
    try {
        // Once the server shuts down, this answer is the connection's last and says so.
        framing = FormatResponse(writer_, head_.verb == http::verb::head, head_.version,
                                 parser_->keep_alive() && !draining_, out_);
    } catch (...) {
        FormatErrorResponse(500, head_.version, out_);
        framing = HTTPResponseFraming{false, true};
    }
    close_after_write_ = framing.close;
    pieces_in_a_row_ = 0;
    file_.reset();
    file_left_ = 0;
    if (framing.body && writer_.File()) {
        file_ = writer_.File();
        file_offset_ = file_->offset;
        file_left_ = file_->length;
        // The first piece rides with the head.
        outgoing_[0] = net::buffer(out_);
        if (!read_piece(outgoing_[1])) {
            // Nothing is out yet: the client can still be told.
            file_.reset();
            file_left_ = 0;
            return respond_error(500);
        }
        return send();
    }
    // The body goes from the writer to the socket as it is: no copy.
    outgoing_ = {net::buffer(out_),
                 framing.body ? net::buffer(writer_.Body()) : net::const_buffer()};
    send();
}

void HTTPSession::respond_error(unsigned status) {
    phase_ = Phase::Write;
    unsigned version = 11;
    if (parser_ && parser_->is_header_done()) version = head_.version;
    FormatErrorResponse(status, version, out_);
    outgoing_ = {net::buffer(out_), net::const_buffer()};
    // The rest of the request is never read, so the connection cannot carry another one.
    close_after_write_ = true;
    send();
}

void HTTPSession::send() {
    const std::size_t total = net::buffer_size(outgoing_);
    beast::error_code ec;
    std::size_t sent = 0;
    {
        // Head and body in one gather write, most often the whole response at once.
        std::lock_guard lock(mutex_);
        sent = socket_.write_some(outgoing_, ec);
    }
    if (!ec && sent == total) return wrote();
    if (ec && !WouldBlock(ec)) return close_now();
    for (net::const_buffer& piece : outgoing_) {
        const std::size_t done = std::min(sent, piece.size());
        piece += done;
        sent -= done;
    }
    set_deadline(limits_.write_timeout);
    std::lock_guard lock(mutex_);
    net::async_write(socket_, outgoing_,
                     [self = shared_from_this()](beast::error_code write_ec, std::size_t bytes) {
                         self->on_write(write_ec, bytes);
                     });
}

void HTTPSession::on_write(beast::error_code ec, std::size_t) {
    if (ec) return close_now();
    pieces_in_a_row_ = 0;
    wrote();
}

void HTTPSession::wrote() {
    if (file_left_ == 0) {
        file_.reset();
        return after_write();
    }
    // A client that reads as fast as the file is read would keep this thread, and the call
    // chain would grow, for the whole file: now and then the next piece waits its turn.
    if (++pieces_in_a_row_ >= kInARow) {
        pieces_in_a_row_ = 0;
        net::post(socket_.get_executor(), [self = shared_from_this()] { self->send_piece(); });
        return;
    }
    send_piece();
}

void HTTPSession::send_piece() {
    // The status is out already: a file that fails now can only cut the response short, and
    // the client sees from the missing bytes that it is incomplete.
    if (!read_piece(outgoing_[0])) return close_now();
    outgoing_[1] = net::const_buffer();
    send();
}

bool HTTPSession::read_piece(net::const_buffer& into) {
    if (!piece_) piece_.reset(new (std::nothrow) char[kFilePiece]);
    if (!piece_) return false;
    const std::size_t want =
        static_cast<std::size_t>(std::min<std::uint64_t>(file_left_, kFilePiece));
    constexpr std::uint64_t kMaxOffset =
        static_cast<std::uint64_t>(std::numeric_limits<off_t>::max());
    if (file_offset_ > kMaxOffset - want) return false;
    std::size_t got = 0;
    while (got < want) {
        const ssize_t n = ::pread(file_->fd, piece_.get() + got, want - got,
                                  static_cast<off_t>(file_offset_ + got));
        if (n < 0 && errno == EINTR) continue;
        // An error, or the end of a file grown shorter than the region announced.
        if (n <= 0) return false;
        got += static_cast<std::size_t>(n);
    }
    file_offset_ += want;
    file_left_ -= want;
    into = net::const_buffer(piece_.get(), want);
    return true;
}

void HTTPSession::after_write() {
    // A response formatted before the shutdown began may have promised more; none comes.
    if (close_after_write_ || draining_) return do_linger();
    wait_request(limits_.idle_timeout);
}

void HTTPSession::do_linger() {
    phase_ = Phase::Linger;
    writer_ = HTTPResponseWriter();
    file_.reset();
    piece_.reset();
    lingered_ = 0;
    buffer_.consume(buffer_.size());
    set_deadline(limits_.linger_timeout);
    {
        // Half-close, then drop what the client still sends: closing at once with unread
        // bytes would make the kernel reset the connection, and the client could lose the
        // response.
        std::lock_guard lock(mutex_);
        beast::error_code ignored;
        socket_.shutdown(tcp::socket::shutdown_send, ignored);
    }
    read_linger();
}

void HTTPSession::read_linger() {
    // Read into the buffer's spare room and never commit: the bytes are dropped as they come.
    const auto space = buffer_.prepare(kLingerRead);
    std::lock_guard lock(mutex_);
    socket_.async_read_some(space,
                            [self = shared_from_this()](beast::error_code ec, std::size_t bytes) {
                                self->on_linger(ec, bytes);
                            });
}

void HTTPSession::on_linger(beast::error_code ec, std::size_t bytes) {
    lingered_ += bytes;
    if (ec || lingered_ > limits_.linger_limit) return close_now();
    read_linger();
}

void HTTPSession::close_now() {
    phase_ = Phase::Closed;
    std::lock_guard lock(mutex_);
    deadline_ = Clock::time_point::max();
    beast::error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_both, ignored);
    socket_.close(ignored);
}

}  // namespace HTTP
