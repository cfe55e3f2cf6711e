#include "Drivers/HTTPSession.h"

#include <boost/asio/buffer.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/bind_handler.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <ctime>
#include <exception>
#include <string_view>

namespace Drivers {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;

namespace {

// The read buffer never needs more than one head plus one read; a cap keeps a client that
// streams pipelined requests from growing it.
constexpr std::size_t kReadBufferLimit = 256 * 1024;
constexpr std::size_t kLingerRead = 16 * 1024;

// "Sun, 06 Nov 1994 08:49:37 GMT", independent of the process locale.
std::string HTTPDate() {
    static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                              "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    std::time_t now = std::time(nullptr);
    std::tm utc{};
    gmtime_r(&now, &utc);
    char text[64];
    std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[utc.tm_wday % 7],
                  utc.tm_mday, kMonths[utc.tm_mon % 12], utc.tm_year + 1900, utc.tm_hour,
                  utc.tm_min, utc.tm_sec);
    return text;
}

bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
    if (text.size() < prefix.size()) return false;
    for (size_t i = 0; i < prefix.size(); ++i) {
        char c = text[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != prefix[i]) return false;
    }
    return true;
}

// The host of an absolute-form target ("http://user@example.com:8080/x" gives
// "example.com:8080"); nullopt for the usual origin-form target.
std::optional<std::string> AbsoluteTargetHost(std::string_view target) {
    size_t start = 0;
    if (StartsWithNoCase(target, "http://"))
        start = 7;
    else if (StartsWithNoCase(target, "https://"))
        start = 8;
    else
        return std::nullopt;
    std::string_view authority = target.substr(start);
    authority = authority.substr(0, authority.find_first_of("/?#"));
    if (size_t at = authority.rfind('@'); at != authority.npos) authority.remove_prefix(at + 1);
    return std::string(authority);
}

bool IsFramingHeader(std::string_view name) {
    return name == "Content-Length" || name == "Transfer-Encoding" || name == "Connection" ||
           name == "Keep-Alive";
}

}  // namespace

HTTPSession::HTTPSession(tcp::socket&& socket, std::shared_ptr<const HTTPHandler> handler,
                         const HTTPLimits& limits)
    : socket_(std::move(socket)),
      deadline_(socket_.get_executor()),
      handler_(std::move(handler)),
      limits_(limits),
      buffer_(kReadBufferLimit) {}

void HTTPSession::Run() {
    // Responses go out in one piece each; waiting for more to coalesce only delays
    // pipelined answers.
    beast::error_code ignored;
    socket_.set_option(tcp::no_delay(true), ignored);
    // A fresh connection gets no more than the head timeout to start speaking.
    net::dispatch(socket_.get_executor(), [self = shared_from_this()] {
        self->do_wait_request(self->limits_.head_timeout);
    });
}

HTTPSession::Response HTTPSession::MakeResponse(const HTTPResponseWriter& writer, bool head,
                                                unsigned version, bool keep_alive) {
    Response response;
    int status = writer.Status();
    const bool valid_status = status >= 200 && status <= 999;
    response.result(valid_status ? static_cast<unsigned>(status) : 500u);
    response.version(version);
    bool has_date = false;
    for (const auto& [name, value] : writer.Headers()) {
        if (IsFramingHeader(name)) continue;
        if (name == "Content-Type" && value.empty()) continue;
        if (name == "Date") has_date = true;
        response.set(name, value);
    }
    if (!has_date) response.set(http::field::date, HTTPDate());
    response.keep_alive(keep_alive);

    const unsigned code = response.result_int();
    const bool bodiless_status = code == 204 || code == 304;
    if (bodiless_status || !valid_status) {
        response.body().clear();
        if (!bodiless_status) response.content_length(0);
    } else if (head) {
        // The length a GET would get, without the bytes.
        response.content_length(writer.Body().size());
    } else {
        response.body() = writer.Body();
        response.prepare_payload();
    }
    return response;
}

HTTPSession::Response HTTPSession::MakeErrorResponse(unsigned status, unsigned version) {
    Response response;
    response.result(status);
    response.version(version == 10 ? 10 : 11);
    response.set(http::field::date, HTTPDate());
    response.keep_alive(false);
    response.content_length(0);
    return response;
}

void HTTPSession::arm(std::chrono::milliseconds timeout) {
    ++generation_;
    timed_out_ = false;
    deadline_.expires_after(timeout);
    deadline_.async_wait([self = shared_from_this(), generation = generation_](
                             beast::error_code ec) { self->on_deadline(ec, generation); });
}

void HTTPSession::on_deadline(beast::error_code ec, std::uint64_t generation) {
    // A later step has re-armed the deadline: this expiry belongs to a step already done.
    if (ec == net::error::operation_aborted || generation != generation_) return;
    timed_out_ = true;
    // The pending operation completes with operation_aborted; its handler sees timed_out_.
    beast::error_code ignored;
    socket_.cancel(ignored);
}

void HTTPSession::do_wait_request(std::chrono::milliseconds timeout) {
    // Pipelined requests already wait in the buffer.
    if (buffer_.size() > 0) return do_read_header();
    // An idle connection keeps no request memory: thousands of them may wait.
    parser_.reset();
    buffer_.shrink_to_fit();
    arm(timeout);
    socket_.async_wait(
        tcp::socket::wait_read,
        beast::bind_front_handler(&HTTPSession::on_wait_request, shared_from_this()));
}

void HTTPSession::on_wait_request(beast::error_code ec) {
    // Idle too long, or the socket failed: nothing was asked, so nothing is answered.
    if (ec) return close_now();
    do_read_header();
}

void HTTPSession::do_read_header() {
    // A parser serves one message only.
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(limits_.head_limit));
    parser_->body_limit(limits_.body_limit);
    arm(limits_.head_timeout);
    http::async_read_header(
        socket_, buffer_, *parser_,
        beast::bind_front_handler(&HTTPSession::on_read_header, shared_from_this()));
}

void HTTPSession::fail_read(beast::error_code ec) {
    if (timed_out_) return do_error(408);
    if (ec == http::error::header_limit || ec == http::error::buffer_overflow) {
        return do_error(431);
    }
    if (ec == http::error::body_limit) return do_error(413);
    // The client went away mid-request (end of stream, partial message, reset): nobody is
    // left to answer.
    if (ec == http::error::end_of_stream || ec == http::error::partial_message ||
        ec.category() != beast::http::make_error_code(http::error::bad_target).category()) {
        return close_now();
    }
    // Everything else the parser rejects is a malformed request.
    do_error(400);
}

void HTTPSession::on_read_header(beast::error_code ec, std::size_t) {
    if (ec) return fail_read(ec);
    // The parser has already refused every version but HTTP/1.0 and HTTP/1.1.
    const auto& request = parser_->get();
    // Two Host headers leave open which site is meant.
    if (request.count(http::field::host) > 1) return do_error(400);
    if (parser_->is_done()) return handle_request();
    if (request.version() == 11 && beast::iequals(request[http::field::expect], "100-continue")) {
        return do_continue();
    }
    do_read_body();
}

void HTTPSession::do_continue() {
    static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    arm(limits_.write_timeout);
    net::async_write(socket_, net::buffer(kContinue.data(), kContinue.size()),
                     beast::bind_front_handler(&HTTPSession::on_continue, shared_from_this()));
}

void HTTPSession::on_continue(beast::error_code ec, std::size_t) {
    if (ec) return close_now();
    do_read_body();
}

void HTTPSession::do_read_body() {
    arm(limits_.body_timeout);
    http::async_read(socket_, buffer_, *parser_,
                     beast::bind_front_handler(&HTTPSession::on_read_body, shared_from_this()));
}

void HTTPSession::on_read_body(beast::error_code ec, std::size_t) {
    if (ec) return fail_read(ec);
    handle_request();
}

void HTTPSession::handle_request() {
    // The handler runs on this strand's thread; no deadline runs while it works.
    ++generation_;
    deadline_.cancel();

    const auto& message = parser_->get();
    HTTPRequest request;
    request.Method = std::string(message.method_string());
    request.Target = std::string(message.target());
    if (auto host = AbsoluteTargetHost(request.Target))
        request.Host = std::move(*host);
    else
        request.Host = std::string(message[http::field::host]);

    HTTPResponseWriter writer;
    try {
        if (handler_ && *handler_) (*handler_)(writer, request);
    } catch (...) {
        // A failing handler costs its own request a 500, never the server.
        writer = HTTPResponseWriter();
        writer.WriteHeader(500);
    }
    const bool head = message.method() == http::verb::head;
    Response response;
    try {
        response = MakeResponse(writer, head, message.version(), message.keep_alive());
    } catch (...) {
        response = MakeErrorResponse(500, message.version());
    }
    do_write(std::move(response));
}

void HTTPSession::do_write(Response&& response) {
    close_after_write_ = response.need_eof();
    response_ = std::make_shared<Response>(std::move(response));
    arm(limits_.write_timeout);
    http::async_write(socket_, *response_,
                      beast::bind_front_handler(&HTTPSession::on_write, shared_from_this()));
}

void HTTPSession::on_write(beast::error_code ec, std::size_t) {
    response_.reset();
    if (ec) return close_now();
    if (close_after_write_) return do_linger();
    do_wait_request(limits_.idle_timeout);
}

void HTTPSession::do_error(unsigned status) {
    unsigned version = 11;
    if (parser_ && parser_->is_header_done()) version = parser_->get().version();
    // The rest of the request is never read, so the connection cannot carry another one.
    do_write(MakeErrorResponse(status, version));
}

void HTTPSession::do_linger() {
    // Half-close, then drop what the client still sends: closing at once with unread bytes
    // would make the kernel reset the connection, and the client could lose the response.
    beast::error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_send, ignored);
    lingered_ = 0;
    buffer_.consume(buffer_.size());
    arm(limits_.linger_timeout);
    read_linger();
}

void HTTPSession::read_linger() {
    // Read into the buffer's spare room and never commit: the bytes are dropped as they come.
    socket_.async_read_some(buffer_.prepare(kLingerRead),
                            beast::bind_front_handler(&HTTPSession::on_linger, shared_from_this()));
}

void HTTPSession::on_linger(beast::error_code ec, std::size_t bytes) {
    lingered_ += bytes;
    if (ec || lingered_ > limits_.linger_limit) return close_now();
    read_linger();
}

void HTTPSession::close_now() {
    ++generation_;
    deadline_.cancel();
    beast::error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_both, ignored);
    socket_.close(ignored);
}

}  // namespace Drivers
