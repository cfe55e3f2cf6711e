#include "Managers/AccessCache.h"

#include <algorithm>

namespace Managers {

AccessCache::AccessCache(Clock::duration lifetime, std::size_t entries)
    : lifetime_(lifetime), entries_(std::max<std::size_t>(entries, 1)) {}

std::optional<std::string> AccessCache::Find(std::string_view digest, Clock::time_point now) {
    // The digests are keyed with a secret: how long a comparison takes tells nothing of
    // the credentials behind them.
    std::lock_guard guard(lock_);
    auto it = table_.find(std::string(digest));
    if (it == table_.end()) return std::nullopt;
    if (now >= it->second.expires) {
        table_.erase(it);
        return std::nullopt;
    }
    return it->second.user;
}

void AccessCache::Keep(std::string_view digest, std::string user, Clock::time_point now) {
    std::lock_guard guard(lock_);
    std::string key(digest);
    if (!table_.contains(key) && table_.size() >= entries_) {
        // Entries are added only after a slow hash: a sweep here is cheap beside it.
        std::erase_if(table_, [now](const auto& entry) { return now >= entry.second.expires; });
        if (table_.size() >= entries_) {
            auto soonest = std::min_element(
                table_.begin(), table_.end(),
                [](const auto& a, const auto& b) { return a.second.expires < b.second.expires; });
            table_.erase(soonest);
        }
    }
    table_.insert_or_assign(std::move(key), Entry{std::move(user), now + lifetime_});
}

}  // namespace Managers
