#pragma once
// Kind-tested reads and key lookups over dynamic values. Pure functions: they never
// change their inputs (AppendInDictionary excepted), keep no state, report no errors.

#include <optional>
#include <string>
#include <string_view>

#include "Utils/Value.h"

namespace Utils {

namespace detail {
// The empty value of each wanted kind: what a read falls back to without a default.
template <class T>
T EmptyOf() {
    if constexpr (std::is_same_v<T, ListPtr>)
        return std::make_shared<List>();
    else if constexpr (std::is_same_v<T, DictionaryPtr>)
        return std::make_shared<Dictionary>();
    else if constexpr (std::is_same_v<T, ItemList>)
        return ItemList{std::make_shared<List>()};
    else if constexpr (std::is_same_v<T, DictionaryOfDictionariesPtr>)
        return std::make_shared<DictionaryOfDictionaries>();
    else
        return T{};
}

// The held T of `v`, following one reference; nullptr when `v` is not of that kind.
template <class T>
const T* Peel(const Value& v) {
    if (const T* direct = v.As<T>()) return direct;
    if constexpr (std::is_same_v<T, std::string>) {
        if (const SharedBody* shared = v.As<SharedBody>()) return shared->text.get();
    }
    if constexpr (!std::is_same_v<T, Reference>) {
        if (const Reference* ref = v.As<Reference>(); ref && ref->target)
            return ref->target->As<T>();
    }
    return nullptr;
}
}  // namespace detail

// Kind-tested read: `inputs` when it holds a T (or refers to one), else `*_default`,
// else the empty value of the kind. T = Value asks for "any value" (anything not null).
template <class T>
T Get(const Value& inputs, const T* _default = nullptr) {
    if constexpr (std::is_same_v<T, Value>) {
        if (const Reference* ref = inputs.As<Reference>()) {
            if (ref->target && !ref->target->IsNull()) return *ref->target;
        } else if (!inputs.IsNull()) {
            return inputs;
        }
    } else {
        if (const T* held = detail::Peel<T>(inputs)) return *held;
    }
    return _default ? *_default : detail::EmptyOf<T>();
}
template <class T>
T Get(const Value& inputs, const T& _default) {
    return Get<T>(inputs, &_default);
}

bool IsKey(const Value& item);
bool IsPascalKey(const Value& item);
bool IsKey(std::string_view item);
// Header keys of configuration files: "<header>_..._start", or anything ending in "_end".
bool IsKovraKey(const Value& item, std::string_view header);

TextList GetStrings(const Value& inputs);
TextList GetStringsFilled(const Value& inputs);
TextList GetKeys(const Value& inputs);
TextList GetPascalKeys(const Value& inputs);

// The lookup behind GetValue: the first source (depth first through lists) holding one of
// `keys` decides, even when its value is null. Returns the value and whether it was found.
template <class T>
std::pair<T, bool> get_value(const TextList& keys, const Value& inputs,
                             const T* _default = nullptr) {
    if (const ListPtr* list = inputs.As<ListPtr>()) {
        for (const Value& element : **list) {
            auto found = get_value<T>(keys, element, nullptr);
            if (found.second) return found;
        }
    } else if (const DictionaryPtr* dictionary = inputs.As<DictionaryPtr>()) {
        for (const std::string& key : keys) {
            auto it = (*dictionary)->find(key);
            if (it != (*dictionary)->end()) return {Get<T>(it->second), true};
        }
    }
    return {_default ? *_default : detail::EmptyOf<T>(), false};
}

template <class T>
T GetValue(const Value& keys, const Value& inputs, const T* _default = nullptr) {
    return get_value<T>(GetKeys(keys), inputs, _default).first;
}
template <class T>
T GetValue(const Value& keys, const Value& inputs, const T& _default) {
    return GetValue<T>(keys, inputs, &_default);
}

// The element at `i` of `arguments` as a reference when it holds a T; else `_default`.
template <class T>
Value GetArgument(const Value& arguments, long i, const Value& _default = Value()) {
    const ListPtr* list = arguments.As<ListPtr>();
    if (!list || i < 0 || static_cast<size_t>(i) >= (*list)->size()) return _default;
    const Value& element = (**list)[static_cast<size_t>(i)];
    if (element.IsNull()) return _default;
    if (const Reference* ref = element.As<Reference>()) {
        if constexpr (std::is_same_v<T, Value>)
            return element;
        else if (ref->target && ref->target->Is<T>())
            return element;
        return _default;
    }
    if constexpr (std::is_same_v<T, Value>)
        return MakeReference(element);
    else if (element.Is<T>())
        return MakeReference(element);
    return _default;
}

// A reference to a fresh copy of `value`.
inline Value GetPointer(const Value& value) { return MakeReference(value); }

// A list stays as it is; anything else (null included) becomes a list of one.
ListPtr GetArray(const Value& data);

DictionaryPtr GetDictionary(const Value& inputs, bool overwrite);
void AppendInDictionary(Dictionary& dictionary, const Dictionary& new_dictionary, bool overwrite);
TextList GetMapKeys(const Value& value);

// Without space, carriage return, tab and line feed at either end: a view into `text`.
std::string_view Trim(std::string_view text);

}  // namespace Utils
