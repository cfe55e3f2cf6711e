/*
 * Decides how a request's conditional and range headers apply to a body, and makes the validators
 * and dates those decisions compare. Dates travel as seconds since 1970: ParseHTTPDate tries three
 * layouts, which share the digit, month and clock readers and end in Seconds for the calendar
 * check, while FormatHTTPDate goes the other way. Entity tags are all read through TakeETag;
 * If-None-Match compares them weakly, If-Range strongly. EvaluateRange picks the bytes to send,
 * and ContentRange or UnsatisfiedContentRange words the header for its answer. The one state kept
 * between calls is a small per-thread cache of formatted dates.
 */
#include "HTTP/HTTPConditional.h"

#include <array>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <limits>

#include "HTTP/HTTPText.h"

namespace HTTP {

namespace {

// Sunday comes first because FormatHTTPDate indexes this table with c_encoding(), which counts
// Sunday as 0.
constexpr std::array<std::string_view, 7> kDays{"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::array<std::string_view, 7> kLongDays{"Sunday",   "Monday", "Tuesday", "Wednesday",
                                                    "Thursday", "Friday", "Saturday"};
// Used in both directions: Month returns index + 1, and FormatHTTPDate takes month - 1 as the
// index.
constexpr std::array<std::string_view, 12> kMonths{"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

namespace chrono = std::chrono;

// Reads exactly `count` digits at `at`.
bool Digits(std::string_view text, size_t at, size_t count, unsigned& value) {
    if (at + count > text.size()) return false;
    value = 0;
    for (size_t i = at; i < at + count; ++i) {
        if (text[i] < '0' || text[i] > '9') return false;
        value = value * 10 + static_cast<unsigned>(text[i] - '0');
    }
    return true;
}

bool Month(std::string_view text, size_t at, unsigned& month) {
    if (at + 3 > text.size()) return false;
    for (unsigned i = 0; i < kMonths.size(); ++i) {
        if (text.substr(at, 3) == kMonths[i]) {
            month = i + 1;
            return true;
        }
    }
    return false;
}

// "HH:MM:SS" at `at`.
bool TimeOfDay(std::string_view text, size_t at, unsigned& hour, unsigned& minute,
               unsigned& second) {
    // Only the shape is checked here; a time like 99:99:99 passes and is refused later by Seconds.
    return Digits(text, at, 2, hour) && at + 2 < text.size() && text[at + 2] == ':' &&
           Digits(text, at + 3, 2, minute) && at + 5 < text.size() && text[at + 5] == ':' &&
           Digits(text, at + 6, 2, second);
}

std::optional<std::int64_t> Seconds(std::int64_t year, unsigned month, unsigned day, unsigned hour,
                                    unsigned minute, unsigned second) {
    // The parsers hand over unchecked numbers, and date.ok() is what refuses 31 February or day 0.
    // For 1994-11-06 08:49:37 the result is 9075 days * 86400 + 31777 = 784111777.
    const chrono::year_month_day date{chrono::year(static_cast<int>(year)), chrono::month(month),
                                      chrono::day(day)};
    // A leap second (60) is allowed by the grammar and read as the second before it.
    if (!date.ok() || hour > 23 || minute > 59 || second > 60) return std::nullopt;
    if (second == 60) second = 59;
    const std::int64_t days = chrono::sys_days(date).time_since_epoch().count();
    return days * 86400 + hour * 3600 + minute * 60 + second;
}

// "Sun, 06 Nov 1994 08:49:37 GMT"
std::optional<std::int64_t> ParseFixdate(std::string_view text) {
    unsigned day, month, year, hour, minute, second;
    // The length is tested first, so the fixed positions that follow lie inside the text. The
    // weekday must be a known name but is not compared with the date.
    if (text.size() != 29 || text.substr(3, 2) != ", " || text[7] != ' ' || text[11] != ' ' ||
        text[16] != ' ' || text.substr(25) != " GMT") {
        return std::nullopt;
    }
    bool named = false;
    for (std::string_view name : kDays) named = named || text.substr(0, 3) == name;
    if (!named || !Digits(text, 5, 2, day) || !Month(text, 8, month) ||
        !Digits(text, 12, 4, year) || !TimeOfDay(text, 17, hour, minute, second)) {
        return std::nullopt;
    }
    return Seconds(year, month, day, hour, minute, second);
}

// "Sunday, 06-Nov-94 08:49:37 GMT"
std::optional<std::int64_t> ParseRFC850(std::string_view text) {
    size_t comma = text.find(',');
    if (comma == std::string_view::npos) return std::nullopt;
    bool named = false;
    for (std::string_view name : kLongDays) named = named || text.substr(0, comma) == name;
    // Weekday names differ in length, so offsets count from the comma: the remainder is 24
    // characters whatever the day.
    std::string_view rest = text.substr(comma);
    unsigned day, month, year, hour, minute, second;
    if (!named || rest.size() != 24 || rest.substr(0, 2) != ", " || rest[4] != '-' ||
        rest[8] != '-' || rest[11] != ' ' || rest.substr(20) != " GMT" ||
        !Digits(rest, 2, 2, day) || !Month(rest, 5, month) || !Digits(rest, 9, 2, year) ||
        !TimeOfDay(rest, 12, hour, minute, second)) {
        return std::nullopt;
    }
    // Two-digit years: the fixed pivot keeps the answer independent of today's date.
    const std::int64_t full_year = year < 70 ? 2000 + year : 1900 + year;
    return Seconds(full_year, month, day, hour, minute, second);
}

// "Sun Nov  6 08:49:37 1994"
std::optional<std::int64_t> ParseAsctime(std::string_view text) {
    unsigned day, month, year, hour, minute, second;
    if (text.size() != 24 || text[3] != ' ' || text[7] != ' ' || text[10] != ' ' ||
        text[19] != ' ') {
        return std::nullopt;
    }
    bool named = false;
    for (std::string_view name : kDays) named = named || text.substr(0, 3) == name;
    // This layout pads a day below 10 with a space, so either one digit at 9 or two digits at 8
    // are read.
    const bool day_ok = text[8] == ' ' ? Digits(text, 9, 1, day) : Digits(text, 8, 2, day);
    if (!named || !Month(text, 4, month) || !day_ok || !TimeOfDay(text, 11, hour, minute, second) ||
        !Digits(text, 20, 4, year)) {
        return std::nullopt;
    }
    return Seconds(year, month, day, hour, minute, second);
}

// Leaves out control characters, space, the double quote (0x22) and DEL; bytes from 0x80 up are
// accepted.
bool IsETagChar(unsigned char c) { return c == 0x21 || (c >= 0x23 && c != 0x7f); }

// The entity tag at the start of `text`, or nullopt. Advances `text` past it.
std::optional<std::string_view> TakeETag(std::string_view& text) {
    // The returned view keeps the W/ mark and both quotes, so callers can tell weak tags from
    // strong ones. On failure `text` is left as it was.
    size_t start = text.starts_with("W/") ? 2 : 0;
    if (start >= text.size() || text[start] != '"') return std::nullopt;
    size_t end = start + 1;
    while (end < text.size() && text[end] != '"') {
        if (!IsETagChar(static_cast<unsigned char>(text[end]))) return std::nullopt;
        ++end;
    }
    if (end >= text.size()) return std::nullopt;
    std::string_view tag = text.substr(0, end + 1);
    text.remove_prefix(end + 1);
    return tag;
}

// A decimal position; a value no uint64 holds saturates, which makes it lie beyond any file.
bool Position(std::string_view text, std::uint64_t& value) {
    if (text.empty()) return false;
    value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        const auto digit = static_cast<std::uint64_t>(c - '0');
        // Tests before multiplying, since the product itself could wrap. With value
        // 1844674407370955161 a next digit 5 still fits, while 6 saturates. Once saturated,
        // further digits keep it there, yet a later non-digit still fails the whole text.
        if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) {
            value = std::numeric_limits<std::uint64_t>::max();
        } else {
            value = value * 10 + digit;
        }
    }
    return true;
}

// More ranges than any client needs only cost parsing; such a request gets the whole.
constexpr int kMaxRanges = 64;

}  // namespace

std::string FormatHTTPDate(std::int64_t seconds) {
    // Years 0 to 9999: what four digits hold.
    constexpr std::int64_t kFirst = -62167219200;  // 0000-01-01T00:00:00Z
    constexpr std::int64_t kLast = 253402300799;   // 9999-12-31T23:59:59Z
    // Outside four-digit years the result is empty, so callers can get a string with no date in
    // it.
    if (seconds < kFirst || seconds > kLast) return {};
    // A response asks for the current second (Date) and a file's time (Last-Modified), and
    // the next response mostly for the same two: each thread keeps the last two texts, which
    // spares the calendar and snprintf their share of a small answer.
    struct Formatted {
        // One past the accepted range, so an unused slot can't match a request.
        std::int64_t seconds = kLast + 1;
        std::string text;
    };
    thread_local Formatted recent[2];
    // Index of the slot to overwrite next. A hit on one slot makes the other the older, so two
    // alternating times both stay cached.
    thread_local unsigned older = 0;
    for (unsigned i = 0; i < 2; ++i) {
        if (recent[i].seconds == seconds) {
            older = 1 - i;
            return recent[i].text;
        }
    }
    const auto time = chrono::sys_seconds(chrono::seconds(seconds));
    // Rounds down, not toward zero, so times before 1970 keep a positive clock: -1 gives the day
    // 1969-12-31 and 23:59:59.
    const auto days = chrono::floor<chrono::days>(time);
    const chrono::year_month_day date(days);
    const chrono::hh_mm_ss clock(time - days);
    char text[40];
    const int length = std::snprintf(
        text, sizeof text, "%.3s, %02u %.3s %04d %02d:%02d:%02d GMT",
        kDays[chrono::weekday(days).c_encoding()].data(), static_cast<unsigned>(date.day()),
        kMonths[static_cast<unsigned>(date.month()) - 1].data(), static_cast<int>(date.year()),
        static_cast<int>(clock.hours().count()), static_cast<int>(clock.minutes().count()),
        static_cast<int>(clock.seconds().count()));
    Formatted& slot = recent[older];
    slot.seconds = seconds;
    slot.text.assign(text, length > 0 ? static_cast<size_t>(length) : 0);
    older = 1 - older;
    return slot.text;
}

std::optional<std::int64_t> ParseHTTPDate(std::string_view text) {
    text = TrimOWS(text);
    // The layouts exclude one another by their length and separators, so the order affects cost,
    // not the answer.
    if (auto seconds = ParseFixdate(text)) return seconds;
    if (auto seconds = ParseRFC850(text)) return seconds;
    return ParseAsctime(text);
}

std::string FileETag(std::uint64_t size, std::int64_t modified_ns) {
    // A 64-bit value takes at most 16 hex digits, so to_chars can't run out of room. Size 4096 and
    // time 255 give "1000-ff" in quotes.
    char digits[20];
    std::string tag(1, '"');
    tag.append(digits, std::to_chars(digits, digits + sizeof digits, size, 16).ptr);
    tag += '-';
    // The cast keeps a time before 1970 from adding a second minus sign; it wraps to a large
    // positive number.
    tag.append(digits, std::to_chars(digits, digits + sizeof digits,
                                     static_cast<std::uint64_t>(modified_ns), 16)
                           .ptr);
    tag += '"';
    return tag;
}

std::string DocumentETag(std::string_view bytes) {
    // Each byte is xored in before the multiplication, which wraps modulo 2^64, so the tag depends
    // on the order of bytes as well as their values. The same bytes give the same tag in every
    // process.
    std::uint64_t hash = 14695981039346656037ull;
    for (unsigned char c : bytes) {
        hash ^= c;
        hash *= 1099511628211ull;
    }
    char text[24];
    auto end = std::to_chars(text, text + sizeof text, hash, 16).ptr;
    return "W/\"" + std::string(text, static_cast<size_t>(end - text)) + "\"";
}

std::string WeakETag(std::string_view etag) {
    if (etag.starts_with("W/")) return std::string(etag);
    return "W/" + std::string(etag);
}

std::optional<std::string_view> OpaqueTag(std::string_view etag) {
    std::string_view rest = etag;
    auto tag = TakeETag(rest);
    // Exactly one tag is required: text left over after it makes the value invalid. The result
    // keeps its quotes, so W/"a" and "a" both yield "a".
    if (!tag || !rest.empty()) return std::nullopt;
    return tag->starts_with("W/") ? tag->substr(2) : *tag;
}

bool IfNoneMatchMatches(std::string_view header, std::string_view etag) {
    std::string_view rest = TrimOWS(header);
    // Tested before the current tag is parsed, so "*" matches even when `etag` is empty or
    // malformed.
    if (rest == "*") return true;
    auto current = OpaqueTag(etag);
    if (!current) return false;
    // A list of entity tags; each step consumes at least one byte, so the walk ends.
    while (!rest.empty()) {
        if (rest.front() == ',' || rest.front() == ' ' || rest.front() == '\t') {
            rest.remove_prefix(1);
            continue;
        }
        auto tag = TakeETag(rest);
        // A malformed element ends the walk as no match, but a match found earlier in the list has
        // already been returned.
        if (!tag) return false;
        if ((tag->starts_with("W/") ? tag->substr(2) : *tag) == *current) return true;
    }
    return false;
}

bool IsNotModified(const HTTPRequestHeaders& headers, std::string_view etag,
                   std::optional<std::int64_t> last_modified) {
    // If-None-Match settles the answer alone: when it is present and does not match,
    // If-Modified-Since is not consulted.
    if (!headers.IfNoneMatch.empty()) return IfNoneMatchMatches(headers.IfNoneMatch, etag);
    if (headers.IfModifiedSince.empty() || !last_modified) return false;
    auto since = ParseHTTPDate(headers.IfModifiedSince);
    // An unreadable date counts as modified, so the client gets the full answer.
    return since && *last_modified <= *since;
}

bool IfRangeHolds(std::string_view if_range, std::string_view etag,
                  std::optional<std::int64_t> last_modified, std::int64_t now) {
    std::string_view value = TrimOWS(if_range);
    if (value.empty()) return true;
    if (value.starts_with("W/") || value.starts_with("\"")) {
        // Joining a part to bytes the client already holds needs identical bytes, which a weak tag
        // does not promise, so a weak tag on either side fails.
        if (value.starts_with("W/") || etag.starts_with("W/")) return false;
        auto given = OpaqueTag(value);
        auto current = OpaqueTag(etag);
        return given && current && *given == *current;
    }
    auto date = ParseHTTPDate(value);
    // The date must be equal, not merely later. A file changed within the current second could
    // change again under the same date, so its date is not relied on until that second has passed.
    return date && last_modified && *date == *last_modified && *last_modified < now;
}

RangeResult EvaluateRange(std::string_view header, std::uint64_t size) {
    RangeResult whole;
    size_t equals = header.find('=');
    if (equals == std::string_view::npos || !EqualsIgnoringCase(header.substr(0, equals), "bytes"))
        return whole;
    // An empty body has no byte to select; returning here also keeps size - 1 below from wrapping.
    if (size == 0) return whole;

    std::string_view set = header.substr(equals + 1);
    int count = 0;
    int satisfiable = 0;
    ByteRange first_satisfiable;
    while (!set.empty()) {
        size_t comma = set.find(',');
        std::string_view element = TrimOWS(set.substr(0, comma));
        set = comma == std::string_view::npos ? std::string_view() : set.substr(comma + 1);
        if (element.empty()) continue;  // a client may leave empty list elements
        // Counts every nonempty element, including those that lie beyond the body.
        if (++count > kMaxRanges) return whole;
        size_t dash = element.find('-');
        if (dash == std::string_view::npos) return whole;
        std::string_view from = element.substr(0, dash);
        std::string_view to = element.substr(dash + 1);
        ByteRange range;
        bool fits = false;
        if (from.empty()) {
            std::uint64_t suffix = 0;
            if (!Position(to, suffix)) return whole;
            if (suffix > 0) {
                // A suffix longer than the body selects all of it: for size 1000, "-500" gives
                // offset 500 and length 500, "-2000" gives offset 0 and length 1000. "-0" is valid
                // syntax but selects nothing.
                range.length = suffix < size ? suffix : size;
                range.offset = size - range.length;
                fits = true;
            }
        } else {
            std::uint64_t first = 0;
            // With no end given, as in "500-", the maximum stands in and is cut to the last byte
            // below.
            std::uint64_t last = std::numeric_limits<std::uint64_t>::max();
            // A reversed range such as "5-3" is a syntax error, which discards the entire header
            // rather than this element.
            if (!Position(from, first) || (!to.empty() && !Position(to, last)) || last < first)
                return whole;
            if (first < size) {
                // Both ends are inclusive, hence the + 1: "900-2000" of 1000 bytes ends at 999 and
                // has length 100.
                const std::uint64_t end = last < size - 1 ? last : size - 1;
                range = {first, end - first + 1};
                fits = true;
            }
        }
        if (fits && satisfiable++ == 0) first_satisfiable = range;
    }
    if (count == 0) return whole;
    // Reached only when every element was well formed but none touches the body.
    if (satisfiable == 0) return {RangeAnswer::Unsatisfiable, {}};
    // Tests the number asked for, not the number that fit: "0-1,5000-" on 1000 bytes has one
    // usable range but still gets the whole body.
    if (count == 1) return {RangeAnswer::Partial, first_satisfiable};
    return whole;
}

std::string ContentRange(const ByteRange& range, std::uint64_t size) {
    // The last position is inclusive, so `length` must be at least 1, as EvaluateRange ensures for
    // partial answers. Offset 0 and length 500 of 1000 give "bytes 0-499/1000".
    return "bytes " + std::to_string(range.offset) + "-" +
           std::to_string(range.offset + range.length - 1) + "/" + std::to_string(size);
}

std::string UnsatisfiedContentRange(std::uint64_t size) {
    return "bytes */" + std::to_string(size);
}

}  // namespace HTTP
