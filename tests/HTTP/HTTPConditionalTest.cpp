// Validators, conditional requests, byte ranges and gzip as pure functions: what each header
// a client may send makes of a response, hostile values included.

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "HTTP/HTTPCompression.h"
#include "HTTP/HTTPConditional.h"
#include "Support/Decode.h"
#include "Support/Gunzip.h"

using namespace HTTP;
using gzip_test::Gunzip;

namespace {

// 1994-11-06T08:49:37Z, the date every HTTP text uses as its example.
constexpr std::int64_t kExample = 784111777;

}  // namespace

// The accepted span ends with year 9999: 253402300799 is its last second and one more gives an
// empty text, since a fifth year digit would break the fixed width. Times before 1970 count
// backwards, so -1 must become the last second of 1969 with its own weekday, not a negative clock
// field.
TEST(HTTPDate, FormatsIMFFixdate) {
    EXPECT_EQ(FormatHTTPDate(kExample), "Sun, 06 Nov 1994 08:49:37 GMT");
    EXPECT_EQ(FormatHTTPDate(0), "Thu, 01 Jan 1970 00:00:00 GMT");
    EXPECT_EQ(FormatHTTPDate(-1), "Wed, 31 Dec 1969 23:59:59 GMT");
    EXPECT_EQ(FormatHTTPDate(951782400), "Tue, 29 Feb 2000 00:00:00 GMT");
    EXPECT_EQ(FormatHTTPDate(253402300799), "Fri, 31 Dec 9999 23:59:59 GMT");
    EXPECT_EQ(FormatHTTPDate(253402300800), "");
    EXPECT_EQ(FormatHTTPDate(std::numeric_limits<std::int64_t>::min()), "");
}

// Each thread keeps its last two texts: a sequence that hits them, evicts each in turn and
// comes back to an evicted time must give every time its own text.
TEST(HTTPDate, KeptTextsNeverAnswerForAnotherTime) {
    // kExample and 0 fill both places, the third entry can hit, and 951782400 has to push one of
    // the two out. The following entries ask for old times again after such a push, and -1 twice
    // running covers an immediate hit.
    const std::int64_t times[] = {kExample, 0,  kExample, 951782400, 0,  951782400,
                                  kExample, -1, -1,       0,         -1, kExample};
    for (const std::int64_t seconds : times) {
        const std::string text = FormatHTTPDate(seconds);
        // Reading the text back turns a stale answer into a wrong number: if 0 were answered with
        // the text of kExample, the parse would give 784111777.
        EXPECT_EQ(ParseHTTPDate(text), seconds) << text;
    }
    EXPECT_EQ(FormatHTTPDate(kExample), "Sun, 06 Nov 1994 08:49:37 GMT");
    // A time that has no text is asked between two calls for the same time. It must not be
    // answered from a kept text, nor may its empty result take the place of the one for kExample.
    EXPECT_EQ(FormatHTTPDate(253402300800), "");
    EXPECT_EQ(FormatHTTPDate(kExample), "Sun, 06 Nov 1994 08:49:37 GMT");
}

TEST(HTTPDate, ParsesTheThreeFormsAndNothingElse) {
    // An empty optional means the text is refused as a whole. The accepted rows cover the fixed
    // form, the dashed form with a two-digit year and the form without a zone. Two-digit years
    // land on either side of 2000: 94 reads as 1994 and 35 as 2035. The day may be padded with a
    // zero or a space in the last form, but the first form insists on two digits.
    const struct {
        const char* text;
        std::optional<std::int64_t> seconds;
    } cases[] = {
        {"Sun, 06 Nov 1994 08:49:37 GMT", kExample},
        {"  Sun, 06 Nov 1994 08:49:37 GMT ", kExample},
        {"Sunday, 06-Nov-94 08:49:37 GMT", kExample},
        {"Sun Nov  6 08:49:37 1994", kExample},
        {"Sun Nov 06 08:49:37 1994", kExample},
        {"Thu, 01 Jan 1970 00:00:00 GMT", 0},
        {"Tue, 29 Feb 2000 00:00:00 GMT", 951782400},
        {"Monday, 01-Jan-35 00:00:00 GMT", 2051222400},
        // A leap second reads as the second before it.
        {"Sat, 31 Dec 2016 23:59:60 GMT", 1483228799},
        // Wrong: day of a month that has none, time out of range, zone, case, separators.
        {"Mon, 29 Feb 1900 00:00:00 GMT", std::nullopt},
        {"Sun, 31 Nov 1994 08:49:37 GMT", std::nullopt},
        {"Sun, 06 Nov 1994 24:00:00 GMT", std::nullopt},
        {"Sun, 06 Nov 1994 08:60:37 GMT", std::nullopt},
        {"Sun, 06 Nov 1994 08:49:37 UTC", std::nullopt},
        {"sun, 06 nov 1994 08:49:37 GMT", std::nullopt},
        {"Sun, 6 Nov 1994 08:49:37 GMT", std::nullopt},
        {"Sun, 06 Nov 1994 08:49:37 GMT, Sun, 06 Nov 1994 08:49:37 GMT", std::nullopt},
        {"Xyz, 06 Nov 1994 08:49:37 GMT", std::nullopt},
        {"Sun, 00 Nov 1994 08:49:37 GMT", std::nullopt},
        {"Sun, 06 Nov 1994 08:49:3x GMT", std::nullopt},
        {"784111777", std::nullopt},
        {"", std::nullopt},
        {"Sunday, 06-Nov-94", std::nullopt},
        {"Sun Nov  6 08:49:37 94", std::nullopt},
    };
    // Comparing whole optionals keeps a refused date apart from a date that really is second 0,
    // which a plain number with 0 for failure could not do.
    for (const auto& c : cases) {
        EXPECT_EQ(ParseHTTPDate(c.text), c.seconds) << '"' << c.text << '"';
    }
    // What is written reads back.
    for (std::int64_t seconds : {std::int64_t{0}, kExample, std::int64_t{1700000000}}) {
        EXPECT_EQ(ParseHTTPDate(FormatHTTPDate(seconds)), seconds);
    }
}

TEST(ETags, FileTagsFollowSizeAndTimeDocumentTagsFollowBytes) {
    // The arguments are the size in bytes and the modification time in nanoseconds. The tag starts
    // directly with a quote, without W/, so it is strong and can pass the comparison If-Range
    // makes.
    const std::string tag = FileETag(1024, 1700000000123456789);
    EXPECT_EQ(tag.front(), '"');
    EXPECT_EQ(tag.back(), '"');
    EXPECT_TRUE(OpaqueTag(tag)) << tag;
    // The time is the same here and the size differs by one byte, so the size alone has to be
    // enough to change the tag.
    EXPECT_NE(tag, FileETag(1025, 1700000000123456789));
    // A change within the same second still changes the tag.
    EXPECT_NE(tag, FileETag(1024, 1700000000123456790));

    const std::string page = DocumentETag("<p>page</p>");
    // The W/ prefix marks the tag as weak: it can answer If-None-Match, but IfRangeHolds refuses
    // it even when the client sends the same opaque part.
    EXPECT_TRUE(page.starts_with("W/\"")) << page;
    EXPECT_TRUE(OpaqueTag(page)) << page;
    EXPECT_EQ(page, DocumentETag("<p>page</p>"));
    EXPECT_NE(page, DocumentETag("<p>page</p> "));
    // An empty document and one holding a single NUL byte must differ, so the length counts and a
    // NUL does not end the input.
    EXPECT_NE(DocumentETag(""), DocumentETag(std::string(1, '\0')));

    EXPECT_EQ(WeakETag("\"x\""), "W/\"x\"");
    // Weakening a tag that is already weak leaves it as it is. A second W/ in front would make a
    // text that OpaqueTag refuses.
    EXPECT_EQ(WeakETag("W/\"x\""), "W/\"x\"");
    EXPECT_EQ(OpaqueTag("W/\"x\""), "\"x\"");
    // Two quotes with nothing between them are a valid tag. An empty opaque part is therefore
    // something other than no tag at all.
    EXPECT_EQ(OpaqueTag("\"\""), "\"\"");
    // The whole text has to be one tag: a space after the closing quote, a quote or space inside,
    // a missing quote and a lower-case w each make it invalid.
    for (const char* bad : {"x", "\"x", "W/x", "\"x\" ", "\"a\"b\"", "w/\"x\"", "\"a b\""}) {
        EXPECT_FALSE(OpaqueTag(bad)) << bad;
    }
}

// Weak comparison drops W/ on both sides and then compares the quoted parts byte by byte, so case
// counts. Empty list elements are skipped. The star matches even when the response has no tag,
// while a listed tag cannot match an empty or malformed one.
TEST(IfNoneMatch, WeakComparisonOverTheList) {
    const struct {
        const char* header;
        const char* etag;
        bool matches;
    } cases[] = {
        {"\"a\"", "\"a\"", true},
        {"W/\"a\"", "\"a\"", true},
        {"\"a\"", "W/\"a\"", true},
        {"W/\"a\"", "W/\"a\"", true},
        {"\"b\", \"a\"", "\"a\"", true},
        {"\"b\",W/\"a\"", "\"a\"", true},
        {" , \"b\" ,, \"a\"", "\"a\"", true},
        // A comma is part of an opaque tag, not a separator inside it.
        {"\"a,b\"", "\"a,b\"", true},
        {"\"a,b\"", "\"a\"", false},
        {"*", "\"a\"", true},
        {" * ", "", true},
        {"\"b\"", "\"a\"", false},
        {"\"A\"", "\"a\"", false},
        {"a", "\"a\"", false},
        // The list is not read beyond a malformed element.
        {"bogus, \"a\"", "\"a\"", false},
        {"\"unterminated", "\"a\"", false},
        {"\"a\"", "", false},
        {"\"a\"", "not a tag", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(IfNoneMatchMatches(c.header, c.etag), c.matches) << c.header << " / " << c.etag;
    }
}

TEST(IsNotModified, IfNoneMatchDecidesOtherwiseTheDate) {
    const std::string etag = "\"v1\"";
    // Builds the two request fields the decision depends on. An empty string stands for a header
    // that was not sent.
    auto asked = [](const char* none_match, const char* since) {
        HTTPRequestHeaders headers;
        headers.IfNoneMatch = none_match;
        headers.IfModifiedSince = since;
        return headers;
    };
    // The two dates lie one second apart around the limit: same_date equals kExample and earlier
    // is kExample - 1, the nearest date that must count as modified.
    const char* same_date = "Sun, 06 Nov 1994 08:49:37 GMT";
    const char* earlier = "Sun, 06 Nov 1994 08:49:36 GMT";
    // Without either header the request is not conditional, so the full response is due even
    // though a tag and a date are known.
    EXPECT_FALSE(IsNotModified(asked("", ""), etag, kExample));
    EXPECT_TRUE(IsNotModified(asked("\"v1\"", ""), etag, kExample));
    EXPECT_TRUE(IsNotModified(asked("", same_date), etag, kExample));
    // The client's date need not equal the resource's own. One that is later also says the
    // client's copy is current, so this test is "not newer than" and not equality.
    EXPECT_TRUE(IsNotModified(asked("", "Mon, 07 Nov 1994 00:00:00 GMT"), etag, kExample));
    EXPECT_FALSE(IsNotModified(asked("", earlier), etag, kExample));
    // If-None-Match present: the date is not looked at, whichever way it points.
    EXPECT_FALSE(IsNotModified(asked("\"v0\"", same_date), etag, kExample));
    EXPECT_TRUE(IsNotModified(asked("\"v1\"", earlier), etag, kExample));
    // No date to compare, or no date given: modified.
    EXPECT_FALSE(IsNotModified(asked("", same_date), etag, std::nullopt));
    // A date that cannot be parsed is treated as if the header were absent. The client then gets
    // the full body, which costs bytes but cannot leave it with an old copy.
    EXPECT_FALSE(IsNotModified(asked("", "yesterday"), etag, kExample));
}

// A result of true means the requested range may be honoured, and false means the whole body must
// be sent, because the client's part may belong to other content. An empty header sets no
// condition and therefore holds. A date must match exactly here: one second later fails as well,
// unlike with If-Modified-Since.
TEST(IfRange, StrongTagOrExactOldEnoughDate) {
    // Ten seconds after the modification the date is old enough to be trusted as a strong
    // validator. One row passes kExample itself as the current time to show the opposite.
    const std::int64_t now = kExample + 10;
    const struct {
        const char* if_range;
        const char* etag;
        std::optional<std::int64_t> last_modified;
        std::int64_t now;
        bool holds;
    } cases[] = {
        {"", "\"v1\"", kExample, now, true},
        {"\"v1\"", "\"v1\"", kExample, now, true},
        {"\"v2\"", "\"v1\"", kExample, now, false},
        // Weak tags never pass the strong comparison, on either side.
        {"W/\"v1\"", "\"v1\"", kExample, now, false},
        {"\"v1\"", "W/\"v1\"", kExample, now, false},
        {"\"v1\"", "", kExample, now, false},
        {"Sun, 06 Nov 1994 08:49:37 GMT", "\"v1\"", kExample, now, true},
        {"Sun, 06 Nov 1994 08:49:38 GMT", "\"v1\"", kExample, now, false},
        {"Sun, 06 Nov 1994 08:49:36 GMT", "\"v1\"", kExample, now, false},
        // A date of this very second may hide a second change within it.
        {"Sun, 06 Nov 1994 08:49:37 GMT", "\"v1\"", kExample, kExample, false},
        {"Sun, 06 Nov 1994 08:49:37 GMT", "\"v1\"", std::nullopt, now, false},
        {"garbage", "\"v1\"", kExample, now, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(IfRangeHolds(c.if_range, c.etag, c.last_modified, c.now), c.holds)
            << c.if_range << " / " << c.etag;
    }
}

// Positions are inclusive and the last byte of the file is 999. For bytes=900-5000 the end is cut
// to 999, so the length is 999 - 900 + 1 = 100. For bytes=-500 the offset is 1000 - 500 = 500.
// Numbers too large for 64 bits count as past the end: as an end they are cut, as a start they
// leave nothing to send.
TEST(Range, OneSatisfiableRangeIsPartial) {
    constexpr std::uint64_t size = 1000;
    // A single malformed range spoils the whole set: in "0-1, 7-5" the first is fine, yet the
    // header is ignored. Ignoring gives Whole, the ordinary full answer. Unsatisfiable is kept for
    // a well-formed set that lies wholly beyond the file.
    const struct {
        const char* header;
        RangeAnswer answer;
        std::uint64_t offset;
        std::uint64_t length;
    } cases[] = {
        {"bytes=0-499", RangeAnswer::Partial, 0, 500},
        {"bytes=500-999", RangeAnswer::Partial, 500, 500},
        {"bytes=500-", RangeAnswer::Partial, 500, 500},
        {"bytes=0-", RangeAnswer::Partial, 0, 1000},
        {"bytes=999-999", RangeAnswer::Partial, 999, 1},
        {"bytes=-1", RangeAnswer::Partial, 999, 1},
        {"bytes=-500", RangeAnswer::Partial, 500, 500},
        // Past the end: cut to the end; a suffix longer than the file gives it whole.
        {"bytes=900-5000", RangeAnswer::Partial, 900, 100},
        {"bytes=-5000", RangeAnswer::Partial, 0, 1000},
        {"bytes=0-99999999999999999999999", RangeAnswer::Partial, 0, 1000},
        {"BYTES=1-1", RangeAnswer::Partial, 1, 1},
        {"bytes= 1-2 ", RangeAnswer::Partial, 1, 2},
        {"bytes=1-2,", RangeAnswer::Partial, 1, 2},
        // Nothing overlaps.
        {"bytes=1000-", RangeAnswer::Unsatisfiable, 0, 0},
        {"bytes=1000-2000", RangeAnswer::Unsatisfiable, 0, 0},
        {"bytes=-0", RangeAnswer::Unsatisfiable, 0, 0},
        {"bytes=99999999999999999999999-", RangeAnswer::Unsatisfiable, 0, 0},
        {"bytes=1000-1001, 2000-2001", RangeAnswer::Unsatisfiable, 0, 0},
        // Several ranges: the whole.
        {"bytes=0-1, 5-6", RangeAnswer::Whole, 0, 0},
        {"bytes=0-1,2000-3000", RangeAnswer::Whole, 0, 0},
        // Not a byte range set: ignored.
        {"", RangeAnswer::Whole, 0, 0},
        {"bytes", RangeAnswer::Whole, 0, 0},
        {"bytes=", RangeAnswer::Whole, 0, 0},
        {"bytes=,", RangeAnswer::Whole, 0, 0},
        {"bytes=5", RangeAnswer::Whole, 0, 0},
        {"bytes=-", RangeAnswer::Whole, 0, 0},
        {"bytes=5-4", RangeAnswer::Whole, 0, 0},
        {"bytes=a-b", RangeAnswer::Whole, 0, 0},
        {"bytes=1-2-3", RangeAnswer::Whole, 0, 0},
        {"bytes=+1-2", RangeAnswer::Whole, 0, 0},
        {"bytes=0-1, 7-5", RangeAnswer::Whole, 0, 0},
        {"items=0-1", RangeAnswer::Whole, 0, 0},
        {"bytes 0-1", RangeAnswer::Whole, 0, 0},
    };
    for (const auto& c : cases) {
        RangeResult result = EvaluateRange(c.header, size);
        EXPECT_EQ(result.answer, c.answer) << c.header;
        // The offset and length are compared for a partial answer alone. The zeros in the other
        // rows are fillers and promise nothing about the range field.
        if (c.answer == RangeAnswer::Partial) {
            EXPECT_EQ(result.range.offset, c.offset) << c.header;
            EXPECT_EQ(result.range.length, c.length) << c.header;
        }
    }
}

TEST(Range, EmptyFilesAndHostileLists) {
    // An empty file has no byte that a range could name. Both forms are answered with the whole,
    // empty file instead of an error.
    EXPECT_EQ(EvaluateRange("bytes=0-", 0).answer, RangeAnswer::Whole);
    EXPECT_EQ(EvaluateRange("bytes=-5", 0).answer, RangeAnswer::Whole);
    // A flood of tiny ranges is not worth evaluating; nor is it ever answered in parts.
    std::string many = "bytes=0-0";
    // Together with the first 0-0 this makes 5000 separate one-byte ranges, 0 to 4999. They all
    // lie inside the 10000 bytes passed below, so the answer Whole comes from their number and not
    // from their positions.
    for (int i = 1; i < 5000; ++i) many += "," + std::to_string(i) + "-" + std::to_string(i);
    EXPECT_EQ(EvaluateRange(many, 10000).answer, RangeAnswer::Whole);
    // Empty list elements count for nothing, so 100000 commas before one range still leave exactly
    // one range, and it is served as a part.
    std::string commas = "bytes=" + std::string(100000, ',') + "3-4";
    RangeResult result = EvaluateRange(commas, 10);
    EXPECT_EQ(result.answer, RangeAnswer::Partial);
    EXPECT_EQ(result.range.offset, 3u);

    // A range is held as offset and length but written as first and last byte, both inclusive: {0,
    // 500} ends at 0 + 500 - 1 = 499. The number after the slash is the size of the full file.
    EXPECT_EQ(ContentRange({0, 500}, 1000), "bytes 0-499/1000");
    EXPECT_EQ(ContentRange({999, 1}, 1000), "bytes 999-999/1000");
    EXPECT_EQ(UnsatisfiedContentRange(1000), "bytes */1000");
}

// The entry that names gzip decides over the star, wherever the two stand: "gzip;q=0, *" and "*,
// gzip;q=0" both refuse. The star speaks for gzip only when gzip is not named. A quality has at
// most three decimals and cannot exceed 1, so 0.001 is the smallest that accepts.
TEST(AcceptEncoding, GzipWithAPositiveQuality) {
    const struct {
        const char* header;
        bool accepts;
    } cases[] = {
        {"gzip", true},
        {"GZip", true},
        {"x-gzip", true},
        {"gzip, deflate, br", true},
        {"br;q=1.0, gzip;q=0.8, *;q=0.1", true},
        {"deflate, gzip;q=0.001", true},
        {" gzip ; q=1 ", true},
        {"gzip;Q=0.5", true},
        {"*", true},
        {"br, *;q=0.5", true},
        {"", false},
        {"identity", false},
        {"br, deflate", false},
        {"gzip;q=0", false},
        {"gzip;q=0.000", false},
        {"gzip;q=0, *", false},
        {"*, gzip;q=0", false},
        {"*;q=0", false},
        {"gzip;q=0, gzip;q=1", true},
        // Malformed qualities count as zero.
        {"gzip;q=2", false},
        {"gzip;q=1.5", false},
        {"gzip;q=0.1234", false},
        {"gzip;q=abc", false},
        {"gzip;q=", false},
        {"gzipped", false},
        {",,,", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(AcceptsGzip(c.header), c.accepts) << c.header;
    }
}

// The result is sorted by falling quality, and equal qualities fall back to the order Br, Zstd,
// Gzip whatever order the client wrote. For "gzip, *;q=0.5" gzip leads with 1, then the star
// brings in the other two at 0.5 in that fixed order.
TEST(AcceptEncoding, CodingsBestFirst) {
    using enum ContentCoding;
    // An explicit identity is a lower bound. In "identity, br;q=0.5, gzip" it has quality 1, so br
    // at 0.5 drops out and gzip at 1 stays, as a tie still favours the coding. An empty list means
    // the body goes out uncompressed.
    const struct {
        const char* header;
        std::vector<ContentCoding> codings;
    } cases[] = {
        {"", {}},
        {"gzip", {Gzip}},
        {"gzip, deflate, br, zstd", {Br, Zstd, Gzip}},
        {"GZIP, Br", {Br, Gzip}},
        {"x-gzip", {Gzip}},
        {"*", {Br, Zstd, Gzip}},
        {"*;q=0", {}},
        {"br;q=0, *", {Zstd, Gzip}},
        {"*, br;q=0", {Zstd, Gzip}},
        {"gzip, *;q=0.5", {Gzip, Br, Zstd}},
        {"br;q=0.2, zstd;q=0.8, gzip;q=0.5", {Zstd, Gzip, Br}},
        {"br;q=0.5, gzip;q=0.500", {Br, Gzip}},
        {"gzip;q=0.001", {Gzip}},
        {"gzip;q=0, gzip;q=1", {Gzip}},
        // An explicit identity outranks the codings it is preferred to; unnamed it does not.
        {"identity, br;q=0.5, gzip", {Gzip}},
        {"identity;q=0.5, br;q=0.5", {Br}},
        {"identity", {}},
        {"identity;q=0, gzip", {Gzip}},
        // Malformed qualities count as zero; unknown codings are no codings.
        {"br;q=2, zstd;q=0.1234, gzip;q=", {}},
        {"brotli, zst, gz, compress", {}},
        {",,, ;q=1", {}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(AcceptedCodings(c.header), c.codings) << c.header;
    }
}

TEST(AcceptEncoding, CompressibleTypes) {
    // Parameters, case and surrounding spaces do not matter. A type qualifies through the text/
    // family, through a few exact application types, or through a structured suffix such as +json
    // or +xml.
    for (const char* type :
         {"text/html; charset=utf-8", "text/plain", "TEXT/CSS", "text/javascript; charset=utf-8",
          "application/json", "application/javascript", "image/svg+xml", "application/xml",
          "text/xml; charset=utf-8", "application/ld+json", "application/atom+xml",
          " application/json ; charset=utf-8"}) {
        EXPECT_TRUE(IsCompressibleType(type)) << type;
    }
    // The near misses guard the matching itself: a subtype must be present after text/, a suffix
    // needs a name before it, and neither application/jsonx nor textual/html may pass as a prefix
    // match.
    for (const char* type : {"image/png", "image/jpeg", "video/webm", "application/octet-stream",
                             "application/gzip", "application/zip", "font/woff2", "", "text/",
                             "+json", "application/+json", "application/jsonx", "textual/html"}) {
        EXPECT_FALSE(IsCompressibleType(type)) << type;
    }
}

TEST(Gzip, RoundTripsAndShrinksText) {
    std::string text;
    for (int i = 0; i < 500; ++i) text += "<li>item " + std::to_string(i) + "</li>\n";
    std::string compressed;
    // A fatal check, because the lines below index into the output and would have nothing
    // meaningful to look at after a failure.
    ASSERT_TRUE(GzipCompress(text, compressed));
    EXPECT_LT(compressed.size(), text.size() / 3);
    // The gzip magic, so clients recognise the member.
    ASSERT_GE(compressed.size(), 2u);
    EXPECT_EQ(static_cast<unsigned char>(compressed[0]), 0x1f);
    EXPECT_EQ(static_cast<unsigned char>(compressed[1]), 0x8b);
    EXPECT_EQ(Gunzip(compressed), text);

    std::string binary;
    // 7919 is odd, so the low byte runs through all 256 values before it repeats: 0, 239, 222 and
    // so on. The input thus includes NUL and bytes above 127, and at 70000 bytes it is longer than
    // 64 KiB.
    for (int i = 0; i < 70000; ++i) binary.push_back(static_cast<char>((i * 7919) & 0xff));
    // The output string still holds the previous result. Decoding to exactly the new input shows
    // that the call replaces what is there and does not append to it.
    ASSERT_TRUE(GzipCompress(binary, compressed));
    EXPECT_EQ(Gunzip(compressed), binary);
    // Empty input is no failure: it still produces a stream that decodes to nothing.
    ASSERT_TRUE(GzipCompress("", compressed));
    EXPECT_EQ(Gunzip(compressed), "");
}

TEST(Compress, EveryCodingRoundTripsAndShrinksText) {
    std::string text;
    for (int i = 0; i < 2000; ++i) text += "<li>item " + std::to_string(i) + "</li>\n";
    std::string binary;
    for (int i = 0; i < 70000; ++i) binary.push_back(static_cast<char>((i * 7919) & 0xff));
    for (ContentCoding coding : {ContentCoding::Gzip, ContentCoding::Zstd, ContentCoding::Br}) {
        const std::string name(CodingName(coding));
        // Each coding gets repetitive text, bytes of every value and an empty input. The name from
        // CodingName picks the decoder, so a coding that went out under another's name would fail
        // here as well.
        for (const std::string& input : {text, binary, std::string()}) {
            std::string compressed;
            ASSERT_TRUE(Compress(coding, input, compressed)) << name;
            EXPECT_EQ(coding_test::Decode(name, compressed), input) << name;
        }
        std::string compressed;
        ASSERT_TRUE(Compress(coding, text, compressed));
        EXPECT_LT(compressed.size(), text.size() / 4) << name;
        // Each coding has its own entry in the store; the same bytes come back the same.
        auto first = CompressShared(coding, text);
        auto second = CompressShared(coding, text);
        ASSERT_TRUE(first && second) << name;
        // The pointers are compared, not the bytes: the second call has to hand out the stored
        // body, where compressing again would give equal bytes at another address.
        EXPECT_EQ(first.get(), second.get()) << name;
        EXPECT_EQ(coding_test::Decode(name, *first), text) << name;
    }
    // The input is the same and the coding differs, so a store keyed by the input alone would
    // return one coding's bytes for the other.
    EXPECT_NE(*CompressShared(ContentCoding::Br, text), *CompressShared(ContentCoding::Gzip, text));
    std::string out;
    // Identity has no compressor. The caller learns this from false, or from a null pointer in the
    // shared form, and has to send the original bytes itself.
    EXPECT_FALSE(Compress(ContentCoding::Identity, text, out));
    EXPECT_EQ(CompressShared(ContentCoding::Identity, text), nullptr);
}

// The store's bound holds over every coding together: filling it with one coding's bodies
// pushes another's out.
TEST(Compress, TheStoreBoundCoversEveryCoding) {
    const std::string text(4096, 'k');
    // Holding this pointer keeps the body alive after the store has dropped it. Its address cannot
    // be reused meanwhile, which is what makes the comparison of addresses at the end reliable.
    auto kept = CompressShared(ContentCoding::Zstd, text);
    ASSERT_TRUE(kept);
    // Bodies that do not compress, each unique, together larger than the store.
    std::uint64_t state = 88172645463325252ull;
    std::string noise(256 * 1024, '\0');
    // The bound runs one body past the store size, so the rounds together exceed it by more than
    // one body. With a store of 1 MiB, for example, there would be six rounds of 256 KiB, 1.5 MiB
    // in all.
    for (std::size_t filled = 0; filled <= kGzipStoreBytes + noise.size(); filled += noise.size()) {
        for (char& c : noise) {
            // Shifts and exclusive ors would keep a zero state at zero for good, so the seed must
            // not be zero. The state also carries over from round to round, which makes every body
            // new to the store; a repeated body could be found there and would add nothing.
            state ^= state << 13;
            state ^= state >> 7;
            state ^= state << 17;
            c = static_cast<char>(state);
        }
        ASSERT_TRUE(CompressShared(ContentCoding::Br, noise));
    }
    // The entry has been pushed out, so this call compresses again and returns a new object. If
    // the bound were kept per coding, the Zstd body would still be there and the two addresses
    // would be equal.
    EXPECT_NE(CompressShared(ContentCoding::Zstd, text).get(), kept.get());
}
