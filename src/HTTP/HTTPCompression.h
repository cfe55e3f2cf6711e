#pragma once
// Content codings for response bodies (br, zstd, gzip): which one the client takes, whether
// a type gains from it, and the compression itself. Pure functions, safe from any thread.

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace HTTP {

// The codings the server sends. Identity is the body as it is.
enum class ContentCoding { Identity, Gzip, Zstd, Br };

// The Content-Encoding name of a coding ("" for the identity), and the file name suffix of
// a precompressed copy of a file (".gz", ".zst", ".br"; "" for the identity).
std::string_view CodingName(ContentCoding coding);
std::string_view CodingSuffix(ContentCoding coding);

// The codings an Accept-Encoding value accepts, best first: by quality, and among equal
// qualities br, then zstd, then gzip. A coding named with q=0 is refused even when "*"
// accepts the rest; "*" stands for every coding not named. A coding the client values
// below an explicitly named "identity" is left out, as the client would rather have the
// body as it is. An empty value accepts none; a malformed quality counts as zero.
std::vector<ContentCoding> AcceptedCodings(std::string_view accept_encoding);

// Bodies larger than this are compressed on the work pool, never on a network thread.
inline constexpr std::size_t kPoolCompressedBodySize = 64 * 1024;

// Bodies this small gain too little to pay for the compression and the gzip framing.
inline constexpr std::size_t kMinCompressedBodySize = 1024;

// Whether an Accept-Encoding value accepts gzip: "gzip" (or its old name "x-gzip") listed
// with a quality above zero, or, when gzip is not named, "*" with a quality above zero. An
// empty value accepts nothing but the identity. A malformed quality counts as zero.
bool AcceptsGzip(std::string_view accept_encoding);

// Whether a Content-Type names text that compresses well: text/*, JSON, JavaScript, XML and
// SVG, and the +json and +xml suffixes; parameters and letter case do not matter. Images,
// video, archives and every other type are most often compressed already.
bool IsCompressibleType(std::string_view content_type);

// `input` as one gzip member into `out`. False when zlib fails; `out` is then unspecified.
bool GzipCompress(std::string_view input, std::string& out);

// `input` in `coding` into `out` (gzip as GzipCompress; zstd as one frame with its size and
// a window of at most 8 MiB, which every decoder must take; br as one stream). False when
// the library fails or `coding` is the identity; `out` is then unspecified.
bool Compress(ContentCoding coding, std::string_view input, std::string& out);

}  // namespace HTTP

namespace HTTP {

// Compress of `input`, taken from a store of recent results when the same bytes were
// compressed before in the same coding, so that a page or file asked for by many clients is
// compressed once per coding. The store is keyed by the coding, two independent hashes of the
// bytes and their length, and holds at most kGzipStoreBytes of compressed bytes of every
// coding together (the oldest go first). Null when compression fails. Thread-safe.
inline constexpr std::size_t kGzipStoreBytes = 16 * 1024 * 1024;
std::shared_ptr<const std::string> CompressShared(ContentCoding coding, std::string_view input);
// CompressShared in gzip.
std::shared_ptr<const std::string> GzipCompressShared(std::string_view input);

}  // namespace HTTP
