/*
 * Tests and reshapes dynamic values by the kind they hold: matches texts against key patterns,
 * flattens nested lists into texts, merges dictionaries and trims blanks. In the tests and
 * collectors, a value of an unwanted kind gives false or adds nothing. The text and key getters
 * gather through one recursive walk, save for a lone key, and the key getters then filter and drop
 * duplicates in first-seen order. Nothing is kept between calls.
 */
#include "Utils/Check.h"

#include <unordered_set>

#include "Utils/Patterns.h"

namespace Utils {

bool IsKey(std::string_view item) { return !item.empty() && RE2::FullMatch(item, Patterns.RE_KEY); }

bool IsKey(const Value& item) {
    const std::string* text = item.As<std::string>();
    return text && IsKey(std::string_view(*text));
}

bool IsPascalKey(const Value& item) {
    const std::string* text = item.As<std::string>();
    return text && !text->empty() && RE2::FullMatch(*text, Patterns.RE_PASCAL_KEY);
}

// The prefix and the suffix may share an underscore: with header db, db_start passes, as do
// db_x_start and, whatever the header, x_end.
bool IsKovraKey(const Value& item, std::string_view header) {
    const std::string* text = item.As<std::string>();
    if (!text) return false;
    std::string_view name = *text;
    auto ends_with = [&](std::string_view suffix) {
        return name.size() >= suffix.size() && name.substr(name.size() - suffix.size()) == suffix;
    };
    if (ends_with("_end")) return true;
    std::string prefix = std::string(header) + "_";
    return name.size() >= prefix.size() && name.substr(0, prefix.size()) == prefix &&
           ends_with("_start");
}

namespace {

void CollectStrings(const Value& inputs, TextList& out) {
    if (const std::string* text = inputs.As<std::string>()) {
        out.push_back(*text);
    } else if (const TextList* texts = inputs.As<TextList>()) {
        out.insert(out.end(), texts->begin(), texts->end());
    } else if (const ListPtr* list = inputs.As<ListPtr>()) {
        for (const Value& element : **list) CollectStrings(element, out);
    }
}

template <class IsWanted>
TextList DistinctKeys(const Value& inputs, IsWanted is_wanted) {
    TextList all;
    CollectStrings(inputs, all);
    TextList keys;
    // The set holds views into `all`, which must therefore stay unchanged while the set is in use;
    // `keys` gets its own copies.
    std::unordered_set<std::string_view> seen;
    for (const std::string& text : all) {
        if (is_wanted(text) && seen.insert(text).second) keys.push_back(text);
    }
    return keys;
}

}  // namespace

TextList GetStrings(const Value& inputs) {
    TextList out;
    CollectStrings(inputs, out);
    return out;
}

TextList GetStringsFilled(const Value& inputs) {
    TextList out;
    // Unlike the key getters, this keeps duplicates; texts of blanks alone are dropped.
    for (std::string& text : GetStrings(inputs)) {
        std::string trimmed(Trim(text));
        if (!trimmed.empty()) out.push_back(std::move(trimmed));
    }
    return out;
}

TextList GetKeys(const Value& inputs) {
    // A lone key is by far the most common call: answer it without the set.
    if (const std::string* text = inputs.As<std::string>()) {
        return IsKey(std::string_view(*text)) ? TextList{*text} : TextList{};
    }
    return DistinctKeys(inputs, [](const std::string& t) { return IsKey(std::string_view(t)); });
}

TextList GetPascalKeys(const Value& inputs) {
    return DistinctKeys(inputs, [](const std::string& t) { return IsPascalKey(Value(t)); });
}

ListPtr GetArray(const Value& data) {
    // A list is handed back as the same shared object, so a change made through the result reaches
    // the input too.
    if (const ListPtr* list = data.As<ListPtr>()) return *list;
    return std::make_shared<List>(List{data});
}

void AppendInDictionary(Dictionary& dictionary, const Dictionary& new_dictionary, bool overwrite) {
    for (const auto& [key, value] : new_dictionary) {
        if (overwrite) {
            dictionary.insert_or_assign(key, value);
        } else {
            dictionary.try_emplace(key, value);
        }
    }
}

namespace {
// Walks lists depth first, so order decides clashes: for a list of {a: 1} and {a: 2}, a ends as 2
// with `overwrite` and as 1 without. Other kinds add nothing.
void MergeInto(Dictionary& into, const Value& inputs, bool overwrite) {
    if (const DictionaryPtr* dictionary = inputs.As<DictionaryPtr>()) {
        AppendInDictionary(into, **dictionary, overwrite);
    } else if (const ListPtr* list = inputs.As<ListPtr>()) {
        for (const Value& element : **list) MergeInto(into, element, overwrite);
    }
}
}  // namespace

DictionaryPtr GetDictionary(const Value& inputs, bool overwrite) {
    auto result = std::make_shared<Dictionary>();
    MergeInto(*result, inputs, overwrite);
    return result;
}

TextList GetMapKeys(const Value& value) {
    TextList keys;
    if (const DictionaryPtr* dictionary = value.As<DictionaryPtr>()) {
        keys.reserve((*dictionary)->size());
        for (const auto& entry : **dictionary) keys.push_back(entry.first);
    }
    return keys;
}

std::string_view Trim(std::string_view text) {
    constexpr std::string_view blanks = " \r\t\n";
    size_t start = text.find_first_not_of(blanks);
    // Text of blanks alone must leave here, as it has no last character to measure to. Otherwise,
    // for two spaces, ab and one space, start is 2, end is 3 and the length is 3 - 2 + 1 = 2.
    if (start == std::string_view::npos) return {};
    size_t end = text.find_last_not_of(blanks);
    return text.substr(start, end - start + 1);
}

}  // namespace Utils
