#include "HTTP/HTTPSession.h"

#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/status.hpp>
#include <cerrno>
#include <charconv>
#include <ctime>
#include <limits>
#include <string_view>

#include "HTTP/HTTP2Session.h"
#include "HTTP/HTTPConditional.h"
#include "HTTP/HTTPEventConnection.h"
#include "HTTP/HTTPEventStream.h"
#include "HTTP/HTTPMetrics.h"
#include "HTTP/HTTPObserver.h"
#include "HTTP/HTTPPeer.h"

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
// What an idle connection reads into when its next request comes; a longer request is read
// on at once.
constexpr std::size_t kIdleRead = 512;
constexpr std::size_t kReadMost = 64 * 1024;
constexpr std::size_t kLingerRead = 16 * 1024;
constexpr unsigned kInARow = 16;
// Connections on one loop from which a keep-alive connection's next read waits for the loop's
// other ready work.
constexpr std::size_t kBusyLoop = 8;
// How long a connection that has asked nothing yet may take for its first request once the
// server shuts down: the client has just connected and is about to send it.
constexpr std::chrono::milliseconds kFirstRequestWhileDraining{2000};
constexpr std::uint64_t kMaxFileOffset =
    static_cast<std::uint64_t>(std::numeric_limits<off_t>::max());
// A file body whose first this many bytes cannot be had is refused with 500 before its head
// goes out; later the connection can only be cut short.
constexpr std::size_t kFirstFileBytes = 64 * 1024;
// The most one sendfile call is asked for, so that other connections of the loop get their
// turn between calls.
constexpr std::size_t kSendfileChunk = 4 * 1024 * 1024;
// What an idle connection may keep of its last request's strings.
constexpr std::size_t kIdleKeep = 1024;
// What goes through the TLS layer in one write: the most one record holds, so that each
// write makes one full record and a file body is read in pieces of that size.
constexpr std::size_t kTLSPiece = 16 * 1024;
// What a response head holds beside the writer's fields: the longest status line with its
// reason, Date, Connection, Content-Length and the blank line.
constexpr std::size_t kHeadRoomAdded = 160;

constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
// How an HTTP/2 client opens a connection it knows to speak h2 (no request of HTTP/1.1
// starts with "PRI").
constexpr std::string_view kH2Preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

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

struct HTTPSession::RequestState {
    HTTPRequestHead head;
    std::optional<HTTPRequestParser> parser;
    HTTPRequest request;
    HTTPResponseWriter writer;
    std::optional<HTTPChunkedBody> chunked;
};

// One loop serves one request at a time, so a few spare states cover it (more are in hand
// only while responses wait for slow clients or for the work pool); the rest are freed.
constexpr std::size_t kSpareStates = 8;

struct HTTPSession::SpareStates {
    std::array<RequestState*, kSpareStates> states{};
    std::size_t count = 0;
    ~SpareStates() {
        for (std::size_t i = 0; i < count; ++i) delete states[i];
    }
};

HTTPSession::SpareStates& HTTPSession::Spares() {
    thread_local SpareStates spares;
    return spares;
}

void HTTPSession::RequestStateDeleter::operator()(RequestState* state) const {
    // Moved out, not kept: the last body's storage (the whole file, for a static answer)
    // and the parser's go now.
    { const HTTPResponseWriter spent = std::move(state->writer); }
    state->writer = HTTPResponseWriter();
    state->parser.reset();
    state->chunked.reset();
    Trim(state->request.Target);
    Trim(state->request.Host);
    Trim(state->head.target);
    Trim(state->head.host);
    SpareStates& spares = Spares();
    if (spares.count < kSpareStates)
        spares.states[spares.count++] = state;
    else
        delete state;
}

HTTPSession::RequestState& HTTPSession::state() {
    if (state_) [[likely]]
        return *state_;
    SpareStates& spares = Spares();
    RequestState* taken = spares.count > 0 ? spares.states[--spares.count] : new RequestState();
    state_.reset(taken);
    taken->request.Peer = peer_text_;
    return *taken;
}

HTTPSession::HTTPSession(tcp::socket&& socket, std::shared_ptr<const HTTPHandler> handler,
                         const HTTPLimits& limits, std::shared_ptr<HTTPDeadlines> deadlines,
                         std::shared_ptr<HTTPWorkPool> pool,
                         const std::shared_ptr<const HTTPTLSContext>& tls)
    : socket_(std::move(socket)),
      handler_(std::move(handler)),
      limits_(limits),
      deadlines_(std::move(deadlines)),
      buffer_(kReadBufferLimit),
      pool_(std::move(pool)) {
    if (tls) {
        tls_context_ = tls;
        tls_ = tls->Connect(socket_.native_handle());
    }
    // Every request of the connection comes from there: taken once.
    Peer peer = PeerOf(socket_);
    peer_ = peer.address;
    peer_text_ = std::move(peer.text);
    preface_possible_ = limits_.h2c && !tls_;
    ProcessMetrics().open_connections.fetch_add(1, std::memory_order_relaxed);
}

HTTPSession::~HTTPSession() {
    // First of all: a sweep may be looking at this session until it is off the list.
    deadlines_->Remove(this);
    ProcessMetrics().open_connections.fetch_sub(1, std::memory_order_relaxed);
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
    if (tls_) {
        // A client that connects and says nothing, or stalls in the middle of the
        // handshake, is closed after the handshake timeout.
        set_deadline(limits_.handshake_timeout);
        phase_ = Phase::Handshake;
        // The TLS layer takes its buffers (some 40 KiB) at its first step: a connection that
        // says nothing does not get that far.
        return await_handshake(tcp::socket::wait_read);
    }
    // A fresh connection gets no more than the head timeout to start speaking.
    wait_request(limits_.head_timeout);
}

void HTTPSession::handshake() {
    phase_ = Phase::Handshake;
    HTTPTLSConnection::Status status;
    {
        std::lock_guard lock(mutex_);
        status = tls_->Handshake();
    }
    // The client chose h2: the connection goes on as an HTTP2Session.
    if (status == HTTPTLSConnection::Status::Done && tls_->Protocol() == "h2")
        return hand_over_h2();
    // The first request gets the head timeout, as on a plain connection.
    if (status == HTTPTLSConnection::Status::Done) return wait_request(limits_.head_timeout);
    // Plain text on the TLS port, a version or cipher refused: nobody to answer.
    if (status == HTTPTLSConnection::Status::Closed) {
        ProcessMetrics().tls_handshake_failures.fetch_add(1, std::memory_order_relaxed);
        return close_now();
    }
    await_handshake(tls_->WantsWrite() ? tcp::socket::wait_write : tcp::socket::wait_read);
}

void HTTPSession::hand_over_h2(std::string received) {
    std::shared_ptr<HTTP2Session> next;
    {
        std::lock_guard lock(mutex_);
        phase_ = Phase::Closed;
        deadline_ = Clock::time_point::max();
        try {
            next = std::make_shared<HTTP2Session>(std::move(socket_), std::move(tls_), tls_context_,
                                                  handler_, limits_, deadlines_, pool_);
        } catch (const std::bad_alloc&) {
            // Nothing to serve it with: the socket closes with the session.
            return;
        }
    }
    next->Run(std::move(received));
}

void HTTPSession::await_handshake(tcp::socket::wait_type what) {
    std::lock_guard lock(mutex_);
    // No request is begun yet: a shutdown shortens this wait as it does a fresh connection's
    // wait for its first request. A connection accepted as the server shuts down (the last of
    // the listener's queue) was made to ask something, and its handshake is the first step.
    waiting_idle_ = true;
    socket_.async_wait(
        what, [self = shared_from_this()](beast::error_code ec) { self->on_handshake(ec); });
    if (draining_) shorten_idle_wait();
}

void HTTPSession::on_handshake(beast::error_code ec) {
    {
        std::lock_guard lock(mutex_);
        waiting_idle_ = false;
    }
    // The handshake timeout, a shutdown, or a failed socket.
    if (ec) return close_now();
    handshake();
}

HTTPResponseFraming HTTPSession::FormatResponse(const HTTPResponseWriter& writer, bool head,
                                                unsigned version, bool keep_alive, std::string& out,
                                                std::string_view fields) {
    const int written = writer.Status();
    const bool valid_status = written >= 200 && written <= 999;
    const unsigned status = valid_status ? static_cast<unsigned>(written) : 500u;
    out.clear();
    // Room for the whole head at once: the status line, the fields, and the Date, Connection
    // and Content-Length lines this adds. Grown piece by piece it would be moved a few times.
    std::size_t room = kHeadRoomAdded + fields.size();
    for (const auto& [name, value] : writer.Headers()) room += name.size() + value.size() + 4;
    out.reserve(room);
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
    out += fields;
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

void HTTPSession::FormatErrorResponse(unsigned status, unsigned version, std::string& out,
                                      std::string_view fields) {
    version = version == 10 ? 10 : 11;
    out.clear();
    AppendStatusLine(out, status, version);
    AppendField(out, "Date", CurrentHTTPDate());
    out += fields;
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
    // Only the wait for a next request is cut short; a request begun is answered.
    if (waiting_idle_) shorten_idle_wait();
}

void HTTPSession::shorten_idle_wait() {
    // A client whose request is already in the socket has one begun; a fresh connection is
    // about to send its first.
    beast::error_code ignored;
    if (fresh_)
        deadline_ = std::min(deadline_, Clock::now() + kFirstRequestWhileDraining);
    else if (socket_.available(ignored) == 0)
        socket_.cancel(ignored);
}

void HTTPSession::wait_request(std::chrono::milliseconds timeout) {
    phase_ = Phase::Idle;
    if (buffer_.size() > 0 || (tls_ && tls_->Pending())) {
        // A pipelined request is already here (in the TLS layer, it may be decrypted and not
        // yet read).
        if (++in_a_row_ < kInARow) return begin_request();
        in_a_row_ = 0;
        net::post(socket_.get_executor(), [self = shared_from_this()] { self->begin_request(); });
        return;
    }
    in_a_row_ = 0;
    release_idle_memory();
    set_deadline(timeout);
    if (!tls_ && answered_ && deadlines_->Count() >= kBusyLoop) {
        // The event loop remembers a socket it read as readable until a read finds it empty
        // (it does not count a short read as one): read at once, the next request would meet
        // an empty socket and cost a call for nothing. On a loop serving many connections,
        // read after its other ready work instead: the client has sent its next request by
        // then, and it is read without a wait. A loop with few connections would only go
        // round once more for nothing.
        net::post(socket_.get_executor(), [self = shared_from_this()] { self->await_readable(); });
        return;
    }
    await_readable();
}

void HTTPSession::release_idle_memory() {
    // The read buffer stays when it is no larger than the idle read: a busy connection then
    // reads its next request without an allocation.
    if (buffer_.capacity() > kIdleRead) buffer_.shrink_to_fit();
    file_.reset();
    // The next response head is written afresh: a head kept per idle connection would add
    // up over thousands of them.
    std::string().swap(out_);
    if (tls_) std::string().swap(tls_out_);
    // An idle connection keeps no request memory: the state goes back to the thread.
    state_.reset();
}

void HTTPSession::await_readable() {
    std::lock_guard lock(mutex_);
    waiting_idle_ = phase_ == Phase::Idle;
    if (tls_) {
        // Bytes on the socket are records, read through the TLS layer once they are there;
        // the layer may also have to write (a key update) before it can read on.
        const bool idle = waiting_idle_;
        socket_.async_wait(tls_->WantsWrite() ? tcp::socket::wait_write : tcp::socket::wait_read,
                           [self = shared_from_this(), idle](beast::error_code ec) {
                               if (idle) return self->on_tls_idle(ec);
                               self->on_readable(ec);
                           });
    } else if (waiting_idle_) {
        // Between requests the session reads rather than waits for readiness: a readiness
        // wait re-arms the socket in the event loop (one epoll_ctl each time), where a read
        // that found the socket drained is simply queued and done by the loop when bytes
        // come. The piece asked for is small, so an idle connection holds little.
        socket_.async_read_some(
            buffer_.prepare(kIdleRead),
            [self = shared_from_this()](beast::error_code ec, std::size_t bytes) {
                self->on_idle_read(ec, bytes);
            });
    } else {
        // In the middle of a request, waiting for readiness holds no buffer while the client
        // is slow.
        socket_.async_wait(
            tcp::socket::wait_read,
            [self = shared_from_this()](beast::error_code ec) { self->on_readable(ec); });
    }
    // A shutdown that came before this wait was in place could not cut it short.
    if (waiting_idle_ && draining_) shorten_idle_wait();
}

void HTTPSession::on_idle_read(beast::error_code ec, std::size_t bytes) {
    {
        // From here on a shutdown leaves this session alone until it waits idle again.
        std::lock_guard lock(mutex_);
        waiting_idle_ = false;
    }
    // An idle connection asked nothing: whatever ended the wait (the idle deadline, a
    // shutdown, the client leaving) gets no answer.
    if (ec || bytes == 0) return close_now();
    buffer_.commit(bytes);
    begin_request();
}

void HTTPSession::on_tls_idle(beast::error_code ec) {
    {
        std::lock_guard lock(mutex_);
        waiting_idle_ = false;
        // The idle timeout or a shutdown: the end is said with close_notify, if the socket
        // takes it now, so that the client sees a closed connection, not a broken one.
        if (ec) tls_->Shutdown();
    }
    if (ec) return close_now();
    const auto space = buffer_.prepare(kReadChunk);
    std::size_t got = 0;
    HTTPTLSConnection::Status status;
    {
        std::lock_guard lock(mutex_);
        status = tls_->Read(space.data(), space.size(), got);
    }
    if (status == HTTPTLSConnection::Status::Done) {
        buffer_.commit(got);
        return begin_request();
    }
    // A record that held no request bytes (or part of one): still idle, on the same
    // deadline.
    if (status != HTTPTLSConnection::Status::Closed) return await_readable();
    close_now();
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
    parse();
}

void HTTPSession::begin_request() {
    phase_ = Phase::Request;
    {
        // A connection that has asked once is a kept one from now on: a shutdown closes it
        // at once when it waits for another request.
        std::lock_guard lock(mutex_);
        fresh_ = false;
    }
    request_began_ = Clock::now();
    request_began_wall_ = std::chrono::system_clock::now();
    response_sent_ = 0;
    out_.clear();
    reported_ = false;
    // A parser serves one message only.
    state().parser.emplace(state().head);
    state().parser->body_limit(limits_.body_limit);
    state().chunked.reset();
    close_after_request_ = false;
    head_bytes_ = 0;
    head_checked_ = false;
    line_checked_ = false;
    set_deadline(limits_.head_timeout);
    parse();
}

void HTTPSession::parse() {
    for (;;) {
        if (buffer_.size() > 0 && state().chunked) {
            const auto bytes = buffer_.data();
            std::size_t used = 0;
            const auto result = state().chunked->Put(
                std::string_view(static_cast<const char*>(bytes.data()), bytes.size()), used);
            buffer_.consume(used);
            switch (result) {
                case HTTPChunkedBody::Result::Done:
                    return handle_request();
                case HTTPChunkedBody::Result::Malformed:
                    return respond_error(400);
                case HTTPChunkedBody::Result::TooLarge:
                    return respond_error(413);
                case HTTPChunkedBody::Result::NeedMore:
                    break;
            }
        } else if (buffer_.size() > 0) {
            if (preface_possible_) {
                const auto bytes = buffer_.data();
                const std::string_view seen(static_cast<const char*>(bytes.data()), bytes.size());
                if (kH2Preface.starts_with(seen.substr(0, kH2Preface.size()))) {
                    // The preface, and whatever the client sent after it, go to HTTP/2.
                    if (seen.size() >= kH2Preface.size()) return hand_over_h2(std::string(seen));
                    if (!read_now()) return;
                    continue;
                }
                preface_possible_ = false;
            }
            if (!line_checked_) {
                const auto bytes = buffer_.data();
                const HTTPRequestLineStart start =
                    CheckRequestLineStart(static_cast<char*>(bytes.data()), bytes.size());
                // Empty lines count against the head's budget: they cannot go on for ever.
                head_bytes_ += start.skip;
                buffer_.consume(start.skip);
                if (head_bytes_ > limits_.head_limit) return respond_error(431);
                if (start.status) return respond_error(start.status);
                if (!start.ready) {
                    if (!read_now()) return;
                    continue;
                }
                line_checked_ = true;
            }
            const bool in_head = !state().parser->is_header_done();
            if (in_head) {
                // The parser's own limit counts from the last field it could not finish, not
                // from the start of the head: it gets what is left of the head's budget.
                const std::size_t left = limits_.head_limit - head_bytes_;
                if (left == 0) return fail_request(http::error::header_limit);
                state().parser->header_limit(static_cast<std::uint32_t>(
                    std::min<std::size_t>(left, std::numeric_limits<std::uint32_t>::max())));
            }
            beast::error_code ec;
            const std::size_t used = state().parser->put(buffer_.data(), ec);
            buffer_.consume(used);
            // A parser that is not eager stops at the end of the head: these are head bytes.
            if (in_head) head_bytes_ += used;
            if (ec && ec != http::error::need_more) return fail_request(ec);
            if (state().parser->is_header_done() && !head_checked_) {
                head_checked_ = true;
                // Two Host headers leave open which site is meant; HTTP/1.1 requires one.
                if (state().head.host_fields > 1) return respond_error(400);
                if (state().head.version >= 11 && state().head.host_fields == 0)
                    return respond_error(400);
                if (const unsigned status = RequestShapeStatus(state().head))
                    return respond_error(status);
                if (state().head.transfer_encoding) {
                    // A body whose end is not the end of a chunked coding cannot be found:
                    // the bytes after it would be read as another request.
                    if (!state().parser->chunked()) return respond_error(400);
                    // An HTTP/1.0 peer may not know the coding; nothing after this answer
                    // can be trusted to be a request.
                    if (state().head.version < 11) close_after_request_ = true;
                    // Every line of the body is held to its CRLF by our own reader.
                    state().chunked.emplace(limits_.body_limit);
                }
                if (!state().parser->is_done()) {
                    set_deadline(limits_.body_timeout);
                    if (state().head.version == 11 && state().head.expect_continue)
                        return send_continue();
                }
                if (state().chunked) continue;
            }
            if (state().parser->is_done()) return handle_request();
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
    if (tls_) {
        HTTPTLSConnection::Status status;
        {
            std::lock_guard lock(mutex_);
            status = tls_->Read(space.data(), space.size(), got);
        }
        if (status == HTTPTLSConnection::Status::Done) {
            buffer_.commit(got);
            return true;
        }
        if (status == HTTPTLSConnection::Status::Closed) {
            close_now();
            return false;
        }
        await_readable();
        return false;
    }
    {
        std::lock_guard lock(mutex_);
        got = socket_.read_some(space, ec);
    }
    if (WouldBlock(ec)) {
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
    set_deadline(limits_.write_timeout);
    if (tls_) {
        tls_out_.assign(kContinue);
        tls_out_at_ = 0;
        return tls_send_continue();
    }
    std::lock_guard lock(mutex_);
    net::async_write(socket_, net::buffer(kContinue.data(), kContinue.size()),
                     [self = shared_from_this()](beast::error_code ec, std::size_t) {
                         if (ec) return self->close_now();
                         self->set_deadline(self->limits_.body_timeout);
                         self->parse();
                     });
}

void HTTPSession::tls_send_continue() {
    while (tls_out_at_ < tls_out_.size()) {
        std::size_t put = 0;
        HTTPTLSConnection::Status status;
        {
            std::lock_guard lock(mutex_);
            status = tls_->Write(tls_out_.data() + tls_out_at_, tls_out_.size() - tls_out_at_, put);
        }
        if (status == HTTPTLSConnection::Status::Closed) return close_now();
        if (status != HTTPTLSConnection::Status::Done)
            return tls_wait(&HTTPSession::tls_send_continue);
        tls_out_at_ += put;
    }
    tls_out_.clear();
    tls_out_at_ = 0;
    set_deadline(limits_.body_timeout);
    parse();
}

void HTTPSession::tls_wait(void (HTTPSession::*next)()) {
    std::lock_guard lock(mutex_);
    socket_.async_wait(tls_->WantsWrite() ? tcp::socket::wait_write : tcp::socket::wait_read,
                       [self = shared_from_this(), next](beast::error_code ec) {
                           if (ec) return self->close_now();
                           (self.get()->*next)();
                       });
}

void HTTPSession::handle_request() {
    phase_ = Phase::Write;
    // No deadline runs while the handler works.
    clear_deadline();

    state().request.Method = state().head.method;
    if (auto host = AbsoluteTargetHost(state().head.target)) {
        // An absolute-form target names the site itself and is served as its path.
        state().request.Host.assign(host->data(), host->size());
        state().request.Target = OriginFormPath(state().head.target);
    } else {
        state().request.Host = state().head.host;
        state().request.Target = state().head.target;
    }
    state().request.Headers = state().head.headers;

    state().writer = HTTPResponseWriter();
    state().writer.AllowDefer(pool_ != nullptr);
    try {
        if (handler_ && *handler_) (*handler_)(state().writer, state().request);
    } catch (...) {
        // A failing handler costs its own request a 500, never the server.
        state().writer = HTTPResponseWriter();
        state().writer.WriteHeader(500);
    }
    if (HTTPResponseWriter::Work work = state().writer.TakeDeferred())
        return defer(std::move(work));
    state().writer.AllowDefer(false);
    finish_response();
}

bool HTTPSession::client_gone() {
    char byte = 0;
    std::lock_guard lock(mutex_);
    if (!socket_.is_open()) return true;
    const ssize_t n = ::recv(socket_.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    // Bytes waiting (a pipelined request), none yet, or the end of the stream: still there.
    // A client that has said all it had to say may shut down its sending side and wait for
    // the answer; only a failed read (a reset) tells that nobody is left to read it.
    if (n >= 0) return false;
    return errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR;
}

void HTTPSession::defer(HTTPResponseWriter::Work work) {
    state().writer = HTTPResponseWriter();
    // The pool's job keeps the session, and its event loop's work count, alive: a graceful
    // shutdown waits for it like for any request in progress.
    std::function<void()> job = [self = shared_from_this(), work = std::move(work),
                                 guard = net::make_work_guard(socket_.get_executor())]() mutable {
        ProcessMetrics().work_queued.fetch_sub(1, std::memory_order_relaxed);
        // Nobody is left to read the answer: its work is not done at all.
        if (self->client_gone()) {
            net::post(self->socket_.get_executor(), [self] { self->close_now(); });
            return;
        }
        try {
            work(self->state().writer);
        } catch (...) {
            self->state().writer = HTTPResponseWriter();
            self->state().writer.WriteHeader(500);
        }
        // Back on the connection's own loop; the post orders the writer's bytes before it.
        net::post(self->socket_.get_executor(), [self] { self->finish_response(); });
    };
    ProcessMetrics().work_queued.fetch_add(1, std::memory_order_relaxed);
    if (pool_ && pool_->Submit(job)) return;
    ProcessMetrics().work_queued.fetch_sub(1, std::memory_order_relaxed);
    ProcessMetrics().work_rejected.fetch_add(1, std::memory_order_relaxed);
    // The pool is full: the client is told to come back rather than queued without bound.
    state().writer = HTTPResponseWriter();
    state().writer.SetHeader("Retry-After", "1");
    state().writer.WriteHeader(503);
    finish_response();
}

void HTTPSession::finish_response() {
    if (state().writer.EventStream()) return carry_event_stream();
    HTTPResponseFraming framing;
    try {
        // Once the server shuts down, this answer is the connection's last and says so.
        framing = FormatResponse(
            state().writer, state().head.verb == http::verb::head, state().head.version,
            state().parser->keep_alive() && !draining_ && !close_after_request_, out_,
            server_fields());
    } catch (...) {
        FormatErrorResponse(500, state().head.version, out_, server_fields());
        framing = HTTPResponseFraming{false, true};
    }
    close_after_write_ = framing.close;
    response_head_ = out_.size();
    write_deadline_set_ = false;
    file_.reset();
    file_left_ = 0;
    if (framing.body && state().writer.File()) {
        const std::shared_ptr<const HTTPFileBody>& file = state().writer.File();
        // A file that cannot give the start of the region (gone short, not a regular file)
        // is still told to the client: nothing is out yet.
        struct stat status {};
        const std::uint64_t first = std::min<std::uint64_t>(file->length, kFirstFileBytes);
        const bool readable = ::fstat(file->fd, &status) == 0 && S_ISREG(status.st_mode) &&
                              status.st_size >= 0 && file->offset <= kMaxFileOffset &&
                              static_cast<std::uint64_t>(status.st_size) >= file->offset &&
                              static_cast<std::uint64_t>(status.st_size) - file->offset >= first;
        if (!readable) return respond_error(500);
        file_ = file;
        file_offset_ = file->offset;
        file_left_ = file->length;
        outgoing_ = {net::buffer(out_), net::const_buffer()};
        return send();
    }
    // The body goes from the writer to the socket as it is: no copy.
    outgoing_ = {net::buffer(out_),
                 framing.body ? net::buffer(state().writer.Body()) : net::const_buffer()};
    send();
}

void HTTPSession::carry_event_stream() {
    const std::shared_ptr<HTTPEventStream> stream = state().writer.EventStream();
    const bool get = state().head.verb == http::verb::get;
    if (!get || draining_ || !HTTPEventStream::Reserve(limits_.event_streams)) {
        stream->Close();
        state().writer = HTTPResponseWriter();
        if (get) state().writer.SetHeader("Retry-After", "1");
        state().writer.WriteHeader(get ? 503 : 405);
        return finish_response();
    }
    out_ = HTTPEventConnection::FormatHead(state().writer, state().head.version, server_fields());
    response_head_ = out_.size();
    report(false);
    std::shared_ptr<HTTPEventConnection> carrier;
    {
        std::lock_guard lock(mutex_);
        phase_ = Phase::Closed;
        deadline_ = Clock::time_point::max();
        try {
            carrier = std::make_shared<HTTPEventConnection>(
                std::move(socket_), std::move(tls_), tls_context_, stream, deadlines_,
                limits_.write_timeout, state().head.version);
        } catch (const std::bad_alloc&) {
            HTTPEventStream::Release();
            stream->Close();
            return;
        }
    }
    state().writer = HTTPResponseWriter();
    carrier->Run(std::move(out_));
}

void HTTPSession::respond_error(unsigned status) {
    phase_ = Phase::Write;
    unsigned version = 11;
    if (state().parser && state().parser->is_header_done()) version = state().head.version;
    FormatErrorResponse(status, version, out_, server_fields());
    response_head_ = out_.size();
    outgoing_ = {net::buffer(out_), net::const_buffer()};
    file_.reset();
    file_left_ = 0;
    write_deadline_set_ = false;
    // The rest of the request is never read, so the connection cannot carry another one.
    close_after_write_ = true;
    send();
}

void HTTPSession::send() {
    if (tls_) return tls_send();
    bool moved = false;
    for (unsigned round = 0;; ++round) {
        beast::error_code ec;
        std::size_t sent = 0;
        if (net::buffer_size(outgoing_) > 0) {
            // Head and body in one gather write, most often the whole response at once. A
            // file body follows straight after: the head waits for its first bytes.
            std::lock_guard lock(mutex_);
            sent = socket_.send(outgoing_, file_left_ > 0 ? MSG_MORE : 0, ec);
            if (!ec) {
                response_sent_ += sent;
                std::size_t left = sent;
                for (net::const_buffer& piece : outgoing_) {
                    const std::size_t done = std::min(left, piece.size());
                    piece += done;
                    left -= done;
                }
            }
        } else if (file_left_ > 0) {
            sent = send_file(ec);
            response_sent_ += sent;
            // The status is out already: a file that ran short can only cut the response
            // short, and the client sees from the missing bytes that it is incomplete.
            if (!ec && sent == 0) return close_now();
        } else {
            file_.reset();
            return after_write();
        }
        if (ec) {
            if (!WouldBlock(ec)) return close_now();
            return wait_writable(moved);
        }
        moved = moved || sent > 0;
        // A client that reads as fast as the file goes out would keep this thread for the
        // whole file: now and then the rest waits its turn behind the loop's other work.
        if (round + 1 >= kInARow) {
            if (moved) set_deadline(limits_.write_timeout);
            net::post(socket_.get_executor(), [self = shared_from_this()] { self->send(); });
            return;
        }
    }
}

void HTTPSession::tls_send() {
    bool moved = false;
    for (unsigned round = 0;; ++round) {
        if (tls_out_at_ == tls_out_.size()) {
            tls_stage();
            if (tls_out_.empty()) {
                // The status is out already: a file that ran short can only cut the
                // response short.
                if (tls_cut_short_) return close_now();
                file_.reset();
                return after_write();
            }
        }
        std::size_t put = 0;
        HTTPTLSConnection::Status status;
        {
            std::lock_guard lock(mutex_);
            status = tls_->Write(tls_out_.data() + tls_out_at_, tls_out_.size() - tls_out_at_, put);
        }
        if (status == HTTPTLSConnection::Status::Closed) return close_now();
        if (status != HTTPTLSConnection::Status::Done) return wait_writable(moved);
        tls_out_at_ += put;
        response_sent_ += put;
        moved = true;
        if (round + 1 >= kInARow) {
            set_deadline(limits_.write_timeout);
            net::post(socket_.get_executor(), [self = shared_from_this()] { self->send(); });
            return;
        }
    }
}

void HTTPSession::tls_stage() {
    // Only a response that has been written through reaches here: nothing staged is lost.
    tls_out_.clear();
    tls_out_at_ = 0;
    if (tls_cut_short_) return;
    std::size_t room = kTLSPiece;
    // One allocation for the piece: the buffer went back when the connection was last idle.
    std::size_t staged = 0;
    for (const net::const_buffer& piece : outgoing_) staged += piece.size();
    tls_out_.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(room, staged + file_left_)));
    for (net::const_buffer& piece : outgoing_) {
        const std::size_t take = std::min(room, piece.size());
        tls_out_.append(static_cast<const char*>(piece.data()), take);
        piece += take;
        room -= take;
    }
    if (room == 0 || file_left_ == 0) return;
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(file_left_, room));
    if (file_offset_ > kMaxFileOffset - want) {
        tls_cut_short_ = true;
        return;
    }
    const std::size_t before = tls_out_.size();
    tls_out_.resize(before + want);
    ssize_t n = 0;
    do {
        n = ::pread(file_->fd, tls_out_.data() + before, want, static_cast<off_t>(file_offset_));
    } while (n < 0 && errno == EINTR);
    if (n <= 0) {
        // Truncated or unreadable since the head went out: what is staged goes, then the
        // connection closes where the bytes ran out.
        tls_out_.resize(before);
        tls_cut_short_ = true;
        return;
    }
    tls_out_.resize(before + static_cast<std::size_t>(n));
    file_offset_ += static_cast<std::uint64_t>(n);
    file_left_ -= static_cast<std::uint64_t>(n);
}

std::size_t HTTPSession::send_file(beast::error_code& ec) {
    const std::size_t want =
        static_cast<std::size_t>(std::min<std::uint64_t>(file_left_, kSendfileChunk));
    if (file_offset_ > kMaxFileOffset - want) return 0;
    off_t offset = static_cast<off_t>(file_offset_);
    ssize_t n = 0;
    {
        std::lock_guard lock(mutex_);
        do {
            n = ::sendfile(socket_.native_handle(), file_->fd, &offset, want);
        } while (n < 0 && errno == EINTR);
    }
    if (n < 0) {
        ec.assign(errno, boost::system::system_category());
        return 0;
    }
    file_offset_ += static_cast<std::uint64_t>(n);
    file_left_ -= static_cast<std::uint64_t>(n);
    return static_cast<std::size_t>(n);
}

void HTTPSession::wait_writable(bool moved) {
    // The timeout counts from the last byte the client took: a wait without progress since
    // the last one keeps the deadline it had.
    if (moved || !write_deadline_set_) {
        write_deadline_set_ = true;
        set_deadline(limits_.write_timeout);
    }
    std::lock_guard lock(mutex_);
    // The TLS layer may wait for the socket to become readable instead (a key update).
    const auto what =
        tls_ && !tls_->WantsWrite() ? tcp::socket::wait_read : tcp::socket::wait_write;
    socket_.async_wait(what, [self = shared_from_this()](beast::error_code ec) {
        if (ec) return self->close_now();
        self->send();
    });
}

void HTTPSession::after_write() {
    answered_ = true;
    report(false);
    // A response formatted before the shutdown began may have promised more; none comes.
    if (close_after_write_ || draining_) return do_linger();
    wait_request(limits_.idle_timeout);
}

void HTTPSession::do_linger() {
    phase_ = Phase::Linger;
    state().writer = HTTPResponseWriter();
    file_.reset();
    lingered_ = 0;
    buffer_.consume(buffer_.size());
    set_deadline(limits_.linger_timeout);
    {
        // Half-close, then drop what the client still sends: closing at once with unread
        // bytes would make the kernel reset the connection, and the client could lose the
        // response.
        std::lock_guard lock(mutex_);
        // TLS says the end with close_notify first, if the socket takes it now.
        if (tls_) tls_->Shutdown();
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
    if (phase_ == Phase::Write) report(true);
    phase_ = Phase::Closed;
    std::lock_guard lock(mutex_);
    deadline_ = Clock::time_point::max();
    beast::error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_both, ignored);
    socket_.close(ignored);
}

void HTTPSession::report(bool cut_short) {
    if (reported_) return;
    reported_ = true;
    const HTTPResponseObserver* observer = limits_.observer.get();
    if (!observer) return;
    HTTPExchange exchange;
    // The status as the head that went out says it ("HTTP/1.1 200 ...").
    unsigned status = 0;
    if (out_.size() > 12) std::from_chars(out_.data() + 9, out_.data() + 12, status);
    // No head went out: the client left before its answer was ready (the usual 499).
    exchange.status = status != 0 ? status : 499;
    exchange.body_bytes = response_sent_ > response_head_ ? response_sent_ - response_head_ : 0;
    exchange.duration =
        std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - request_began_);
    exchange.began = request_began_wall_;
    const bool have_head = state().parser && state().parser->is_header_done();
    if (have_head) {
        exchange.method = state().head.method;
        exchange.target = state().head.target;
        exchange.version = state().head.version;
        exchange.referer = state().head.referer;
        exchange.user_agent = state().head.user_agent;
        exchange.forwarded_for = state().head.forwarded_for;
    }
    exchange.peer = peer_;
    exchange.peer_text = peer_text_;
    if (tls_) exchange.tls_version = tls_->Version();
    exchange.cut_short = cut_short;
    observer->Completed(exchange);
}

}  // namespace HTTP
