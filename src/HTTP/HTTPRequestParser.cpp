/*
 * Takes an HTTP/1 request apart in stages that share no state but the head. CheckRequestLineStart
 * works on the raw bytes and may change one of them, so it has to run before they reach the
 * parser. HTTPRequestParser then copies what it needs from Beast's callbacks into the connection's
 * HTTPRequestHead, and RequestShapeStatus judges the filled head. HTTPChunkedBody is a separate
 * state machine that reads a chunked body byte by byte and keeps its place between calls.
 */
#include "HTTP/HTTPRequestParser.h"

#include <algorithm>
#include <boost/beast/core/string.hpp>
#include <limits>

#include "HTTP/HTTPText.h"

namespace HTTP {

namespace http = boost::beast::http;

// Runs from the parser's constructor, so making a new parser wipes the head of the request before.
// Every field has to be reset here, or its value would leak into the next request; clear() empties
// the strings without giving up their room.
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

// "gzip" and then "br" give "gzip, br". An empty first value leaves the field empty, so the next
// one is put in without a separator.
void AppendListValue(std::string& field, boost::beast::string_view value) {
    if (!field.empty()) field += ", ";
    field.append(value.data(), value.size());
}

}  // namespace

// The result is a view into `target`, and OriginFormPath and RequestShapeStatus rely on that: they
// work out offsets from its data pointer. A copy would break both.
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
    // Cutting at the last '@' leaves only host and port, even when the user information holds an
    // '@' itself.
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
    // An origin-form target has to begin with a slash: "?y" becomes "/?y", and an empty tail
    // becomes "/".
    std::string path(1, '/');
    path.append(tail.data(), tail.size());
    return path;
}

namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

bool IsHexDigit(char c) { return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// A host and optional port as a URI authority writes them (no user information): a name of
// unreserved, percent-encoded and sub-delimiter characters, or a bracketed IP literal.
bool ValidAuthority(std::string_view authority) {
    std::string_view host = authority;
    std::string_view port;
    // The colons inside brackets belong to the address, so a port is looked for only after the
    // closing bracket.
    if (authority.starts_with('[')) {
        const size_t close = authority.find(']');
        if (close == authority.npos || close == 1) return false;
        for (char c : authority.substr(1, close - 1)) {
            if (!IsHexDigit(c) && c != ':' && c != '.' && c != 'v' && c != 'V') return false;
        }
        // The literal is checked already; emptying the host keeps it from the loop below, which
        // would refuse its brackets and colons.
        host = {};
        const std::string_view rest = authority.substr(close + 1);
        if (!rest.empty()) {
            if (rest.front() != ':') return false;
            port = rest.substr(1);
        }
    } else if (const size_t colon = authority.find(':'); colon != authority.npos) {
        // The split is at the first colon, so in "a:1:2" the port is "1:2" and fails the digit
        // test at the end.
        host = authority.substr(0, colon);
        port = authority.substr(colon + 1);
    }
    for (size_t i = 0; i < host.size(); ++i) {
        const char c = host[i];
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || IsDigit(c)) continue;
        if (c == '%') {
            // Both digits must lie inside the host: for "a%41" i is 1 and the last index read is
            // 3, while "a%4" is refused before reading past its end.
            if (i + 2 >= host.size() || !IsHexDigit(host[i + 1]) || !IsHexDigit(host[i + 2]))
                return false;
            i += 2;
            continue;
        }
        if (std::string_view("-._~!$&'()*+,;=").find(c) == std::string_view::npos) return false;
    }
    // An empty port passes, so "example.com:" is as valid as "example.com".
    return std::all_of(port.begin(), port.end(), IsDigit);
}

}  // namespace

// Until the line's LF is in, `ready` stays false, though `skip` may already count empty lines. A
// line that does not end as expected comes back ready with status 0, which leaves the verdict to
// the parser.
HTTPRequestLineStart CheckRequestLineStart(char* data, std::size_t size) {
    HTTPRequestLineStart start;
    while (start.skip < size) {
        if (data[start.skip] == '\n') {
            ++start.skip;
        } else if (data[start.skip] == '\r') {
            // A CR alone at the end may be the first half of an empty line.
            if (start.skip + 1 == size) return start;
            // A CR before anything but LF is no empty line; it stays in place as the start of the
            // request line.
            if (data[start.skip + 1] != '\n') break;
            start.skip += 2;
        } else {
            break;
        }
    }
    const std::string_view rest(data + start.skip, size - start.skip);
    const size_t end = rest.find('\n');
    if (end == rest.npos) return start;
    start.ready = true;
    // "... HTTP/d.d\r": anything else is left for the parser to refuse.
    std::string_view line = rest.substr(0, end);
    // Ten bytes are the nine of " HTTP/1.1" and the CR; a shorter line could not be indexed below.
    if (!line.ends_with('\r') || line.size() < 10) return start;
    line.remove_suffix(1);
    const std::string_view version = line.substr(line.size() - 9);
    if (!version.starts_with(" HTTP/") || !IsDigit(version[6]) || version[7] != '.' ||
        !IsDigit(version[8]))
        return start;
    // Comparing characters is enough, as both were just checked to be digits.
    if (version[6] >= '2') {
        start.status = 505;
    } else if (version[6] == '1' && version[8] > '1') {
        // A later minor version of HTTP/1 speaks 1.1 at least: it is answered as one.
        data[start.skip + line.size() - 1] = '1';
    }
    return start;
}

unsigned RequestShapeStatus(const HTTPRequestHead& head) {
    // A missing or empty Host is not refused here; only a value that is present is held to the
    // grammar.
    if (head.host_fields > 0 && !head.host.empty() && !ValidAuthority(head.host)) return 400;
    const std::string_view target = head.target;
    if (target.starts_with('/')) return 0;
    if (std::optional<std::string_view> host = AbsoluteTargetHost(target)) {
        // User information in a request target is refused: it is a phishing device, and
        // never something a client needs to send.
        const size_t at = static_cast<size_t>(host->data() - target.data());
        if (at > 0 && target[at - 1] == '@') return 400;
        return ValidAuthority(*host) ? 0 : 400;
    }
    if (target == "*" && head.verb == http::verb::options) return 0;
    if (head.verb == http::verb::connect && ValidAuthority(target)) return 0;
    return 400;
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

// All progress is kept in members, so the body may be split between calls at any byte. Each state
// looks at the byte at `i` and steps past it only once it is accepted; a byte refused as malformed
// is therefore not counted in `used`.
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
                    // Checked before multiplying, since a size above this bound would wrap around
                    // 64 bits when shifted by one more hex digit. Sixteen F digits still fit; a
                    // seventeenth is malformed.
                    if (size_ > (std::numeric_limits<std::uint64_t>::max() >> 4))
                        return stop(Result::Malformed);
                    size_ = size_ * 16 + static_cast<unsigned>(digit);
                    ++digits_;
                } else if (digits_ > 0 && (c == ';' || c == ' ' || c == '\t')) {
                    // At least one digit must have come first, so a line that starts with ';' or
                    // is empty is refused.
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
                // Reset once per size line. After the last chunk nothing resets it again, so all
                // trailers together share one allowance.
                line_ = 0;
                digits_ = 0;
                if (size_ == 0) {
                    state_ = State::TrailerStart;
                    break;
                }
                // Written as a subtraction because total_ + size_ could overflow. With a limit of
                // 100 and 60 already counted, a chunk of 50 exceeds the remaining 40 and is
                // refused at its size line, before any of its data is read.
                if (size_ > limit_ - std::min(total_, limit_)) {
                    return stop(Result::TooLarge);
                }
                total_ += size_;
                left_ = size_;
                size_ = 0;
                state_ = State::Data;
                break;
            case State::Data: {
                // Chunk data is skipped in one step, up to the end of the chunk or of the input,
                // whichever comes first.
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
                // The size and digit count were zeroed when the last size line ended, so the next
                // one starts fresh.
                state_ = State::Size;
                break;
            case State::TrailerStart:
                // A CR at the start of a line means the empty line that ends the body; another
                // byte begins a trailer field, whose content is dropped.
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
                // `used` now stops just behind the final LF, so a pipelined request that follows
                // is left untouched.
                return stop(Result::Done);
        }
    }
    return stop(Result::NeedMore);
}

void HTTPRequestParser::on_request_impl(http::verb method, string_view method_str,
                                        string_view target, int version, error_code&) {
    // The text is copied because Beast's views are only good during the callback; assign reuses
    // the room the strings already have.
    head_.verb = method;
    head_.method.assign(method_str.data(), method_str.size());
    head_.target.assign(target.data(), target.size());
    head_.version = static_cast<unsigned>(version);
}

void HTTPRequestParser::on_field_impl(http::field name, string_view name_text, string_view value,
                                      error_code&) {
    if (name == http::field::host) {
        // Later Host fields raise the count but do not replace the first value, so a caller can
        // tell a repeated Host from a single one.
        if (head_.host_fields++ == 0) head_.host.assign(value.data(), value.size());
    } else if (name == http::field::transfer_encoding) {
        head_.transfer_encoding = true;
    } else if (name == http::field::expect && !expect_seen_) {
        // Remembered apart from the result, so that a second Expect field cannot overturn what the
        // first one said.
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
    } else if (name == http::field::authorization) {
        // Sent twice, the joined value reads as no credentials at all.
        AppendListValue(head_.headers.Authorization, value);
    } else if (name == http::field::referer) {
        if (head_.referer.empty()) head_.referer.assign(value.data(), value.size());
    } else if (name == http::field::user_agent) {
        if (head_.user_agent.empty()) head_.user_agent.assign(value.data(), value.size());
    } else if (name == http::field::unknown &&
               boost::beast::iequals(name_text, "X-Forwarded-For")) {
        // Joined in order of arrival, which keeps the nearest hop at the end, where a walk like
        // ClientOf's begins.
        AppendListValue(head_.forwarded_for, value);
    }
}

}  // namespace HTTP
