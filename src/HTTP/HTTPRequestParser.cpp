#include "HTTP/HTTPRequestParser.h"

#include <algorithm>
#include <boost/beast/core/string.hpp>
#include <limits>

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
    transfer_encoding = false;
    headers.Clear();
    referer.clear();
    user_agent.clear();
    forwarded_for.clear();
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

std::string OriginFormPath(std::string_view target) {
    auto host = AbsoluteTargetHost(target);
    if (!host) return std::string(target);
    // What follows the authority: the path, or the query of an empty path.
    const auto rest = static_cast<std::size_t>(host->data() + host->size() - target.data());
    const std::string_view tail = target.substr(rest);
    if (tail.starts_with('/')) return std::string(tail);
    std::string path(1, '/');
    path.append(tail.data(), tail.size());
    return path;
}

namespace {

// A chunk-size line with its extensions, or all trailers together, may be this long.
constexpr std::size_t kLineLimit = 16 * 1024;

int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

HTTPChunkedBody::Result HTTPChunkedBody::Put(std::string_view data, std::size_t& used) {
    std::size_t i = 0;
    auto stop = [&](Result result) {
        used = i;
        return result;
    };
    while (i < data.size()) {
        const char c = data[i];
        switch (state_) {
            case State::Size: {
                const int digit = HexValue(c);
                if (digit >= 0) {
                    if (size_ > (std::numeric_limits<std::uint64_t>::max() >> 4))
                        return stop(Result::Malformed);
                    size_ = size_ * 16 + static_cast<unsigned>(digit);
                    ++digits_;
                } else if (digits_ > 0 && (c == ';' || c == ' ' || c == '\t')) {
                    state_ = State::Extension;
                } else if (digits_ > 0 && c == '\r') {
                    state_ = State::SizeLF;
                } else {
                    return stop(Result::Malformed);
                }
                if (++line_ > kLineLimit) return stop(Result::Malformed);
                ++i;
                break;
            }
            case State::Extension:
                if (c == '\r')
                    state_ = State::SizeLF;
                else if (c == '\n' || c == '\0')
                    return stop(Result::Malformed);
                if (++line_ > kLineLimit) return stop(Result::Malformed);
                ++i;
                break;
            case State::SizeLF:
                if (c != '\n') return stop(Result::Malformed);
                ++i;
                line_ = 0;
                digits_ = 0;
                if (size_ == 0) {
                    state_ = State::TrailerStart;
                    break;
                }
                if (size_ > limit_ - std::min(total_, limit_)) {
                    return stop(Result::TooLarge);
                }
                total_ += size_;
                left_ = size_;
                size_ = 0;
                state_ = State::Data;
                break;
            case State::Data: {
                const std::size_t take =
                    static_cast<std::size_t>(std::min<std::uint64_t>(left_, data.size() - i));
                i += take;
                left_ -= take;
                if (left_ == 0) state_ = State::DataCR;
                break;
            }
            case State::DataCR:
                if (c != '\r') return stop(Result::Malformed);
                ++i;
                state_ = State::DataLF;
                break;
            case State::DataLF:
                if (c != '\n') return stop(Result::Malformed);
                ++i;
                state_ = State::Size;
                break;
            case State::TrailerStart:
                if (c == '\r')
                    state_ = State::EndLF;
                else if (c == '\n')
                    return stop(Result::Malformed);
                else
                    state_ = State::Trailer;
                if (++line_ > kLineLimit) return stop(Result::Malformed);
                ++i;
                break;
            case State::Trailer:
                if (c == '\r')
                    state_ = State::TrailerLF;
                else if (c == '\n' || c == '\0')
                    return stop(Result::Malformed);
                if (++line_ > kLineLimit) return stop(Result::Malformed);
                ++i;
                break;
            case State::TrailerLF:
                if (c != '\n') return stop(Result::Malformed);
                ++i;
                state_ = State::TrailerStart;
                break;
            case State::EndLF:
                if (c != '\n') return stop(Result::Malformed);
                ++i;
                return stop(Result::Done);
        }
    }
    return stop(Result::NeedMore);
}

void HTTPRequestParser::on_request_impl(http::verb method, string_view method_str,
                                        string_view target, int version, error_code&) {
    head_.verb = method;
    head_.method.assign(method_str.data(), method_str.size());
    head_.target.assign(target.data(), target.size());
    head_.version = static_cast<unsigned>(version);
}

void HTTPRequestParser::on_field_impl(http::field name, string_view name_text, string_view value,
                                      error_code&) {
    if (name == http::field::host) {
        if (head_.host_fields++ == 0) head_.host.assign(value.data(), value.size());
    } else if (name == http::field::transfer_encoding) {
        head_.transfer_encoding = true;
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
    } else if (name == http::field::referer) {
        if (head_.referer.empty()) head_.referer.assign(value.data(), value.size());
    } else if (name == http::field::user_agent) {
        if (head_.user_agent.empty()) head_.user_agent.assign(value.data(), value.size());
    } else if (name == http::field::unknown &&
               boost::beast::iequals(name_text, "X-Forwarded-For")) {
        AppendListValue(head_.forwarded_for, value);
    }
}

}  // namespace HTTP
