#pragma once
// Reads one HTTP request with Beast's parser and keeps only what a request handler learns of
// it: method, target, the Host value. Fields are looked at as they pass and never stored, and
// the body is counted and dropped, so parsing a request allocates nothing once the strings of
// the connection's first request have their room. Beast still enforces the head and body
// limits and the whole grammar.

#include <boost/beast/http/basic_parser.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "HTTP/HTTPRequest.h"

namespace HTTP {

// What the head of a request said. Owned by the connection and refilled for each request,
// so that its strings keep their capacity.
struct HTTPRequestHead {
    boost::beast::http::verb verb = boost::beast::http::verb::unknown;
    std::string method;
    std::string target;
    // The first Host field; `host_fields` counts them all.
    std::string host;
    unsigned host_fields = 0;
    unsigned version = 11;
    // The first Expect field asks for "100-continue".
    bool expect_continue = false;
    // A Transfer-Encoding field was sent (whatever its value).
    bool transfer_encoding = false;
    HTTPRequestHeaders headers;
    // For the access log: the first of each, as sent.
    std::string referer;
    std::string user_agent;
    // Every X-Forwarded-For field, joined with ", ".
    std::string forwarded_for;

    void Clear();
};

// The host of an absolute-form target ("http://user@example.com:8080/x" gives
// "example.com:8080"); nullopt for the usual origin-form target. Such a host names the site in
// place of the Host header.
std::optional<std::string_view> AbsoluteTargetHost(std::string_view target);
// The origin form of an absolute-form target: its path and query ("http://h:1/x?y" gives
// "/x?y", "http://h?y" gives "/?y"); any other target comes back as it is.
std::string OriginFormPath(std::string_view target);

// What the start of a request in `data` (the bytes read so far) asks of the connection
// before the parser sees it. Empty lines before a request line are dropped (`skip` bytes), as
// a client may send a CRLF after the body of the request before. A request line of
// "HTTP/1.x" with x past 1 is read as HTTP/1.1 (its minor digit rewritten in `data`), and one
// of a major version past 1 asks for 505. `ready` is false while the request line is not
// whole: the check is made again once more bytes are in.
struct HTTPRequestLineStart {
    std::size_t skip = 0;
    bool ready = false;
    unsigned status = 0;
};
HTTPRequestLineStart CheckRequestLineStart(char* data, std::size_t size);

// The status a parsed head is refused with for its shape, or 0 when it may be served: a Host
// value that is no host and optional port (400); a target that is neither a path nor an
// absolute "http(s)://" target, except "*" for OPTIONS and an authority for CONNECT (400);
// an absolute target carrying user information or an authority that is no host (400).
unsigned RequestShapeStatus(const HTTPRequestHead& head);

// Reads a chunked request body and drops it, holding every line to its CRLF: a chunk-size
// line or a trailer ended by a bare LF is malformed at once instead of waiting for a CRLF
// that never comes. Chunk data counts against `limit`; extensions and trailers are bounded.
class HTTPChunkedBody {
  public:
    enum class Result { NeedMore, Done, Malformed, TooLarge };

    explicit HTTPChunkedBody(std::uint64_t limit) : limit_(limit) {}
    // Takes what it can of `data` and sets `used` to the bytes taken. After Done the bytes
    // past `used` belong to the next request; after Malformed or TooLarge nothing more may
    // be put.
    Result Put(std::string_view data, std::size_t& used);

  private:
    enum class State {
        Size,
        Extension,
        SizeLF,
        Data,
        DataCR,
        DataLF,
        TrailerStart,
        Trailer,
        TrailerLF,
        EndLF
    };
    std::uint64_t limit_;
    std::uint64_t total_ = 0;
    std::uint64_t size_ = 0;
    std::uint64_t left_ = 0;
    std::size_t digits_ = 0;
    // Bytes of the current size line or of all trailers, against kLineLimit.
    std::size_t line_ = 0;
    State state_ = State::Size;
};

// Serves one request: make a new one for the next. `head` must outlive the parser.
class HTTPRequestParser : public boost::beast::http::basic_parser<true> {
  public:
    explicit HTTPRequestParser(HTTPRequestHead& head) : head_(head) { head_.Clear(); }

  private:
    using error_code = boost::beast::error_code;
    using string_view = boost::beast::string_view;

    void on_request_impl(boost::beast::http::verb method, string_view method_str,
                         string_view target, int version, error_code& ec) override;
    void on_response_impl(int, string_view, int, error_code&) override {}
    void on_field_impl(boost::beast::http::field name, string_view name_string, string_view value,
                       error_code& ec) override;
    void on_header_impl(error_code&) override {}
    void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}
    std::size_t on_body_impl(string_view body, error_code&) override { return body.size(); }
    void on_chunk_header_impl(std::uint64_t, string_view, error_code&) override {}
    std::size_t on_chunk_body_impl(std::uint64_t, string_view body, error_code&) override {
        return body.size();
    }
    void on_finish_impl(error_code&) override {}

    HTTPRequestHead& head_;
    bool expect_seen_ = false;
};

}  // namespace HTTP
