#include "HTTP/HTTPRequestParser.h"

#include <boost/beast/core/string.hpp>

#include "HTTP/HTTPText.h"

namespace HTTP {

namespace http = boost::beast::http;

void HTTPRequestHead::Clear() {
    verb = http::verb::unknown;
    method.clear();
    target.clear();
    host.clear();
    host_fields = 0;
    version = 11;
    expect_continue = false;
    headers.Clear();
}

namespace {

bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() &&
           EqualsIgnoringCase(text.substr(0, prefix.size()), prefix);
}

void AppendListValue(std::string& field, boost::beast::string_view value) {
    if (!field.empty()) field += ", ";
    field.append(value.data(), value.size());
}

}  // namespace

std::optional<std::string_view> AbsoluteTargetHost(std::string_view target) {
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
    return authority;
}

void HTTPRequestParser::on_request_impl(http::verb method, string_view method_str,
                                        string_view target, int version, error_code&) {
    head_.verb = method;
    head_.method.assign(method_str.data(), method_str.size());
    head_.target.assign(target.data(), target.size());
    head_.version = static_cast<unsigned>(version);
}

void HTTPRequestParser::on_field_impl(http::field name, string_view, string_view value,
                                      error_code&) {
    if (name == http::field::host) {
        if (head_.host_fields++ == 0) head_.host.assign(value.data(), value.size());
    } else if (name == http::field::expect && !expect_seen_) {
        expect_seen_ = true;
        head_.expect_continue = boost::beast::iequals(value, "100-continue");
    } else if (name == http::field::if_none_match) {
        AppendListValue(head_.headers.IfNoneMatch, value);
    } else if (name == http::field::if_modified_since) {
        AppendListValue(head_.headers.IfModifiedSince, value);
    } else if (name == http::field::range) {
        AppendListValue(head_.headers.Range, value);
    } else if (name == http::field::if_range) {
        AppendListValue(head_.headers.IfRange, value);
    } else if (name == http::field::accept_encoding) {
        AppendListValue(head_.headers.AcceptEncoding, value);
    }
}

}  // namespace HTTP
