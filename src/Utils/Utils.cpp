/*
 * Turns dynamic values into text for display, for placeholders and for transport. StringVariables
 * finds its placeholders with the shared patterns and writes the values through ToString, which
 * falls back on JSONEncode for containers and other kinds without a plain form. VariablesEncode
 * chains JSONEncode and Base64Encode. An empty result from JSONEncode means the value could not be
 * written, and both callers here test for it.
 */
#include "Utils/Utils.h"

#include <charconv>
#include <cmath>

#include "Utils/Patterns.h"

namespace Utils {

namespace {

// Plain decimal, shortest form, never an exponent: what a person reads as the number.
template <class F>
std::string FloatText(F number) {
    if (std::isnan(number)) return "NaN";
    if (std::isinf(number)) return number > 0 ? "+Inf" : "-Inf";
    // Fixed notation can be long: the largest double has 309 digits before the point, and the
    // smallest, 5e-324, takes 326 characters. 400 bytes hold them with a sign, so the result needs
    // no error check.
    char buffer[400];
    auto result = std::to_chars(buffer, buffer + sizeof buffer, number, std::chars_format::fixed);
    return std::string(buffer, result.ptr);
}

}  // namespace

std::string ToString(const Value& data) {
    return std::visit(
        [&](const auto& held) -> std::string {
            using T = std::decay_t<decltype(held)>;
            if constexpr (std::is_same_v<T, std::monostate>) {
                return "null";
            } else if constexpr (std::is_same_v<T, std::string>) {
                return held;
            } else if constexpr (std::is_same_v<T, SharedBody>) {
                return held.text ? *held.text : std::string();
            } else if constexpr (std::is_same_v<T, bool>) {
                // bool is an integral type too, so this branch must stay ahead of the integral
                // one, which would print 1 or 0.
                return held ? "true" : "false";
            } else if constexpr (std::is_same_v<T, double>) {
                return FloatText(held);
            } else if constexpr (std::is_integral_v<T>) {
                return std::to_string(held);
            } else {
                const bool writable =
                    !std::is_same_v<T, Function> && !std::is_same_v<T, ListenerPtr>;
                if (writable) {
                    std::string json = JSONEncode(data);
                    if (!json.empty()) return json;
                }
                return "[object]";
            }
        },
        data.storage());
}

// With {"name": "Al"}, "Hi {name}, {x}" becomes "Hi Al, {x}", or "Hi Al, -" when the default is
// "-". The pattern ignores case but the lookup does not, so "{Name}" is a placeholder that misses
// the key "name". A key that is present with a null value gives "null", not the default.
std::string StringVariables(std::string_view _string, const Value& variables,
                            const Value* _default) {
    // Nothing to fill: spare the dictionary copy.
    if (_string.find('{') == std::string_view::npos) return std::string(_string);
    DictionaryPtr dictionary = GetDictionary(variables, false);
    std::string fallback;
    if (_default) fallback = Get<std::string>(*_default);
    return Patterns.Replace(_string, Patterns.RE_STRING_VARIABLES, [&](const PatternMatch& match) {
        auto it = dictionary->find(match.Groups[1]);
        if (it != dictionary->end()) return ToString(it->second);
        if (_default) return fallback;
        return match.Groups[0];
    });
}

std::string VariablesEncode(const Value& value) {
    std::string json = JSONEncode(value);
    if (json.empty()) return {};
    return Base64Encode(json);
}

std::string Base64Encode(std::string_view _string) {
    static constexpr char alphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    out.reserve((_string.size() + 2) / 3 * 4);
    size_t i = 0;
    // Without the cast, a byte above 127 could be a negative char, and its sign bits would spill
    // over the other bytes of `n`.
    auto byte = [&](size_t k) { return static_cast<unsigned char>(_string[k]); };
    // Written as i + 2 < size because size - 2 would wrap around for texts shorter than two bytes.
    for (; i + 2 < _string.size(); i += 3) {
        unsigned int n = (byte(i) << 16) | (byte(i + 1) << 8) | byte(i + 2);
        out.push_back(alphabet[(n >> 18) & 63]);
        out.push_back(alphabet[(n >> 12) & 63]);
        out.push_back(alphabet[(n >> 6) & 63]);
        out.push_back(alphabet[n & 63]);
    }
    size_t left = _string.size() - i;
    if (left == 1) {
        unsigned int n = byte(i) << 16;
        out.push_back(alphabet[(n >> 18) & 63]);
        out.push_back(alphabet[(n >> 12) & 63]);
        out.append("==");
    } else if (left == 2) {
        // The missing third byte counts as zero bits and its character becomes "=": "ab" gives
        // 0x616200, whose first three groups of six bits are 24, 22 and 8, so "YWI=".
        unsigned int n = (byte(i) << 16) | (byte(i + 1) << 8);
        out.push_back(alphabet[(n >> 18) & 63]);
        out.push_back(alphabet[(n >> 12) & 63]);
        out.push_back(alphabet[(n >> 6) & 63]);
        out.push_back('=');
    }
    return out;
}

}  // namespace Utils
