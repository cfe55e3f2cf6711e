#pragma once
// The dynamic value: what configuration, attributes, variables and responses
// are made of. Lists and dictionaries are shared on copy (two holders of one
// dictionary see each other's changes); everything else copies.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace Utils {

class Value;

using Text = std::string;
using List = std::vector<Value>;
// A list of texts typed as such: never the same kind as a list that happens to hold texts.
using TextList = std::vector<std::string>;
// The order of std::less<> (bytes compared as unsigned char, a prefix first), decided on the
// first byte where the keys differ there, as most do: a call of memcmp for every node of
// every lookup was a visible part of each request. Transparent, so that lookups take a
// string_view without building a string.
struct KeyOrder {
    using is_transparent = void;
    bool operator()(std::string_view a, std::string_view b) const noexcept {
        if (!a.empty() && !b.empty() && a.front() != b.front())
            return static_cast<unsigned char>(a.front()) < static_cast<unsigned char>(b.front());
        return a < b;
    }
};
using Dictionary = std::map<std::string, Value, KeyOrder>;
using ListPtr = std::shared_ptr<List>;
using DictionaryPtr = std::shared_ptr<Dictionary>;

// Raw bytes (file contents sent as they are); never a text for a kind-tested read.
struct Bytes {
    std::string data;
    bool operator==(const Bytes&) const = default;
};

// A body made once and sent to many (a stored page, a compressed file): copies share the
// one text, which nobody changes once it is made. Read as its text wherever a text is asked
// for (Get<std::string>), compared and encoded by its content.
struct SharedBody {
    std::shared_ptr<const std::string> text;
    bool operator==(const SharedBody& other) const {
        if (text == other.text) return true;
        return text && other.text && *text == *other.text;
    }
};

// A program function: takes a list of arguments, returns one value.
struct Function {
    std::function<Value(const List&)> call;
};

// The ordered items of an element tree, a kind of its own beside lists.
struct ItemList {
    std::shared_ptr<List> items;
};

// Language name -> (sentence key -> sentence).
using DictionaryOfDictionaries = std::map<std::string, Dictionary, KeyOrder>;
using DictionaryOfDictionariesPtr = std::shared_ptr<DictionaryOfDictionaries>;

// The request handler an HTTP server calls; defined by the HTTP layer.
struct Listener;
using ListenerPtr = std::shared_ptr<const Listener>;

// A reference to a value (optional defaults and arguments). A null target is a null reference.
struct Reference {
    std::shared_ptr<Value> target;
};

// Kinds in the order of the variant below.
enum class Kind {
    Null,
    Flag,
    Float,    // floating number: every JSON number
    Integer,  // the system's integer (int): status codes, indexes
    Int64,    // a 64-bit integer: file sizes and times
    Text,
    Bytes,
    List,
    TextList,
    Dictionary,
    Function,
    ItemList,
    DictionaryOfDictionaries,
    Listener,
    Reference,
    SharedBody,
};

class Value {
  public:
    using Storage = std::variant<std::monostate, bool, double, int, std::int64_t, std::string,
                                 Bytes, ListPtr, TextList, DictionaryPtr, Function, ItemList,
                                 DictionaryOfDictionariesPtr, ListenerPtr, Reference, SharedBody>;

    Value() = default;
    Value(std::nullptr_t) {}
    Value(bool v) : data_(v) {}
    Value(double v) : data_(v) {}
    Value(int v) : data_(v) {}
    Value(std::int64_t v) : data_(v) {}
    Value(std::string v) : data_(std::move(v)) {}
    Value(std::string_view v) : data_(std::string(v)) {}
    Value(const char* v) : data_(std::string(v)) {}
    Value(Bytes v) : data_(std::move(v)) {}
    // A list value; a null pointer becomes an empty list.
    Value(ListPtr v) : data_(v ? std::move(v) : std::make_shared<List>()) {}
    Value(List v) : data_(std::make_shared<List>(std::move(v))) {}
    Value(TextList v) : data_(std::move(v)) {}
    Value(DictionaryPtr v) : data_(v ? std::move(v) : std::make_shared<Dictionary>()) {}
    Value(Dictionary v) : data_(std::make_shared<Dictionary>(std::move(v))) {}
    Value(Function v) : data_(std::move(v)) {}
    Value(ItemList v) : data_(v.items ? std::move(v) : ItemList{std::make_shared<List>()}) {}
    Value(DictionaryOfDictionariesPtr v) : data_(std::move(v)) {}
    Value(ListenerPtr v) : data_(std::move(v)) {}
    Value(Reference v) : data_(std::move(v)) {}
    // A null text becomes an empty one.
    Value(SharedBody v)
        : data_(v.text ? std::move(v) : SharedBody{std::make_shared<const std::string>()}) {}

    Kind kind() const { return static_cast<Kind>(data_.index()); }
    bool IsNull() const { return kind() == Kind::Null; }

    // True when the value holds exactly the C++ type T (one of Storage's alternatives).
    template <class T>
    bool Is() const {
        return std::holds_alternative<T>(data_);
    }
    // The held T, or nullptr when the value is of another kind.
    template <class T>
    const T* As() const {
        return std::get_if<T>(&data_);
    }
    template <class T>
    T* As() {
        return std::get_if<T>(&data_);
    }

    const Storage& storage() const { return data_; }

    // Structural equality (shared containers compare by content).
    bool operator==(const Value& other) const;

  private:
    Storage data_;
};

// Shorthands that keep building values readable.
inline Value MakeList(List items = {}) { return Value(std::make_shared<List>(std::move(items))); }
inline Value MakeDictionary(Dictionary entries = {}) {
    return Value(std::make_shared<Dictionary>(std::move(entries)));
}
inline Value MakeReference(Value v) {
    return Value(Reference{std::make_shared<Value>(std::move(v))});
}

}  // namespace Utils
