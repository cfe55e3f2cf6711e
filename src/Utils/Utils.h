#pragma once
// Text helpers over dynamic values: display text, {key} placeholders, the system's JSON
// and Base64 encodings.

#include <string>
#include <string_view>

#include "Utils/Check.h"
#include "Utils/Value.h"

namespace Utils {

// Display text of any value: texts as they are, numbers in plain decimal (never exponent
// form), flags as true/false, null as "null", everything else as compact JSON, or
// "[object]" when it cannot be written as JSON.
std::string ToString(const Value& data);

// Fills {key} placeholders from a dictionary (or the first holder in a list of
// dictionaries). Unknown keys stay as they are unless `_default` is given.
std::string StringVariables(std::string_view _string, const Value& variables,
                            const Value* _default = nullptr);

// Compact JSON with sorted keys and "<", ">", "&" escaped; empty when not writable.
std::string JSONEncode(const Value& data);
// Appends `text` to `out` as JSONEncode writes a text value.
void AppendJSONString(std::string& out, std::string_view text);
// Base64 of JSONEncode; empty when not writable.
std::string VariablesEncode(const Value& value);
// RFC 4648, standard alphabet, padded.
std::string Base64Encode(std::string_view _string);

// Strict RFC 8259 decoding into a dynamic value (objects -> dictionaries, every number a
// floating number). A byte-order mark or anything but one value with white space around
// it makes the text invalid: returns false and leaves `out` null.
bool JSONDecode(std::string_view text, Value& out);

}  // namespace Utils
