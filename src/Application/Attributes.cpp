#include "Application/Attributes.h"

#include <algorithm>
#include <utility>

#include "Utils/Check.h"
#include "Utils/Patterns.h"
#include "Utils/Text.h"
#include "Utils/Utils.h"

namespace Application {

namespace {

// Attribute sources come from site configuration; a source nested deeper than any sensible
// one is cut off here so a hostile file cannot exhaust the stack.
constexpr int kMaxSourceDepth = 64;

bool Contains(const Utils::TextList& list, std::string_view text) {
    return std::find(list.begin(), list.end(), text) != list.end();
}

// Any run of characters other than ASCII letters and digits becomes one "-", then all of it
// goes to lower case: data_i18n -> data-i18n, "Data Status" -> data-status.
std::string ConvertName(std::string_view key) {
    std::string name =
        Utils::Patterns.Replace(key, Utils::Patterns.RE_ATTRIBUTE_BAD_SET_CHARACTERS, "-");
    return Utils::AsciiLower(name);
}

bool StartsWith(std::string_view text, std::string_view prefix) {
    return text.substr(0, prefix.size()) == prefix;
}

}  // namespace

Attributes::Attributes(Models::KovraModel kovra) : kovra(kovra) {}

std::unique_ptr<Attributes> NewAttributes(Models::KovraModel kovra) {
    return std::make_unique<Attributes>(kovra);
}

std::string Attributes::Create(const Utils::Value& attributes, const Utils::Value& included,
                               const Utils::Value& excluded) {
    std::string text;
    process(attributes, included, excluded,
            [&text](const std::string& name, const std::string& value, bool has_value) {
                text += ' ';
                text += name;
                if (!has_value) return;
                text += "=\"";
                // A double quote would end the attribute early; the page's scripts decode
                // such values, so the whole value travels as Base64 instead of escaped.
                if (value.find('"') != std::string::npos) {
                    text += Utils::Base64Encode(value);
                } else {
                    text += value;
                }
                text += '"';
            });
    return text;
}

void Attributes::process(const Utils::Value& attributes, const Utils::Value& included,
                         const Utils::Value& excluded, const Callback& callback) const {
    process_fixed(attributes, Utils::GetPascalKeys(included), Utils::GetPascalKeys(excluded),
                  callback);
}

void Attributes::process_fixed(const Utils::Value& attributes, const Utils::TextList& included,
                               const Utils::TextList& excluded, const Callback& callback) const {
    walk(attributes, included, excluded, callback, 0);
}

void Attributes::walk(const Utils::Value& attributes, const Utils::TextList& included,
                      const Utils::TextList& excluded, const Callback& callback, int depth) const {
    if (depth > kMaxSourceDepth) return;
    if (const Utils::ListPtr* list = attributes.As<Utils::ListPtr>()) {
        for (const Utils::Value& element : **list) {
            walk(element, included, excluded, callback, depth + 1);
        }
        return;
    }
    const Utils::DictionaryPtr* dictionary = attributes.As<Utils::DictionaryPtr>();
    if (!dictionary) return;
    for (const auto& [key, value] : **dictionary) {
        std::string name = ConvertName(key);
        if (!included.empty() && !Contains(included, name)) continue;
        if (!excluded.empty() && Contains(excluded, name)) continue;
        bool has_value = !value.IsNull();
        // Only the attributes HTML writes without a value make sense bare; any other
        // attribute without a value is left out rather than written as name="null".
        if (!has_value && !Contains(without_values, name)) continue;
        if (!Contains(normals, name) && !StartsWith(name, "data-") && !StartsWith(name, "aria-")) {
            name.insert(0, "data-");
        }
        callback(name, has_value ? Utils::ToString(value) : std::string(), has_value);
    }
}

Utils::TextList GetClasses(const Utils::Value& classes) {
    if (const Utils::TextList* list = classes.As<Utils::TextList>()) return *list;
    const std::string* text = classes.As<std::string>();
    if (!text) return {};
    // Split at runs of spaces only; tabs and line breaks stay inside a piece (and make it
    // fail the key check later). Leading/trailing spaces leave empty pieces.
    Utils::TextList pieces;
    const RE2& spaces = Utils::Patterns.RE_SPACES;
    re2::StringPiece input(text->data(), text->size());
    size_t position = 0;
    re2::StringPiece found;
    while (position <= input.size() &&
           spaces.Match(input, position, input.size(), RE2::UNANCHORED, &found, 1)) {
        size_t start = static_cast<size_t>(found.data() - input.data());
        pieces.emplace_back(input.data() + position, start - position);
        position = start + found.size();
    }
    pieces.emplace_back(input.data() + position, input.size() - position);
    return pieces;
}

std::string JoinClasses(const Utils::List& sets) {
    Utils::TextList names;
    for (const Utils::Value& set : sets) {
        Utils::TextList piece = GetClasses(set);
        names.insert(names.end(), std::make_move_iterator(piece.begin()),
                     std::make_move_iterator(piece.end()));
    }
    std::string text;
    for (const std::string& name : Utils::GetPascalKeys(Utils::Value(std::move(names)))) {
        if (!text.empty()) text += ' ';
        text += name;
    }
    return text;
}

void AttributesRemove(Utils::Dictionary& attributes, const Utils::TextList& keys) {
    for (const std::string& key : keys) attributes.erase(key);
}

}  // namespace Application
