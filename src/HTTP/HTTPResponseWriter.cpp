#include "HTTP/HTTPResponseWriter.h"

#include <unistd.h>

#include "HTTP/HTTPEventStream.h"
#include "Utils/Text.h"

namespace HTTP {

namespace {

// tchar of RFC 9110: the characters a header name may be made of.
bool IsTokenChar(unsigned char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    switch (c) {
        case '!':
        case '#':
        case '$':
        case '%':
        case '&':
        case '\'':
        case '*':
        case '+':
        case '-':
        case '.':
        case '^':
        case '_':
        case '`':
        case '|':
        case '~':
            return true;
        default:
            return false;
    }
}

bool IsToken(std::string_view text) {
    if (text.empty()) return false;
    for (char c : text) {
        if (!IsTokenChar(static_cast<unsigned char>(c))) return false;
    }
    return true;
}

}  // namespace

std::string CanonicalHeaderKey(std::string_view name) {
    std::string key(name);
    if (!IsToken(name)) return key;
    bool upper = true;
    for (char& c : key) {
        if (upper && c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
        else if (!upper)
            c = Utils::AsciiLowerChar(c);
        upper = c == '-';
    }
    return key;
}

bool HTTPResponseWriter::SetHeader(std::string_view name, std::string_view value) {
    if (!IsToken(name) || value.find_first_of(std::string_view("\r\n\0", 3)) != value.npos) {
        return false;
    }
    headers_[CanonicalHeaderKey(name)] = std::string(value);
    return true;
}

void HTTPResponseWriter::DeleteHeader(std::string_view name) {
    headers_.erase(CanonicalHeaderKey(name));
}

void HTTPResponseWriter::WriteHeader(int code) {
    if (status_written_) return;
    status_written_ = true;
    status_ = code;
}

HTTPFileBody::~HTTPFileBody() {
    if (fd >= 0) ::close(fd);
}

void HTTPResponseWriter::WriteFile(int fd, std::uint64_t offset, std::uint64_t length) {
    WriteHeader(200);
    std::string().swap(body_);
    shared_.reset();
    file_ = std::make_shared<const HTTPFileBody>(fd, offset, length);
}

std::shared_ptr<HTTPEventStream> HTTPResponseWriter::OpenEventStream() {
    WriteHeader(200);
    std::string().swap(body_);
    shared_.reset();
    file_.reset();
    stream_ = std::make_shared<HTTPEventStream>();
    return stream_;
}

void HTTPResponseWriter::Defer(Work work) {
    if (!can_defer_) {
        work(*this);
        return;
    }
    *this = HTTPResponseWriter();
    deferred_ = std::move(work);
}

void HTTPResponseWriter::WriteShared(std::shared_ptr<const std::string> body) {
    WriteHeader(200);
    std::string().swap(body_);
    file_.reset();
    shared_ = std::move(body);
}

void HTTPResponseWriter::own_body() {
    if (!shared_) return;
    body_.assign(*shared_);
    shared_.reset();
}

void HTTPResponseWriter::Write(std::string_view data) {
    WriteHeader(200);
    own_body();
    body_ += data;
}

void HTTPResponseWriter::Write(std::string&& data) {
    WriteHeader(200);
    own_body();
    if (body_.empty())
        body_ = std::move(data);
    else
        body_ += data;
}

}  // namespace HTTP
