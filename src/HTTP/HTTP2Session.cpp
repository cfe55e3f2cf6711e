#include "HTTP/HTTP2Session.h"

#include <nghttp2/nghttp2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <limits>
#include <new>
#include <string_view>
#include <utility>
#include <vector>

#include "HTTP/HTTPConditional.h"
#include "HTTP/HTTPEventStream.h"
#include "HTTP/HTTPMetrics.h"
#include "HTTP/HTTPObserver.h"
#include "HTTP/HTTPPeer.h"

namespace HTTP {

namespace net = boost::asio;
using tcp = net::ip::tcp;

namespace {

// One read from the socket; a TLS record holds at most 16 KiB.
constexpr std::size_t kReadChunk = 16 * 1024;
// What is gathered from the library before one write.
constexpr std::size_t kWriteGather = 64 * 1024;
// Reads handled in a row before the rest waits its turn behind the loop's other work.
constexpr unsigned kInARow = 16;
// A file body whose first this many bytes cannot be had is refused with 500 before its
// HEADERS go out; later the stream can only be reset.
constexpr std::uint64_t kFirstFileBytes = 64 * 1024;
// A connection with no stream open for this long gives its buffers back (at the next sweep):
// at once, a client with a few streams in flight at a time would pay for it on every round.
constexpr std::chrono::milliseconds kReleaseAfter{100};
constexpr std::uint64_t kMaxFileOffset =
    static_cast<std::uint64_t>(std::numeric_limits<off_t>::max());

// Fields that belong to one HTTP/1.1 connection and are malformed in an h2 answer; the
// server's own Content-Length is written from the body.
bool DroppedField(std::string_view lower) {
    return lower == "connection" || lower == "keep-alive" || lower == "proxy-connection" ||
           lower == "transfer-encoding" || lower == "upgrade" || lower == "te" ||
           lower == "content-length";
}

std::string Lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

void Join(std::string& to, std::string_view value) {
    if (!to.empty()) to += ", ";
    to += value;
}

bool WouldBlock(const boost::system::error_code& ec) {
    return ec == net::error::would_block || ec == net::error::try_again;
}

}  // namespace

struct HTTP2Session::Stream {
    std::int32_t id = 0;
    HTTPRequest request;
    HTTPResponseWriter writer;
    bool head = false;
    // Decoded header bytes, against the header list limit.
    std::size_t header_bytes = 0;
    std::uint64_t body_bytes = 0;
    // Handed to the handler (once), refused or answered.
    bool dispatched = false;
    // Answered 413 for a body over the limit while the client may still be sending it.
    bool body_refused = false;
    // The stream has ended; deferred work for it is skipped. Read by the work pool.
    std::atomic<bool> closed{false};
    // The body going out: the writer's bytes in memory or its file region.
    std::uint64_t at = 0;
    std::uint64_t left = 0;
    // What the access log and the metrics hear of the stream when it closes.
    unsigned status = 0;  // the status sent; 0 while none was
    std::uint64_t sent = 0;
    HTTP2Session::Clock::time_point began = HTTP2Session::Clock::now();
    std::chrono::system_clock::time_point began_wall = std::chrono::system_clock::now();
    std::string referer;
    std::string user_agent;
    std::string forwarded_for;
    // An event stream this stream carries (counted by HTTPEventStream::Reserve), and the
    // bytes taken from it that DATA frames have not yet carried.
    std::shared_ptr<HTTPEventStream> events;
    std::string event_bytes;

    Stream() = default;
    Stream(const Stream&) = delete;
    Stream& operator=(const Stream&) = delete;
    ~Stream() {
        if (!events) return;
        events->Detach();
        HTTPEventStream::Release();
    }
};

struct HTTP2Callbacks {
    static HTTP2Session& Of(void* user) { return *static_cast<HTTP2Session*>(user); }

    static int BeginHeaders(nghttp2_session* session, const nghttp2_frame* frame, void* user) {
        if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST)
            return 0;
        HTTP2Session& self = Of(user);
        // The library holds the client to the advertised limit only once it has acknowledged
        // it; until then this does.
        if (self.streams_.size() >= self.limits_.http2_max_streams) {
            nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, frame->hd.stream_id,
                                      NGHTTP2_REFUSED_STREAM);
            return 0;
        }
        auto stream = std::make_shared<HTTP2Session::Stream>();
        stream->id = frame->hd.stream_id;
        stream->request.Peer = self.peer_;
        self.streams_[stream->id] = stream;
        nghttp2_session_set_stream_user_data(session, stream->id, stream.get());
        return 0;
    }

    static int Header(nghttp2_session* session, const nghttp2_frame* frame, const uint8_t* name,
                      size_t name_length, const uint8_t* value, size_t value_length, uint8_t,
                      void* user) {
        auto* stream = static_cast<HTTP2Session::Stream*>(
            nghttp2_session_get_stream_user_data(session, frame->hd.stream_id));
        if (!stream || frame->hd.type != NGHTTP2_HEADERS) return 0;
        // Trailers are not read: handlers see no body.
        if (stream->dispatched) return 0;
        // Counted as SETTINGS_MAX_HEADER_LIST_SIZE counts: 32 bytes of overhead a field.
        stream->header_bytes += name_length + value_length + 32;
        if (stream->header_bytes > Of(user).limits_.http2_header_list_limit)
            return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
        const std::string_view key(reinterpret_cast<const char*>(name), name_length);
        const std::string_view text(reinterpret_cast<const char*>(value), value_length);
        HTTPRequest& request = stream->request;
        if (key == ":method")
            request.Method = text;
        else if (key == ":path")
            request.Target = text;
        else if (key == ":authority")
            request.Host = text;
        else if (key == "host") {
            // :authority, when both are there, names the site.
            if (request.Host.empty()) request.Host = text;
        } else if (key == "if-none-match")
            Join(request.Headers.IfNoneMatch, text);
        else if (key == "if-modified-since")
            Join(request.Headers.IfModifiedSince, text);
        else if (key == "range")
            Join(request.Headers.Range, text);
        else if (key == "if-range")
            Join(request.Headers.IfRange, text);
        else if (key == "accept-encoding")
            Join(request.Headers.AcceptEncoding, text);
        else if (key == "authorization")
            Join(request.Headers.Authorization, text);
        else if (key == "referer" && stream->referer.empty())
            stream->referer = text;
        else if (key == "user-agent" && stream->user_agent.empty())
            stream->user_agent = text;
        else if (key == "x-forwarded-for")
            Join(stream->forwarded_for, text);
        return 0;
    }

    static int DataChunk(nghttp2_session* session, uint8_t, int32_t stream_id, const uint8_t*,
                         size_t length, void* user) {
        auto* stream = static_cast<HTTP2Session::Stream*>(
            nghttp2_session_get_stream_user_data(session, stream_id));
        if (!stream) return 0;
        // The body is read and dropped, as over HTTP/1.1, within the same bound. Over it the
        // client is told why (413, which the access log shows too, where a bare reset would
        // read as a client that cancelled), and once that answer is out the rest of the body
        // is declined with RST_STREAM NO_ERROR (FrameSent).
        stream->body_bytes += length;
        if (stream->body_bytes > Of(user).limits_.body_limit && !stream->dispatched) {
            HTTP2Session& self = Of(user);
            auto it = self.streams_.find(stream_id);
            if (it == self.streams_.end()) return 0;
            stream->dispatched = true;
            stream->body_refused = true;
            stream->writer.WriteHeader(413);
            self.respond(it->second);
        }
        return 0;
    }

    static int FrameSent(nghttp2_session* session, const nghttp2_frame* frame, void*) {
        if (frame->hd.type != NGHTTP2_HEADERS || !(frame->hd.flags & NGHTTP2_FLAG_END_STREAM))
            return 0;
        auto* stream = static_cast<HTTP2Session::Stream*>(
            nghttp2_session_get_stream_user_data(session, frame->hd.stream_id));
        // A reset submitted with the answer would have dropped it: the library does not send
        // HEADERS on a stream it is closing. A client that has ended its body needs none.
        if (stream && stream->body_refused &&
            nghttp2_session_get_stream_remote_close(session, frame->hd.stream_id) == 0) {
            nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, frame->hd.stream_id,
                                      NGHTTP2_NO_ERROR);
        }
        return 0;
    }

    static int FrameReceived(nghttp2_session* session, const nghttp2_frame* frame, void* user) {
        HTTP2Session& self = Of(user);
        switch (frame->hd.type) {
            case NGHTTP2_PING:
            case NGHTTP2_SETTINGS:
                if (frame->hd.flags & NGHTTP2_FLAG_ACK) return 0;
                [[fallthrough]];
            case NGHTTP2_PRIORITY:
                // Each asks for work, or an answer, without a request: a flood of them is
                // ended rather than served.
                if (!self.take_control_token()) {
                    nghttp2_session_terminate_session(session, NGHTTP2_ENHANCE_YOUR_CALM);
                }
                return 0;
            case NGHTTP2_HEADERS:
            case NGHTTP2_DATA:
                break;
            default:
                return 0;
        }
        if (!(frame->hd.flags & NGHTTP2_FLAG_END_STREAM)) return 0;
        auto it = self.streams_.find(frame->hd.stream_id);
        if (it == self.streams_.end() || it->second->dispatched) return 0;
        self.dispatch(it->second);
        return 0;
    }

    static int StreamClosed(nghttp2_session*, int32_t stream_id, uint32_t error_code, void* user) {
        HTTP2Session& self = Of(user);
        auto it = self.streams_.find(stream_id);
        if (it == self.streams_.end()) return 0;
        it->second->closed = true;
        if (it->second->events) it->second->events->Detach();
        if (it->second->dispatched) self.report(*it->second, error_code != NGHTTP2_NO_ERROR);
        self.streams_.erase(it);
        if (self.streams_.empty()) self.idle_since_ = HTTP2Session::Clock::now();
        return 0;
    }

    static ssize_t ReadBody(nghttp2_session*, int32_t, uint8_t* buffer, size_t length,
                            uint32_t* flags, nghttp2_data_source* source, void*) {
        auto* stream = static_cast<HTTP2Session::Stream*>(source->ptr);
        const std::size_t want =
            static_cast<std::size_t>(std::min<std::uint64_t>(length, stream->left));
        std::size_t got = want;
        if (const auto& file = stream->writer.File()) {
            // One frame's worth, straight into the frame: the file is never held whole.
            if (stream->at > kMaxFileOffset - want) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
            ssize_t n = 0;
            do {
                n = ::pread(file->fd, buffer, want, static_cast<off_t>(stream->at));
            } while (n < 0 && errno == EINTR);
            // Truncated or unreadable since the HEADERS went out: the stream is reset, and
            // the client knows the answer is incomplete.
            if (n <= 0) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
            got = static_cast<std::size_t>(n);
        } else {
            std::memcpy(buffer, stream->writer.Body().data() + stream->at, want);
        }
        stream->at += got;
        stream->sent += got;
        stream->left -= got;
        if (stream->left == 0) *flags |= NGHTTP2_DATA_FLAG_EOF;
        return static_cast<ssize_t>(got);
    }

    // An event stream's DATA: what its pusher queued, as the window allows; with nothing
    // queued the stream waits (resumed when events come) until the pusher ends it.
    static ssize_t ReadEvents(nghttp2_session*, int32_t, uint8_t* buffer, size_t length,
                              uint32_t* flags, nghttp2_data_source* source, void*) {
        auto* stream = static_cast<HTTP2Session::Stream*>(source->ptr);
        bool ended = false;
        if (stream->event_bytes.empty()) stream->event_bytes = stream->events->Take(ended);
        if (stream->event_bytes.empty()) {
            if (!ended) return NGHTTP2_ERR_DEFERRED;
            *flags |= NGHTTP2_DATA_FLAG_EOF;
            return 0;
        }
        const std::size_t got = std::min(length, stream->event_bytes.size());
        stream->event_bytes.copy(reinterpret_cast<char*>(buffer), got);
        stream->event_bytes.erase(0, got);
        stream->sent += got;
        return static_cast<ssize_t>(got);
    }
};

HTTP2Session::HTTP2Session(tcp::socket&& socket, std::unique_ptr<HTTPTLSConnection> tls,
                           std::shared_ptr<const HTTPTLSContext> context,
                           std::shared_ptr<const HTTPHandler> handler, const HTTPLimits& limits,
                           std::shared_ptr<HTTPDeadlines> deadlines,
                           std::shared_ptr<HTTPWorkPool> pool)
    : socket_(std::move(socket)),
      tls_(std::move(tls)),
      tls_context_(std::move(context)),
      handler_(std::move(handler)),
      limits_(limits),
      deadlines_(std::move(deadlines)),
      pool_(std::move(pool)) {
    Peer peer = PeerOf(socket_);
    peer_address_ = peer.address;
    peer_ = std::move(peer.text);
    ProcessMetrics().open_connections.fetch_add(1, std::memory_order_relaxed);
    nghttp2_session_callbacks* callbacks = nullptr;
    if (nghttp2_session_callbacks_new(&callbacks) != 0) throw std::bad_alloc();
    nghttp2_session_callbacks_set_on_begin_headers_callback(callbacks,
                                                            HTTP2Callbacks::BeginHeaders);
    nghttp2_session_callbacks_set_on_header_callback(callbacks, HTTP2Callbacks::Header);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, HTTP2Callbacks::DataChunk);
    nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, HTTP2Callbacks::FrameReceived);
    nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, HTTP2Callbacks::StreamClosed);
    nghttp2_session_callbacks_set_on_frame_send_callback(callbacks, HTTP2Callbacks::FrameSent);
    nghttp2_option* option = nullptr;
    if (nghttp2_option_new(&option) != 0) {
        nghttp2_session_callbacks_del(callbacks);
        throw std::bad_alloc();
    }
    // The library's own defences, set here rather than trusted to its defaults.
    nghttp2_option_set_no_closed_streams(option, 1);
    nghttp2_option_set_max_settings(option, 32);
    nghttp2_option_set_max_outbound_ack(option, 1000);
    nghttp2_option_set_max_continuations(option, 8);
    nghttp2_option_set_max_deflate_dynamic_table_size(option, 4096);
    nghttp2_option_set_stream_reset_rate_limit(option, limits_.http2_reset_burst,
                                               limits_.http2_reset_rate);
    const int made = memory_.MakeServerSession(&session_, callbacks, this, option);
    nghttp2_option_del(option);
    nghttp2_session_callbacks_del(callbacks);
    if (made != 0) throw std::bad_alloc();
    control_tokens_ = limits_.http2_control_burst;
    control_refill_ = idle_since_ = last_read_ = last_write_ = Clock::now();
}

HTTP2Session::~HTTP2Session() {
    // First of all: a sweep may be looking at this session until it is off the list.
    deadlines_->Remove(this);
    ProcessMetrics().open_connections.fetch_sub(1, std::memory_order_relaxed);
    nghttp2_session_del(session_);
}

void HTTP2Session::Run(std::string received) {
    received_ = std::move(received);
    const nghttp2_settings_entry settings[] = {
        {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, limits_.http2_max_streams},
        {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, limits_.http2_header_list_limit},
    };
    nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings,
                            sizeof settings / sizeof settings[0]);
    deadlines_->Add(this);
    net::post(socket_.get_executor(), [self = shared_from_this()] { self->pump(); });
}

bool HTTP2Session::take_control_token() {
    const Clock::time_point now = Clock::now();
    const double seconds = std::chrono::duration<double>(now - control_refill_).count();
    control_refill_ = now;
    control_tokens_ = std::min<double>(limits_.http2_control_burst,
                                       control_tokens_ + seconds * limits_.http2_control_rate);
    if (control_tokens_ < 1) return false;
    control_tokens_ -= 1;
    return true;
}

void HTTP2Session::pump() {
    if (closed_) return;
    bool expired = false;
    bool draining = false;
    {
        std::lock_guard lock(mutex_);
        expired = expired_;
        draining = draining_;
        if (release_due_) {
            release_due_ = false;
            release_now_ = true;
        }
    }
    if (expired) {
        // Idle, or a client that stopped reading or sending: GOAWAY if the socket takes it.
        nghttp2_session_terminate_session(session_, NGHTTP2_NO_ERROR);
        transmit();
        return close_now();
    }
    if (draining && !goaway_sent_) {
        // No new stream from here on; those the client has opened are answered.
        goaway_sent_ = true;
        // Event streams never finish by themselves: they end here, and the drain does not
        // wait on them.
        for (auto& [id, stream] : streams_) {
            if (stream->events) stream->events->Close();
        }
        nghttp2_submit_goaway(session_, NGHTTP2_FLAG_NONE,
                              nghttp2_session_get_last_proc_stream_id(session_), NGHTTP2_NO_ERROR,
                              nullptr, 0);
    }
    for (unsigned round = 0; nghttp2_session_want_read(session_); ++round) {
        if (round == kInARow) {
            // A client sending without pause would keep this thread: the rest waits its turn.
            if (!transmit()) return close_now();
            net::post(socket_.get_executor(), [self = shared_from_this()] { self->pump(); });
            return;
        }
        std::size_t got = 0;
        std::uint8_t chunk[kReadChunk];
        {
            std::lock_guard lock(mutex_);
            if (!received_.empty()) {
                got = std::min(received_.size(), sizeof chunk);
                std::memcpy(chunk, received_.data(), got);
                received_.erase(0, got);
                if (received_.empty()) std::string().swap(received_);
            } else if (tls_) {
                const auto status = tls_->Read(chunk, sizeof chunk, got);
                if (status == HTTPTLSConnection::Status::WantRead ||
                    status == HTTPTLSConnection::Status::WantWrite)
                    break;
                if (status == HTTPTLSConnection::Status::Closed) got = 0;
            } else {
                boost::system::error_code ec;
                got = socket_.read_some(net::buffer(chunk), ec);
                if (WouldBlock(ec)) break;
                if (ec) got = 0;
            }
        }
        // The client has gone: nobody is left to answer.
        if (got == 0) return close_now();
        last_read_ = Clock::now();
        const ssize_t taken = nghttp2_session_mem_recv(session_, chunk, got);
        if (taken < 0) {
            // A broken preface, a flood the library caught (too many SETTINGS or PING answers
            // queued) or a failed callback: the session can make no more frames, so the
            // GOAWAY is written here, after what is already staged.
            if (taken != NGHTTP2_ERR_BAD_CLIENT_MAGIC) {
                const std::uint32_t code = taken == NGHTTP2_ERR_FLOODED ? NGHTTP2_ENHANCE_YOUR_CALM
                                                                        : NGHTTP2_INTERNAL_ERROR;
                const std::uint32_t last =
                    static_cast<std::uint32_t>(nghttp2_session_get_last_proc_stream_id(session_));
                const unsigned char goaway[] = {0,
                                                0,
                                                8,
                                                NGHTTP2_GOAWAY,
                                                0,
                                                0,
                                                0,
                                                0,
                                                0,
                                                static_cast<unsigned char>(last >> 24 & 0x7f),
                                                static_cast<unsigned char>(last >> 16),
                                                static_cast<unsigned char>(last >> 8),
                                                static_cast<unsigned char>(last),
                                                static_cast<unsigned char>(code >> 24),
                                                static_cast<unsigned char>(code >> 16),
                                                static_cast<unsigned char>(code >> 8),
                                                static_cast<unsigned char>(code)};
                out_.append(reinterpret_cast<const char*>(goaway), sizeof goaway);
                transmit(false);
            }
            return linger();
        }
        if (!transmit()) return close_now();
    }
    if (!transmit()) return close_now();
    const bool pending = out_at_ < out_.size();
    if (!pending && deferred_ == 0 && !nghttp2_session_want_read(session_) &&
        !nghttp2_session_want_write(session_)) {
        // Every stream ended after a GOAWAY, or the library ended the session.
        return linger();
    }
    if (pending) arm_write();
    if (nghttp2_session_want_read(session_)) arm_read();
    update_deadline();
}

bool HTTP2Session::transmit(bool pull) {
    for (;;) {
        if (out_at_ == out_.size() && !pull) return true;
        if (out_at_ == out_.size()) {
            out_.clear();
            out_at_ = 0;
            while (out_.size() < kWriteGather) {
                const std::uint8_t* data = nullptr;
                const ssize_t n = nghttp2_session_mem_send(session_, &data);
                if (n < 0) return false;
                if (n == 0) break;
                memory_.Used();
                holding_ = true;
                out_.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
            }
            if (out_.empty()) {
                // Nothing to send. A connection idle long enough keeps no room for it, as an
                // HTTP/1.1 connection between requests keeps none, and the library's frame
                // buffer (empty now) goes back too.
                if (release_now_ && streams_.empty()) {
                    std::string().swap(out_);
                    memory_.Release();
                    holding_ = false;
                } else if (out_.capacity() > kWriteGather * 2) {
                    std::string().swap(out_);
                }
                release_now_ = false;
                return true;
            }
        }
        std::size_t put = 0;
        {
            std::lock_guard lock(mutex_);
            if (tls_) {
                const auto status = tls_->Write(out_.data() + out_at_, out_.size() - out_at_, put);
                if (status == HTTPTLSConnection::Status::Closed) return false;
                if (status != HTTPTLSConnection::Status::Done) return true;
            } else {
                boost::system::error_code ec;
                put = socket_.write_some(net::buffer(out_.data() + out_at_, out_.size() - out_at_),
                                         ec);
                if (WouldBlock(ec)) return true;
                if (ec) return false;
            }
        }
        out_at_ += put;
        last_write_ = Clock::now();
    }
}

void HTTP2Session::arm_read() {
    if (read_armed_) return;
    read_armed_ = true;
    std::lock_guard lock(mutex_);
    const auto what = tls_ && tls_->WantsWrite() ? tcp::socket::wait_write : tcp::socket::wait_read;
    socket_.async_wait(what, [self = shared_from_this()](boost::system::error_code ec) {
        self->read_armed_ = false;
        self->on_wait(ec);
    });
    // A shutdown that came after pump() looked, while no wait was in place to cancel.
    boost::system::error_code ignored;
    if (draining_ && !goaway_sent_) socket_.cancel(ignored);
}

void HTTP2Session::arm_write() {
    if (write_armed_) return;
    write_armed_ = true;
    std::lock_guard lock(mutex_);
    // The TLS layer may wait for the socket to become readable instead (a key update).
    const auto what =
        tls_ && !tls_->WantsWrite() ? tcp::socket::wait_read : tcp::socket::wait_write;
    socket_.async_wait(what, [self = shared_from_this()](boost::system::error_code ec) {
        self->write_armed_ = false;
        self->on_wait(ec);
    });
    boost::system::error_code ignored;
    if (draining_ && !goaway_sent_) socket_.cancel(ignored);
}

void HTTP2Session::on_wait(boost::system::error_code ec) {
    if (closed_) return;
    // A cancelled wait is the sweep or a shutdown: pump() reads their flags.
    if (ec && ec != net::error::operation_aborted) return close_now();
    pump();
}

void HTTP2Session::update_deadline() {
    Clock::time_point deadline = Clock::time_point::max();
    Clock::time_point release = Clock::time_point::max();
    if (out_at_ < out_.size()) {
        deadline = last_write_ + limits_.write_timeout;
    } else if (streams_.empty()) {
        deadline = idle_since_ + limits_.http2_idle_timeout;
        if (holding_) release = std::max(idle_since_, last_write_) + kReleaseAfter;
    } else if (deferred_ == 0 && !only_events_wait()) {
        // Open streams waiting for the client: the rest of a request, or room in its window.
        deadline = std::max(last_read_, last_write_) + limits_.write_timeout;
    }
    std::lock_guard lock(mutex_);
    deadline_ = deadline;
    release_at_ = release;
}

bool HTTP2Session::only_events_wait() const {
    for (const auto& [id, stream] : streams_) {
        // An open event stream with nothing in hand waits for its pusher, not for the client;
        // one whose pusher has given up (events piled up) waits for the client's window.
        if (!stream->events || !stream->event_bytes.empty() || !stream->events->IsOpen())
            return false;
    }
    return true;
}

void HTTP2Session::Expire(Clock::time_point now) {
    std::lock_guard lock(mutex_);
    boost::system::error_code ignored;
    if (now >= release_at_ && now < deadline_) {
        // The loop gives the buffers back when its wait ends.
        release_at_ = Clock::time_point::max();
        release_due_ = true;
        socket_.cancel(ignored);
        return;
    }
    if (now < deadline_) return;
    expired_ = true;
    socket_.cancel(ignored);
}

void HTTP2Session::Drain() {
    std::lock_guard lock(mutex_);
    draining_ = true;
    boost::system::error_code ignored;
    socket_.cancel(ignored);
}

void HTTP2Session::linger() {
    closed_ = true;
    std::lock_guard lock(mutex_);
    // Half-close, then drop what the client still sends: closing at once with unread bytes
    // would make the kernel reset the connection, and the client could lose the GOAWAY.
    if (tls_) tls_->Shutdown();
    boost::system::error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_send, ignored);
    deadline_ = Clock::now() + limits_.linger_timeout;
    // A release due now would cancel the lingering read.
    release_at_ = Clock::time_point::max();
    read_linger();
}

void HTTP2Session::read_linger() {
    linger_buffer_.resize(kReadChunk);
    socket_.async_read_some(
        net::buffer(linger_buffer_),
        [self = shared_from_this()](boost::system::error_code ec, std::size_t bytes) {
            self->lingered_ += bytes;
            if (ec || self->lingered_ > self->limits_.linger_limit) return self->close_now();
            std::lock_guard lock(self->mutex_);
            self->read_linger();
        });
}

void HTTP2Session::close_now() {
    std::lock_guard lock(mutex_);
    close_now_locked();
}

void HTTP2Session::close_now_locked() {
    closed_ = true;
    deadline_ = Clock::time_point::max();
    release_at_ = Clock::time_point::max();
    for (auto& [id, stream] : streams_) stream->closed = true;
    boost::system::error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_both, ignored);
    socket_.close(ignored);
}

void HTTP2Session::dispatch(const std::shared_ptr<Stream>& stream) {
    stream->dispatched = true;
    HTTPRequest& request = stream->request;
    stream->head = request.Method == "HEAD";
    if (request.Target.empty() || request.Target.front() != '/') {
        // CONNECT or an asterisk: nothing this server serves.
        stream->writer.WriteHeader(request.Method == "CONNECT" ? 405 : 400);
        return respond(stream);
    }
    stream->writer.AllowDefer(pool_ != nullptr);
    try {
        if (handler_ && *handler_) (*handler_)(stream->writer, request);
    } catch (...) {
        // A failing handler costs its own stream a 500, never the connection.
        stream->writer = HTTPResponseWriter();
        stream->writer.WriteHeader(500);
    }
    if (HTTPResponseWriter::Work work = stream->writer.TakeDeferred())
        return defer(stream, std::move(work));
    stream->writer.AllowDefer(false);
    respond(stream);
}

void HTTP2Session::defer(const std::shared_ptr<Stream>& stream, HTTPResponseWriter::Work work) {
    stream->writer = HTTPResponseWriter();
    ++deferred_;
    // The job keeps the session, and its event loop's work count, alive: a graceful shutdown
    // waits for it like for any request in progress.
    std::function<void()> job = [self = shared_from_this(), stream, work = std::move(work),
                                 guard = net::make_work_guard(socket_.get_executor())]() mutable {
        // The client has cancelled the stream, or gone: the work is not done at all.
        if (!stream->closed) {
            try {
                work(stream->writer);
            } catch (...) {
                stream->writer = HTTPResponseWriter();
                stream->writer.WriteHeader(500);
            }
        }
        // Back on the connection's own loop; the post orders the writer's bytes before it.
        net::post(self->socket_.get_executor(), [self, stream] {
            --self->deferred_;
            if (self->closed_) return;
            if (!stream->closed) self->respond(stream);
            self->pump();
        });
    };
    if (pool_ && pool_->Submit(job)) return;
    --deferred_;
    // The pool is full: the client is told to come back rather than queued without bound.
    stream->writer = HTTPResponseWriter();
    stream->writer.SetHeader("Retry-After", "1");
    stream->writer.WriteHeader(503);
    respond(stream);
}

void HTTP2Session::respond(const std::shared_ptr<Stream>& stream) {
    HTTPResponseWriter& writer = stream->writer;
    if (std::shared_ptr<HTTPEventStream> events = writer.EventStream()) {
        const bool get = stream->request.Method == "GET";
        if (get && !goaway_sent_ && HTTPEventStream::Reserve(limits_.event_streams)) {
            stream->events = events;
            if (writer.Headers().find("Content-Type") == writer.Headers().end())
                writer.SetHeader("Content-Type", "text/event-stream");
            if (writer.Headers().find("Cache-Control") == writer.Headers().end())
                writer.SetHeader("Cache-Control", "no-cache");
        } else {
            events->Close();
            writer = HTTPResponseWriter();
            if (get) writer.SetHeader("Retry-After", "1");
            writer.WriteHeader(get ? 503 : 405);
        }
    }
    int status = writer.Status();
    const bool valid = status >= 200 && status <= 999;
    bool bodiless = !valid || status == 204 || status == 304;
    std::uint64_t size = bodiless ? 0 : writer.BodySize();
    if (!bodiless && !stream->head && size > 0 && writer.File()) {
        // A file that cannot give the start of the region is still told to the client:
        // nothing is out yet.
        const auto& file = writer.File();
        struct stat info {};
        const std::uint64_t first = std::min<std::uint64_t>(file->length, kFirstFileBytes);
        const bool readable = ::fstat(file->fd, &info) == 0 && S_ISREG(info.st_mode) &&
                              info.st_size >= 0 && file->offset <= kMaxFileOffset &&
                              static_cast<std::uint64_t>(info.st_size) >= file->offset &&
                              static_cast<std::uint64_t>(info.st_size) - file->offset >= first;
        if (!readable) {
            writer = HTTPResponseWriter();
            writer.WriteHeader(500);
            status = 500;
            size = 0;
        }
    }
    if (!valid) status = 500;

    std::vector<std::pair<std::string, std::string>> fields;
    fields.emplace_back(":status", std::to_string(status));
    bool has_date = false;
    for (const auto& [name, value] : writer.Headers()) {
        std::string lower = Lower(name);
        if (DroppedField(lower)) continue;
        if (lower == "content-type" && value.empty()) continue;
        if (lower == "date") has_date = true;
        fields.emplace_back(std::move(lower), value);
    }
    if (!has_date) fields.emplace_back("date", FormatHTTPDate(std::time(nullptr)));
    if (tls_context_) {
        // The server's own lines ("Name: value\r\n" each), HSTS over HTTPS.
        std::string_view lines = tls_context_->ResponseFields();
        while (!lines.empty()) {
            const std::size_t end = lines.find("\r\n");
            const std::string_view line = lines.substr(0, end);
            lines.remove_prefix(end == std::string_view::npos ? lines.size() : end + 2);
            const std::size_t colon = line.find(':');
            if (colon == std::string_view::npos) continue;
            std::string_view value = line.substr(colon + 1);
            while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
            fields.emplace_back(Lower(line.substr(0, colon)), std::string(value));
        }
    }
    if ((!bodiless || !valid) && !stream->events)
        fields.emplace_back("content-length", std::to_string(size));

    std::vector<nghttp2_nv> nv;
    nv.reserve(fields.size());
    for (auto& [name, value] : fields) {
        nv.push_back({reinterpret_cast<uint8_t*>(name.data()),
                      reinterpret_cast<uint8_t*>(value.data()), name.size(), value.size(),
                      NGHTTP2_NV_FLAG_NONE});
    }
    nghttp2_data_provider provider{};
    const bool body = !bodiless && !stream->head && size > 0;
    if (stream->events) {
        provider.source.ptr = stream.get();
        provider.read_callback = HTTP2Callbacks::ReadEvents;
    } else if (body) {
        stream->at = writer.File() ? writer.File()->offset : 0;
        stream->left = size;
        provider.source.ptr = stream.get();
        provider.read_callback = HTTP2Callbacks::ReadBody;
    }
    if (nghttp2_submit_response(session_, stream->id, nv.data(), nv.size(),
                                body || stream->events ? &provider : nullptr) != 0) {
        nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, stream->id, NGHTTP2_INTERNAL_ERROR);
        return;
    }
    stream->status = static_cast<unsigned>(status);
    if (!stream->events) return;
    // Events pushed from any thread resume the stream on the connection's own loop.
    std::weak_ptr<HTTP2Session> weak = weak_from_this();
    std::weak_ptr<Stream> carried = stream;
    net::any_io_executor executor = socket_.get_executor();
    stream->events->Attach([weak, carried, executor] {
        net::post(executor, [weak, carried] {
            std::shared_ptr<HTTP2Session> self = weak.lock();
            std::shared_ptr<Stream> stream = carried.lock();
            if (!self || !stream || self->closed_ || stream->closed) return;
            nghttp2_session_resume_data(self->session_, stream->id);
            self->pump();
        });
    });
}

void HTTP2Session::report(const Stream& stream, bool cut_short) const {
    const HTTPResponseObserver* observer = limits_.observer.get();
    if (!observer) return;
    HTTPExchange exchange;
    // No answer went out: the client cancelled before it was ready (the usual 499).
    exchange.status = stream.status != 0 ? stream.status : 499;
    exchange.body_bytes = stream.sent;
    exchange.duration =
        std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - stream.began);
    exchange.began = stream.began_wall;
    exchange.method = stream.request.Method;
    exchange.target = stream.request.Target;
    exchange.version = 20;
    exchange.peer = peer_address_;
    exchange.peer_text = peer_;
    exchange.referer = stream.referer;
    exchange.user_agent = stream.user_agent;
    exchange.forwarded_for = stream.forwarded_for;
    if (tls_) exchange.tls_version = tls_->Version();
    exchange.cut_short = cut_short;
    observer->Completed(exchange);
}

}  // namespace HTTP
