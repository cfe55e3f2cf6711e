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
    HTTPRequestHeaders headers;

    void Clear();
};

// The host of an absolute-form target ("http://user@example.com:8080/x" gives
// "example.com:8080"); nullopt for the usual origin-form target. Such a host names the site in
// place of the Host header.
std::optional<std::string_view> AbsoluteTargetHost(std::string_view target);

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
