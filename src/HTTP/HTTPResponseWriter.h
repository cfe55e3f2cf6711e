#pragma once
// The response a handler builds: status, headers and body, collected in memory and written to
// the connection by the session once the handler returns.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace HTTP {

class HTTPEventStream;

// `name` in the canonical form of HTTP header names: the first letter and every letter after
// a dash upper case, the other letters lower case ("content-TYPE" gives "Content-Type").
// A name that is not an HTTP token comes back unchanged.
std::string CanonicalHeaderKey(std::string_view name);

// tchar of RFC 9110: whether `c` is a character a header name may be made of.
constexpr bool IsHeaderTokenChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// A header name written in the code ("Content-Type"), checked when the code is compiled to be
// an HTTP token in canonical form: setting it needs neither check nor conversion at run time.
// A name that is not one does not compile.
class HTTPHeaderName {
  public:
    template <std::size_t N>
    consteval HTTPHeaderName(const char (&name)[N])  // NOLINT(google-explicit-constructor)
        : text_(name, N - 1) {
        if (!CanonicalToken(text_)) NotACanonicalHeaderName();
    }
    constexpr std::string_view Text() const { return text_; }

  private:
    static constexpr bool CanonicalToken(std::string_view name) {
        if (name.empty()) return false;
        bool upper = true;
        for (const char c : name) {
            if (!IsHeaderTokenChar(c)) return false;
            const bool lower_letter = c >= 'a' && c <= 'z';
            const bool upper_letter = c >= 'A' && c <= 'Z';
            // The first letter and every letter after a dash upper case, the others lower.
            if (upper ? lower_letter : upper_letter) return false;
            upper = c == '-';
        }
        return true;
    }
    // Not constexpr: a name that reaches it stops the compilation.
    static void NotACanonicalHeaderName();

    std::string_view text_;
};

// A body that stays on disk until it is sent: `length` bytes of the open file `fd` from
// `offset`. It closes the descriptor when the last response holding it is gone.
struct HTTPFileBody {
    int fd = -1;
    std::uint64_t offset = 0;
    std::uint64_t length = 0;

    HTTPFileBody(int descriptor, std::uint64_t from, std::uint64_t count)
        : fd(descriptor), offset(from), length(count) {}
    ~HTTPFileBody();
    HTTPFileBody(const HTTPFileBody&) = delete;
    HTTPFileBody& operator=(const HTTPFileBody&) = delete;
};

// The header fields of a response, kept by name. The entries of a response that is done go
// back to the thread that ends it, a few of them, and the next response made on that thread
// takes them: a server answers every request with the same few fields, and their entries and
// texts are then not allocated and freed again for each one.
class HTTPHeaderFields {
  public:
    using Map = std::map<std::string, std::string>;
    HTTPHeaderFields() = default;
    HTTPHeaderFields(const HTTPHeaderFields& other) = default;
    HTTPHeaderFields(HTTPHeaderFields&& other) noexcept : map_(std::move(other.map_)) {}
    HTTPHeaderFields& operator=(const HTTPHeaderFields& other);
    HTTPHeaderFields& operator=(HTTPHeaderFields&& other) noexcept;
    ~HTTPHeaderFields();

    const Map& Fields() const { return map_; }
    // The value of `key` (as stored), or null. A response has a handful of fields: a scan
    // that compares lengths first beats making a key to search the tree with.
    const std::string* Find(std::string_view key) const;
    // Sets `key` (as stored) to `value`.
    void Set(std::string&& key, std::string_view value);
    void Erase(const std::string& key) { map_.erase(key); }

  private:
    // Hands the entries to the thread's spares, up to a few; the rest are freed.
    void give_back() noexcept;
    Map map_;
};

class HTTPResponseWriter {
  public:
    // Sets the header `name` (stored in canonical form) to `value`, replacing an earlier
    // value. A name that is not an HTTP token, or a value holding CR, LF or NUL, could split
    // or forge the response: such a header is dropped and false is returned.
    bool SetHeader(std::string_view name, std::string_view value);
    // SetHeader for a name checked when compiled: only the value is checked here.
    bool SetKnownHeader(HTTPHeaderName name, std::string_view value);
    void DeleteHeader(std::string_view name);
    // The status of the response. The first call decides; a body written before any call
    // means 200.
    void WriteHeader(int code);
    // Appends to the body.
    void Write(std::string_view data);
    // Appends to the body; the first piece is taken over rather than copied.
    void Write(std::string&& data);
    void Write(const char* data) { Write(std::string_view(data)); }
    // Makes the shared `body` the body, in place of any body written so far: the bytes go
    // out from it as they are, however many responses send it at once, never copied into
    // each. A later Write appends to a copy. A null body is empty.
    void WriteShared(std::shared_ptr<const std::string> body);
    // Makes `length` bytes of the open file `fd` from `offset` the body, in place of any
    // body written so far; the writer takes the descriptor over. The file goes out with
    // sendfile as the connection takes it, never read into memory.
    void WriteFile(int fd, std::uint64_t offset, std::uint64_t length);

    // Makes the response an event stream that stays open once the handler has returned, and
    // gives the handle to push its events to, from any thread (HTTPEventStream). Any body is
    // dropped. The server may refuse it (503, the handle closed at once): too many streams
    // open, a request other than GET, a protocol that cannot carry it.
    std::shared_ptr<HTTPEventStream> OpenEventStream();
    // The stream opened by OpenEventStream, or null.
    const std::shared_ptr<HTTPEventStream>& EventStream() const { return stream_; }

    // Work that fills a writer: what a handler hands to Defer.
    using Work = std::function<void(HTTPResponseWriter& writer)>;
    // Whether Defer sends work away: true only for a handler called on a network thread of a
    // server with a work pool.
    bool CanDefer() const { return can_defer_; }
    // Hands the answer to CPU-heavy `work`: with CanDefer the writer is emptied and `work`
    // fills it later on the server's work pool, while the network thread serves others; the
    // handler must return without touching the writer again. The client gets 503 with
    // Retry-After instead when the pool's queue is full, and nothing at all, `work` skipped,
    // when its connection has failed (a reset) before its turn; a client that has only shut
    // down its sending side is answered. Without CanDefer `work` runs at once, here.
    void Defer(Work work);
    // For the server: allows Defer, and takes the work a handler deferred (empty if none).
    void AllowDefer(bool allow) { can_defer_ = allow; }
    Work TakeDeferred() { return std::exchange(deferred_, nullptr); }

    int Status() const { return status_written_ ? status_ : 200; }
    // Canonical header name -> value.
    const std::map<std::string, std::string>& Headers() const { return headers_.Fields(); }
    // The value of the header stored as `name` (canonical form), or null.
    const std::string* Header(std::string_view name) const { return headers_.Find(name); }
    // The body in memory: the writer's own bytes or the shared body's.
    std::string_view Body() const { return shared_ ? std::string_view(*shared_) : body_; }
    // The shared body, or null when the body is the writer's own (or a file).
    const std::shared_ptr<const std::string>& SharedBody() const { return shared_; }
    // The file body, or null when the body is in memory.
    const std::shared_ptr<const HTTPFileBody>& File() const { return file_; }
    // The length of the body, in memory or on disk.
    std::uint64_t BodySize() const { return file_ ? file_->length : Body().size(); }

  private:
    // A shared body becomes the writer's own before bytes are appended to it.
    void own_body();

    bool status_written_ = false;
    int status_ = 200;
    HTTPHeaderFields headers_;
    std::string body_;
    std::shared_ptr<const std::string> shared_;
    std::shared_ptr<const HTTPFileBody> file_;
    bool can_defer_ = false;
    Work deferred_;
    std::shared_ptr<HTTPEventStream> stream_;
};

}  // namespace HTTP
