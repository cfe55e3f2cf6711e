#pragma once
// gzip for response bodies: whether the client takes it, whether a type gains from it, and
// the compression itself. Pure functions, safe from any thread.

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace HTTP {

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

}  // namespace HTTP

namespace HTTP {

// GzipCompress of `input`, taken from a store of recent results when the same bytes were
// compressed before, so that a page or file asked for by many clients is compressed once. The
// store is keyed by two independent hashes of the bytes and their length, and holds at most
// kGzipStoreBytes of compressed bytes (the oldest go first). Null when zlib fails.
// Thread-safe.
inline constexpr std::size_t kGzipStoreBytes = 16 * 1024 * 1024;
std::shared_ptr<const std::string> GzipCompressShared(std::string_view input);

}  // namespace HTTP
