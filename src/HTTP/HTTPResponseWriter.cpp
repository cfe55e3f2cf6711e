#include "HTTP/HTTPResponseWriter.h"

#include <unistd.h>

#include <array>
#include <vector>

#include "HTTP/HTTPEventStream.h"
#include "Utils/Text.h"

namespace HTTP {

namespace {

// IsHeaderTokenChar for every byte, one look-up per byte.
constexpr std::array<bool, 256> kTokenChars = [] {
    std::array<bool, 256> table{};
    for (int c = 0; c < 256; ++c) table[c] = IsHeaderTokenChar(static_cast<char>(c));
    return table;
}();

bool IsTokenChar(unsigned char c) { return kTokenChars[c]; }

// Makes `key` the canonical form of a header name, checking it in the same pass: false,
// `key` then half made, when it is not a token.
bool Canonicalize(std::string& key) {
    if (key.empty()) return false;
    bool upper = true;
    for (char& c : key) {
        if (!IsTokenChar(static_cast<unsigned char>(c))) return false;
        if (upper && c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
        else if (!upper)
            c = Utils::AsciiLowerChar(c);
        upper = c == '-';
    }
    return true;
}

// Whether `value` holds CR, LF or NUL: one pass, where a search per character would take three.
bool SplitsTheHead(std::string_view value) {
    for (const char c : value) {
        const auto byte = static_cast<unsigned char>(c);
        // All three lie below 0x0e: one comparison passes nearly every byte.
        if (byte <= '\r' && (byte == '\r' || byte == '\n' || byte == '\0')) return true;
    }
    return false;
}

}  // namespace

std::string CanonicalHeaderKey(std::string_view name) {
    std::string key(name);
    if (!Canonicalize(key)) return std::string(name);
    return key;
}

namespace {

// Entries of finished responses waiting for the next response of the same thread: a few, and
// only those whose texts are short (a long value's room is not kept).
constexpr std::size_t kSpareFields = 16;
constexpr std::size_t kSpareFieldRoom = 256;
using SpareFields = std::vector<HTTPHeaderFields::Map::node_type>;

// Plain values, readable to the thread's very end: a response ended by a thread-local or
// static object's destructor after the spares are gone finds none and frees its entries.
thread_local SpareFields* spare_fields = nullptr;
thread_local bool spare_fields_gone = false;

struct SpareFieldsOwner {
    ~SpareFieldsOwner() {
        delete spare_fields;
        spare_fields = nullptr;
        spare_fields_gone = true;
    }
};

// The thread's spares, made on first use; null once the thread is ending.
SpareFields* Spares() {
    if (spare_fields || spare_fields_gone) return spare_fields;
    thread_local SpareFieldsOwner owner;
    spare_fields = new SpareFields();
    spare_fields->reserve(kSpareFields);
    return spare_fields;
}

}  // namespace

HTTPHeaderFields& HTTPHeaderFields::operator=(const HTTPHeaderFields& other) {
    if (this != &other) {
        give_back();
        map_ = other.map_;
    }
    return *this;
}

HTTPHeaderFields& HTTPHeaderFields::operator=(HTTPHeaderFields&& other) noexcept {
    if (this != &other) {
        give_back();
        map_ = std::move(other.map_);
    }
    return *this;
}

HTTPHeaderFields::~HTTPHeaderFields() { give_back(); }

void HTTPHeaderFields::give_back() noexcept {
    if (map_.empty()) return;
    try {
        SpareFields* spares = Spares();
        while (spares && !map_.empty() && spares->size() < kSpareFields) {
            Map::node_type entry = map_.extract(map_.begin());
            if (entry.key().capacity() > kSpareFieldRoom ||
                entry.mapped().capacity() > kSpareFieldRoom)
                continue;
            // Within the room reserved: no allocation, nothing thrown.
            spares->push_back(std::move(entry));
        }
    } catch (...) {
        // No room for the spares: the entries are freed below like the rest.
    }
    map_.clear();
}

const std::string* HTTPHeaderFields::Find(std::string_view key) const {
    for (const auto& [name, value] : map_) {
        if (name.size() == key.size() && name == key) return &value;
    }
    return nullptr;
}

void HTTPHeaderFields::Set(std::string&& key, std::string_view value) {
    // One walk down the tree: where the key is, or where it goes.
    const auto place = map_.lower_bound(key);
    if (place != map_.end() && place->first == key) {
        place->second.assign(value);
        return;
    }
    SpareFields* spares = spare_fields;
    if (!spares || spares->empty()) {
        map_.emplace_hint(place, std::move(key), std::string(value));
        return;
    }
    Map::node_type entry = std::move(spares->back());
    spares->pop_back();
    entry.key().assign(key);
    entry.mapped().assign(value);
    map_.insert(place, std::move(entry));
}

bool HTTPResponseWriter::SetHeader(std::string_view name, std::string_view value) {
    if (SplitsTheHead(value)) return false;
    std::string key(name);
    if (!Canonicalize(key)) return false;
    headers_.Set(std::move(key), value);
    return true;
}

bool HTTPResponseWriter::SetKnownHeader(HTTPHeaderName name, std::string_view value) {
    if (SplitsTheHead(value)) return false;
    headers_.Set(std::string(name.Text()), value);
    return true;
}

void HTTPResponseWriter::DeleteHeader(std::string_view name) {
    headers_.Erase(CanonicalHeaderKey(name));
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
