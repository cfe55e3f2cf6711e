/*
 * Compares dynamic values by kind first and then by content. Containers behind shared pointers go
 * through one helper, whose element comparison comes back to Value's operator for nested values.
 */
#include "Utils/Value.h"

namespace Utils {

namespace {
// The same pointer is equal without a look inside, so a list holding a Function equals itself but
// not a separate list with the same items.
template <class P>
bool SameContent(const P& a, const P& b) {
    if (a == b) return true;
    if (!a || !b) return false;
    return *a == *b;
}
}  // namespace

bool Value::operator==(const Value& other) const {
    // No conversion between kinds: the integer 1 and the floating 1.0 differ. The std::get below
    // also relies on this check, as it throws on another kind.
    if (data_.index() != other.data_.index()) return false;
    return std::visit(
        [&](const auto& mine) -> bool {
            using T = std::decay_t<decltype(mine)>;
            const T& theirs = std::get<T>(other.data_);
            if constexpr (std::is_same_v<T, ListPtr> || std::is_same_v<T, DictionaryPtr> ||
                          std::is_same_v<T, DictionaryOfDictionariesPtr>) {
                return SameContent(mine, theirs);
            } else if constexpr (std::is_same_v<T, ItemList>) {
                return SameContent(mine.items, theirs.items);
            } else if constexpr (std::is_same_v<T, Reference>) {
                return SameContent(mine.target, theirs.target);
            } else if constexpr (std::is_same_v<T, Function>) {
                // Functions have no comparable identity; no two are equal.
                return false;
            } else if constexpr (std::is_same_v<T, ListenerPtr>) {
                return mine == theirs;
            } else {
                return mine == theirs;
            }
        },
        data_);
}

}  // namespace Utils
