// The system's own JSON writer and the strict reader that builds dynamic values directly.

#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <nlohmann/json.hpp>

#include "Utils/Utils.h"

namespace Utils {

namespace {

// Length of the valid UTF-8 sequence at the start of `s`, or 0 when it is invalid.
size_t Utf8Length(std::string_view s) {
    // Callers pass at least one byte: the first is read before any length check. The cast keeps
    // bytes from 0x80 up from turning negative where char is signed.
    auto byte = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
    unsigned char c = byte(0);
    if (c < 0x80) return 1;
    size_t n;
    // The smallest code point that needs this many bytes. Anything below it is an overlong form:
    // C0 80 decodes to 0, under the 0x80 a two-byte sequence must reach, so it is refused.
    unsigned int min;
    unsigned int code;
    if ((c & 0xE0) == 0xC0) {
        n = 2;
        min = 0x80;
        code = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
        n = 3;
        min = 0x800;
        code = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
        n = 4;
        min = 0x10000;
        code = c & 0x07;
    } else
        return 0;
    // A sequence cut off by the end of the text is invalid, and this must be known before the loop
    // reads the bytes that follow the first.
    if (s.size() < n) return 0;
    for (size_t i = 1; i < n; ++i) {
        if ((byte(i) & 0xC0) != 0x80) return 0;
        code = (code << 6) | (byte(i) & 0x3F);
    }
    // Overlong forms, codes past the end of Unicode (F4 90 80 80 gives 0x110000) and the surrogate
    // halves are all well-formed bit patterns, so only the decoded number can rule them out.
    if (code < min || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return 0;
    return n;
}

// The bytes a JSON text holds as they are: printable ASCII but for the quote, the backslash
// and the three characters escaped so that the text is safe inside HTML.
constexpr std::array<bool, 256> kPlainJSON = [] {
    std::array<bool, 256> table{};
    for (int c = 0x20; c < 0x80; ++c) table[c] = true;
    for (const char c : std::string_view("\"\\<>&")) table[static_cast<unsigned char>(c)] = false;
    return table;
}();

// Appends `s` to `out` as a quoted JSON string. It cannot fail: bytes that are not UTF-8 are
// replaced, so the text written is valid whatever comes in.
void WriteString(std::string_view s, std::string& out) {
    static constexpr char hex[] = "0123456789abcdef";
    out.push_back('"');
    size_t i = 0;
    while (i < s.size()) {
        // Most of a text needs no escape: it goes in whole runs, not byte by byte.
        size_t plain = i;
        while (plain < s.size() && kPlainJSON[static_cast<unsigned char>(s[plain])]) ++plain;
        if (plain > i) {
            out.append(s.data() + i, plain - i);
            i = plain;
            if (i == s.size()) break;
        }
        unsigned char c = static_cast<unsigned char>(s[i]);
        if (c >= 0x80) {
            size_t n = Utf8Length(s.substr(i));
            if (n == 0) {
                // Only the one bad byte is skipped, so decoding resumes at the next: a lone E2 82
                // at the end gives two replacement marks, and a good character right after a bad
                // byte is kept.
                out.append("\\ufffd");
                i += 1;
                continue;
            }
            std::string_view sequence = s.substr(i, n);
            // U+2028 and U+2029 are legal in JSON but ended a line inside string literals in older
            // JavaScript, so they are escaped for texts placed in a script.
            if (sequence == "\xE2\x80\xA8")
                out.append("\\u2028");
            else if (sequence == "\xE2\x80\xA9")
                out.append("\\u2029");
            else
                out.append(sequence);
            i += n;
            continue;
        }
        switch (c) {
            case '"':
                out.append("\\\"");
                break;
            case '\\':
                out.append("\\\\");
                break;
            case '\b':
                out.append("\\b");
                break;
            case '\f':
                out.append("\\f");
                break;
            case '\n':
                out.append("\\n");
                break;
            case '\r':
                out.append("\\r");
                break;
            case '\t':
                out.append("\\t");
                break;
            case '<':
                out.append("\\u003c");
                break;
            case '>':
                out.append("\\u003e");
                break;
            case '&':
                out.append("\\u0026");
                break;
            default:
                if (c < 0x20) {
                    out.append("\\u00");
                    out.push_back(hex[c >> 4]);
                    out.push_back(hex[c & 0xF]);
                } else {
                    out.push_back(static_cast<char>(c));
                }
        }
        ++i;
    }
    out.push_back('"');
}

// Shortest text that reads back as the same number: plain decimal for magnitudes in
// [1e-6, 1e21), exponent form (1e+21, 1e-7) outside. False for NaN and the infinities.
template <class F>
bool WriteFloat(F number, std::string& out) {
    if (!std::isfinite(number)) return false;
    char buffer[64];
    double magnitude = std::fabs(static_cast<double>(number));
    // Zero is below 1e-6 too, but is kept in plain form. The bounds also keep the plain form short
    // enough for the buffer, as no number with hundreds of digits gets there.
    bool exponent = magnitude != 0 && (magnitude < 1e-6 || magnitude >= 1e21);
    auto result =
        std::to_chars(buffer, buffer + sizeof buffer, number,
                      exponent ? std::chars_format::scientific : std::chars_format::fixed);
    std::string_view text(buffer, static_cast<size_t>(result.ptr - buffer));
    if (exponent) {
        // "1e-07" -> "1e-7": no leading zero in a two-digit exponent.
        size_t e = text.find('e');
        // `e + 2` is the first exponent digit, after the sign. In "1e-07" it is '0' and is left
        // out; in "1e+21" it is '2' and the text stays whole.
        if (e != std::string_view::npos && e + 3 < text.size() && text[e + 2] == '0') {
            out.append(text.substr(0, e + 2));
            out.append(text.substr(e + 3));
            return true;
        }
    }
    out.append(text);
    return true;
}

// Declared ahead because lists and objects write their elements through it while it writes them in
// turn. False means something inside has no JSON form; `out` then holds a partial text that the
// caller must discard.
bool Write(const Value& value, std::string& out);

bool WriteList(const List& list, std::string& out) {
    out.push_back('[');
    bool first = true;
    for (const Value& element : list) {
        if (!first) out.push_back(',');
        first = false;
        if (!Write(element, out)) return false;
    }
    out.push_back(']');
    return true;
}

template <class Map>
bool WriteObject(const Map& map, std::string& out) {
    out.push_back('{');
    bool first = true;
    for (const auto& [key, element] : map) {
        if (!first) out.push_back(',');
        first = false;
        WriteString(key, out);
        out.push_back(':');
        // A dictionary of dictionaries holds maps, not Values, as its elements, so those go
        // through this same template once more. The choice is made at compile time, since each
        // call fits only one kind of element.
        if constexpr (std::is_same_v<std::decay_t<decltype(element)>, Value>) {
            if (!Write(element, out)) return false;
        } else {
            if (!WriteObject(element, out)) return false;
        }
    }
    out.push_back('}');
    return true;
}

template <class I>
void WriteInteger(I number, std::string& out) {
    // Enough for any 64-bit number, which takes 20 characters at most with its sign, so the result
    // needs no error check.
    char buffer[32];
    auto result = std::to_chars(buffer, buffer + sizeof buffer, number);
    out.append(buffer, result.ptr);
}

bool Write(const Value& value, std::string& out) {
    return std::visit(
        [&](const auto& held) -> bool {
            using T = std::decay_t<decltype(held)>;
            if constexpr (std::is_same_v<T, std::monostate>) {
                out.append("null");
            } else if constexpr (std::is_same_v<T, bool>) {
                // This case must stand before the integral one, which bool would match as well.
                out.append(held ? "true" : "false");
            } else if constexpr (std::is_same_v<T, double>) {
                return WriteFloat(held, out);
            } else if constexpr (std::is_integral_v<T>) {
                WriteInteger(held, out);
            } else if constexpr (std::is_same_v<T, std::string>) {
                WriteString(held, out);
            } else if constexpr (std::is_same_v<T, SharedBody>) {
                // A body without text is written as an empty string, unlike the null pointers
                // below, which become null.
                WriteString(held.text ? std::string_view(*held.text) : std::string_view(), out);
            } else if constexpr (std::is_same_v<T, Bytes>) {
                WriteString(Base64Encode(held.data), out);
            } else if constexpr (std::is_same_v<T, ListPtr>) {
                return held ? WriteList(*held, out) : (out.append("null"), true);
            } else if constexpr (std::is_same_v<T, TextList>) {
                out.push_back('[');
                for (size_t i = 0; i < held.size(); ++i) {
                    if (i) out.push_back(',');
                    WriteString(held[i], out);
                }
                out.push_back(']');
            } else if constexpr (std::is_same_v<T, DictionaryPtr> ||
                                 std::is_same_v<T, DictionaryOfDictionariesPtr>) {
                return held ? WriteObject(*held, out) : (out.append("null"), true);
            } else if constexpr (std::is_same_v<T, ItemList>) {
                return held.items ? WriteList(*held.items, out) : (out.append("null"), true);
            } else if constexpr (std::is_same_v<T, Reference>) {
                return held.target ? Write(*held.target, out) : (out.append("null"), true);
            } else {
                // Functions and listeners have no JSON form.
                return false;
            }
            return true;
        },
        value.storage());
}

// Builds dynamic values straight from the parser's events, with no intermediate tree.
class ValueBuilder : public nlohmann::json_sax<nlohmann::json> {
  public:
    // Deeper nesting than this is refused: it would only serve to exhaust the stack later.
    static constexpr size_t kMaxDepth = 512;

    // The finished root value, set by `Put` once no container is open.
    Value result;

    bool null() override { return Put(Value()); }
    bool boolean(bool val) override { return Put(Value(val)); }
    // Whole numbers become doubles like all others, so they are exact only up to 2^53:
    // 9007199254740993 is held as 9007199254740992.
    bool number_integer(number_integer_t val) override {
        return Put(Value(static_cast<double>(val)));
    }
    bool number_unsigned(number_unsigned_t val) override {
        return Put(Value(static_cast<double>(val)));
    }
    bool number_float(number_float_t val, const string_t&) override {
        // A number too large for a double is no number this system can hold.
        if (!std::isfinite(val)) return false;
        return Put(Value(val));
    }
    bool string(string_t& val) override { return Put(Value(std::move(val))); }
    bool binary(binary_t&) override { return false; }
    bool start_object(std::size_t) override {
        // The stack holds one frame per open container, objects and arrays together: the 512th
        // level is accepted, the 513th stops the parse.
        if (stack_.size() >= kMaxDepth) return false;
        stack_.push_back({MakeDictionary(), {}});
        return true;
    }
    bool key(string_t& val) override {
        // Kept in the object's own frame until its value is complete, so keys of objects nested in
        // that value do not overwrite it.
        stack_.back().key = std::move(val);
        return true;
    }
    bool end_object() override { return Close(); }
    bool start_array(std::size_t) override {
        if (stack_.size() >= kMaxDepth) return false;
        stack_.push_back({MakeList(), {}});
        return true;
    }
    bool end_array() override { return Close(); }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
        return false;
    }

  private:
    // A container still being filled. `key` names the member whose value comes next and stays
    // empty for a list.
    struct Frame {
        Value container;
        std::string key;
    };
    std::vector<Frame> stack_;

    // Takes each completed value, scalar or container, to where it belongs: the innermost open
    // container, or `result` when none is open.
    bool Put(Value value) {
        if (stack_.empty()) {
            result = std::move(value);
            return true;
        }
        Frame& top = stack_.back();
        if (DictionaryPtr* dictionary = top.container.As<DictionaryPtr>()) {
            // A repeated key inside one object: the later member wins.
            (*dictionary)->insert_or_assign(top.key, std::move(value));
        } else {
            (*top.container.As<ListPtr>())->push_back(std::move(value));
        }
        return true;
    }
    // The container leaves the stack before it is put, so that it lands in its parent and not in
    // itself. For [{"a":1}] the object closes into the list, then the list, with the stack empty,
    // becomes `result`.
    bool Close() {
        Value done = std::move(stack_.back().container);
        stack_.pop_back();
        return Put(std::move(done));
    }
};

}  // namespace

void AppendJSONString(std::string& out, std::string_view text) { WriteString(text, out); }

// An empty string means failure and nothing else: every value that can be written gives some text,
// an empty string giving its two quotes.
std::string JSONEncode(const Value& data) {
    std::string out;
    if (!Write(data, out)) return {};
    return out;
}

// `out` is cleared before the text is read and stays so on failure, so `text` must not point into
// what `out` holds.
bool JSONDecode(std::string_view text, Value& out) {
    out = Value();
    // The library would skip a byte-order mark; a configuration text with one is invalid.
    if (text.size() >= 3 && std::memcmp(text.data(), "\xEF\xBB\xBF", 3) == 0) return false;
    ValueBuilder builder;
    bool ok = false;
    try {
        // The last two arguments make text after the value an error and refuse comments.
        ok = nlohmann::json::sax_parse(text.begin(), text.end(), &builder,
                                       nlohmann::json::input_format_t::json, true, false);
    } catch (...) {
        ok = false;
    }
    if (!ok) return false;
    // Taken only after success: for "[1] x" the builder already has a complete result when the
    // trailing text fails the parse.
    out = std::move(builder.result);
    return true;
}

}  // namespace Utils
