#include "HTTP/HTTPCompression.h"

#include <brotli/encode.h>
#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <limits>
#include <map>
#include <mutex>
#include <tuple>

#include "HTTP/HTTPText.h"

namespace HTTP {

namespace {

// A qvalue: "0" or "1", optionally followed by up to three decimals, in thousandths (0 to
// 1000). Returns -1 for anything else.
int Quality(std::string_view text) {
    if (text.empty() || text.size() > 5 || (text[0] != '0' && text[0] != '1')) return -1;
    int thousandths = text[0] == '1' ? 1000 : 0;
    if (text.size() > 1) {
        if (text[1] != '.') return -1;
        int scale = 100;
        for (char c : text.substr(2)) {
            if (c < '0' || c > '9' || (text[0] == '1' && c != '0')) return -1;
            thousandths += (c - '0') * scale;
            scale /= 10;
        }
    }
    return thousandths;
}

// The quality of one list element "coding;q=x" in thousandths (1000 when no q parameter is
// given); 0 when the parameters are malformed.
int ElementQuality(std::string_view parameters) {
    int quality = 1000;
    while (!parameters.empty()) {
        size_t semicolon = parameters.find(';');
        std::string_view parameter = TrimOWS(parameters.substr(0, semicolon));
        parameters = semicolon == std::string_view::npos ? std::string_view()
                                                         : parameters.substr(semicolon + 1);
        if (parameter.size() >= 2 && (parameter[0] == 'q' || parameter[0] == 'Q') &&
            parameter[1] == '=') {
            quality = Quality(parameter.substr(2));
            if (quality < 0) return 0;
        }
    }
    return quality;
}

// Calls `take(coding, quality)` for every element of an Accept-Encoding list, the coding as
// written (compare it without regard to case).
template <typename Take>
void ForEachCoding(std::string_view accept_encoding, Take take) {
    std::string_view rest = accept_encoding;
    while (!rest.empty()) {
        size_t comma = rest.find(',');
        std::string_view element = rest.substr(0, comma);
        rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
        size_t semicolon = element.find(';');
        const std::string_view coding = TrimOWS(element.substr(0, semicolon));
        if (coding.empty()) continue;
        take(coding, semicolon == std::string_view::npos
                         ? 1000
                         : ElementQuality(element.substr(semicolon + 1)));
    }
}

}  // namespace

std::string_view CodingName(ContentCoding coding) {
    switch (coding) {
        case ContentCoding::Gzip:
            return "gzip";
        case ContentCoding::Zstd:
            return "zstd";
        case ContentCoding::Br:
            return "br";
        case ContentCoding::Identity:
            break;
    }
    return "";
}

std::string_view CodingSuffix(ContentCoding coding) {
    switch (coding) {
        case ContentCoding::Gzip:
            return ".gz";
        case ContentCoding::Zstd:
            return ".zst";
        case ContentCoding::Br:
            return ".br";
        case ContentCoding::Identity:
            break;
    }
    return "";
}

std::vector<ContentCoding> AcceptedCodings(std::string_view accept_encoding) {
    // In the order preferred among equal qualities; -1: not named.
    static constexpr ContentCoding kCodings[] = {ContentCoding::Br, ContentCoding::Zstd,
                                                 ContentCoding::Gzip};
    int named[3] = {-1, -1, -1};
    int any = -1;
    int identity = -1;
    ForEachCoding(accept_encoding, [&](std::string_view coding, int quality) {
        // The most favourable mention decides when a coding is named twice.
        auto keep = [quality](int& slot) { slot = slot < quality ? quality : slot; };
        auto is = [coding](std::string_view name) { return EqualsIgnoringCase(coding, name); };
        if (is("br"))
            keep(named[0]);
        else if (is("zstd"))
            keep(named[1]);
        else if (is("gzip") || is("x-gzip"))
            keep(named[2]);
        else if (is("identity"))
            keep(identity);
        else if (coding == "*")
            keep(any);
    });
    // Three at most, ordered by quality, equal ones as kCodings has them: sorted in place,
    // where a stable sort took a buffer from the heap on every request.
    std::pair<int, ContentCoding> taken[3];
    std::size_t count = 0;
    for (int i = 0; i < 3; ++i) {
        const int quality = named[i] >= 0 ? named[i] : any;
        if (quality <= 0 || quality < identity) continue;
        std::size_t at = count++;
        for (; at > 0 && taken[at - 1].first < quality; --at) taken[at] = taken[at - 1];
        taken[at] = {quality, kCodings[i]};
    }
    std::vector<ContentCoding> codings;
    if (count == 0) return codings;
    codings.reserve(count);
    for (std::size_t i = 0; i < count; ++i) codings.push_back(taken[i].second);
    return codings;
}

bool AcceptsGzip(std::string_view accept_encoding) {
    int gzip = -1;
    int any = -1;
    ForEachCoding(accept_encoding, [&](std::string_view coding, int quality) {
        if (EqualsIgnoringCase(coding, "gzip") || EqualsIgnoringCase(coding, "x-gzip")) {
            // The most favourable mention decides when gzip is named twice.
            gzip = gzip < quality ? quality : gzip;
        } else if (coding == "*") {
            any = any < quality ? quality : any;
        }
    });
    if (gzip >= 0) return gzip > 0;
    return any > 0;
}

bool IsCompressibleType(std::string_view content_type) {
    std::string type = AsciiLower(TrimOWS(content_type.substr(0, content_type.find(';'))));
    if (type.starts_with("text/")) return type.size() > 5;
    static constexpr std::string_view kTypes[] = {
        "application/json",      "application/javascript", "application/xml",
        "application/xhtml+xml", "image/svg+xml",
    };
    for (std::string_view known : kTypes) {
        if (type == known) return true;
    }
    size_t slash = type.find('/');
    if (slash == std::string::npos || slash == 0) return false;
    std::string_view subtype = std::string_view(type).substr(slash + 1);
    return (subtype.size() > 5 && subtype.ends_with("+json")) ||
           (subtype.size() > 4 && subtype.ends_with("+xml"));
}

bool GzipCompress(std::string_view input, std::string& out) {
    // One deflate call takes at most uInt bytes; no body the server holds in memory is near.
    if (input.size() > std::numeric_limits<uInt>::max()) return false;
    z_stream stream{};
    // 15 + 16: a window of 32 KiB in a gzip wrapper. Level 6 is zlib's balance of time and
    // size; memory level 8 its default.
    if (deflateInit2(&stream, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) return false;
    out.resize(deflateBound(&stream, static_cast<uLong>(input.size())));
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input.data()));
    stream.avail_in = static_cast<uInt>(input.size());
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = static_cast<uInt>(out.size());
    // deflateBound leaves room for the whole stream, so one call finishes it.
    const int result = deflate(&stream, Z_FINISH);
    const size_t written = out.size() - stream.avail_out;
    deflateEnd(&stream);
    if (result != Z_STREAM_END) return false;
    out.resize(written);
    return true;
}

bool Compress(ContentCoding coding, std::string_view input, std::string& out) {
    switch (coding) {
        case ContentCoding::Gzip:
            return GzipCompress(input, out);
        case ContentCoding::Zstd: {
            ZSTD_CCtx* context = ZSTD_createCCtx();
            if (!context) return false;
            // Without a dictionary of its own zstd gains on gzip for small text only at the
            // higher levels; above 1 MiB level 6 keeps a large body's time near gzip's.
            // Decoders in the web are bound to take windows up to 8 MiB: 2^23.
            ZSTD_CCtx_setParameter(context, ZSTD_c_compressionLevel,
                                   input.size() <= 1024 * 1024 ? 12 : 6);
            ZSTD_CCtx_setParameter(context, ZSTD_c_windowLog, 23);
            ZSTD_CCtx_setParameter(context, ZSTD_c_contentSizeFlag, 1);
            out.resize(ZSTD_compressBound(input.size()));
            const size_t written =
                ZSTD_compress2(context, out.data(), out.size(), input.data(), input.size());
            ZSTD_freeCCtx(context);
            if (ZSTD_isError(written)) return false;
            out.resize(written);
            return true;
        }
        case ContentCoding::Br: {
            // Quality 5 of 11: most of what the slow qualities save at a fraction of their
            // time, since a body may be compressed while a client waits. A window of 4 MiB.
            size_t size = BrotliEncoderMaxCompressedSize(input.size());
            if (size == 0) return false;
            out.resize(size);
            if (!BrotliEncoderCompress(5, 22, BROTLI_MODE_TEXT, input.size(),
                                       reinterpret_cast<const uint8_t*>(input.data()), &size,
                                       reinterpret_cast<uint8_t*>(out.data())))
                return false;
            out.resize(size);
            return true;
        }
        case ContentCoding::Identity:
            break;
    }
    return false;
}

namespace {

// Two 64-bit hashes of the bytes in one pass, eight bytes at a time, by two independent
// multiply chains (the processor runs them side by side): a body that collides in one still
// differs in the other. The key is taken for every compressed answer; std::hash and a second
// pass, or a byte at a time, cost microseconds on a 2 KiB file.
std::pair<std::uint64_t, std::uint64_t> BodyHashes(std::string_view bytes) {
    auto mix = [](std::uint64_t hash, std::uint64_t word, std::uint64_t multiplier) {
        hash = (hash ^ word) * multiplier;
        return hash ^ (hash >> 29);
    };
    constexpr std::uint64_t kFirst = 0x9E3779B97F4A7C15ull;
    constexpr std::uint64_t kSecond = 0xC2B2AE3D27D4EB4Full;
    std::uint64_t first = 0xA0761D6478BD642Full ^ bytes.size();
    std::uint64_t second = 0xE7037ED1A0B428DBull ^ (bytes.size() * kSecond);
    const char* at = bytes.data();
    std::size_t left = bytes.size();
    for (; left >= 8; at += 8, left -= 8) {
        std::uint64_t word = 0;
        std::memcpy(&word, at, 8);
        first = mix(first, word, kFirst);
        second = mix(second, word ^ 0x8EBC6AF09C88C6E3ull, kSecond);
    }
    std::uint64_t tail = 0;
    std::memcpy(&tail, at, left);
    return {mix(mix(first, tail, kFirst), left, kFirst),
            mix(mix(second, tail ^ 0x8EBC6AF09C88C6E3ull, kSecond), left, kSecond)};
}

struct GzipStore {
    using Key = std::tuple<int, std::uint64_t, std::uint64_t, std::size_t>;
    std::mutex mutex;
    std::map<Key, std::shared_ptr<const std::string>> entries;
    // Keys in the order they came, for eviction.
    std::deque<Key> order;
    std::size_t bytes = 0;
};

GzipStore& Store() {
    static GzipStore store;
    return store;
}

}  // namespace

std::shared_ptr<const std::string> GzipCompressShared(std::string_view input) {
    return CompressShared(ContentCoding::Gzip, input);
}

std::shared_ptr<const std::string> CompressShared(ContentCoding coding, std::string_view input) {
    if (coding == ContentCoding::Identity) return nullptr;
    const auto [first, second] = BodyHashes(input);
    const GzipStore::Key key{static_cast<int>(coding), first, second, input.size()};
    GzipStore& store = Store();
    {
        std::lock_guard lock(store.mutex);
        if (auto it = store.entries.find(key); it != store.entries.end()) return it->second;
    }
    // Compressed outside the lock: two clients asking at once may both compress, once.
    auto compressed = std::make_shared<std::string>();
    if (!Compress(coding, input, *compressed)) return nullptr;
    std::shared_ptr<const std::string> result = std::move(compressed);
    if (result->size() > kGzipStoreBytes / 4) return result;
    std::lock_guard lock(store.mutex);
    if (store.entries.emplace(key, result).second) {
        store.order.push_back(key);
        store.bytes += result->size();
        while (store.bytes > kGzipStoreBytes && !store.order.empty()) {
            auto oldest = store.entries.find(store.order.front());
            store.bytes -= oldest->second->size();
            store.entries.erase(oldest);
            store.order.pop_front();
        }
    }
    return result;
}

}  // namespace HTTP
