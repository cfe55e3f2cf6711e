#pragma once
// Setting and removing a dictionary's entries by keys given as plain text: the key becomes a
// std::string only when an entry is made, so that a hot path naming its keys by literals pays
// for no text (nor length count) per call.

#include <string>
#include <string_view>
#include <utility>

#include "Utils/Value.h"

namespace Utils {

// Sets `key` of `dictionary` to `value`.
inline void Put(Dictionary& dictionary, std::string_view key, Value value) {
    const auto at = dictionary.lower_bound(key);
    if (at != dictionary.end() && at->first == key)
        at->second = std::move(value);
    else
        dictionary.emplace_hint(at, std::string(key), std::move(value));
}

// Removes `key` from `dictionary` when it is there.
inline void Drop(Dictionary& dictionary, std::string_view key) {
    if (const auto at = dictionary.find(key); at != dictionary.end()) dictionary.erase(at);
}

}  // namespace Utils
