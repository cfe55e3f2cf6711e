#pragma once
// Validators and the request headers that test them: entity tags, HTTP dates, conditional
// requests and byte ranges. Pure functions of their arguments, safe from any thread; every
// header they read comes from outside, so whatever it holds gives a bounded answer.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "HTTP/HTTPRequest.h"

namespace HTTP {

// `seconds` since the epoch as an IMF-fixdate ("Sun, 06 Nov 1994 08:49:37 GMT"); "" for a
// time the calendar functions cannot express.
std::string FormatHTTPDate(std::int64_t seconds);
// Seconds since the epoch of an HTTP date in any of its three forms (IMF-fixdate, the
// obsolete RFC 850 form with a two-digit year, and the C asctime form); nullopt for anything
// else, including an impossible day or time.
std::optional<std::int64_t> ParseHTTPDate(std::string_view text);

// The strong entity tag of a file: its size and modification time (nanoseconds since the
// epoch), so a change of either gives a new tag without reading the file.
std::string FileETag(std::uint64_t size, std::int64_t modified_ns);
// The weak entity tag of a generated page: a 64-bit FNV-1a hash of its bytes. Weak because
// equal pages are equivalent, not promised to be byte-identical on the next request.
std::string DocumentETag(std::string_view bytes);
// `etag` with the weak prefix W/; unchanged when it already has it.
std::string WeakETag(std::string_view etag);
// The opaque part of an entity tag, quotes included ("W/\"x\"" gives "\"x\""); nullopt when
// `etag` is no well-formed entity tag.
std::optional<std::string_view> OpaqueTag(std::string_view etag);

// An If-None-Match value against the current entity tag: true when it is "*" or lists a tag
// that matches `etag` under the weak comparison. An empty `etag` matches only "*".
bool IfNoneMatchMatches(std::string_view header, std::string_view etag);

// Whether a GET or HEAD with `headers` is answered 304 Not Modified, given the validators
// the response carries (`etag` may be empty, `last_modified` absent). If-None-Match decides
// when it is present; otherwise If-Modified-Since holds when the representation has not
// changed since that date. A date that does not parse is ignored.
bool IsNotModified(const HTTPRequestHeaders& headers, std::string_view etag,
                   std::optional<std::int64_t> last_modified);

// Whether a Range may be honoured under the If-Range value `if_range` (empty: always). An
// entity tag must equal `etag` under the strong comparison (a weak tag never does). A date
// must equal `last_modified` exactly, and only counts when `last_modified` lies at least one
// second before `now`: a file changed twice within one second keeps its date, so a younger
// date does not prove the bytes are the same. Anything else: false, and the whole is sent.
bool IfRangeHolds(std::string_view if_range, std::string_view etag,
                  std::optional<std::int64_t> last_modified, std::int64_t now);

struct ByteRange {
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
};

enum class RangeAnswer {
    Whole,          // no usable Range (absent, malformed, another unit, several ranges)
    Partial,        // one satisfiable range: 206 with `range`
    Unsatisfiable,  // no range overlaps the representation: 416
};

struct RangeResult {
    RangeAnswer answer = RangeAnswer::Whole;
    ByteRange range;
};

// Evaluates a Range header against a representation of `size` bytes. Only the "bytes" unit
// is understood. Several ranges are answered with the whole (a multipart answer buys a client
// little), unless none of them is satisfiable. An empty representation is always sent whole.
RangeResult EvaluateRange(std::string_view header, std::uint64_t size);

// "bytes first-last/size" for a Partial answer.
std::string ContentRange(const ByteRange& range, std::uint64_t size);
// "bytes */size" for an Unsatisfiable answer.
std::string UnsatisfiedContentRange(std::uint64_t size);

}  // namespace HTTP
