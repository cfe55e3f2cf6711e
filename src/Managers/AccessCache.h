#pragma once
// Credentials that passed a password check a short while ago, so that the many requests a
// browser sends with them do not pay for a slow hash each. Kept under the digest of the
// credentials (CredentialDigest), never the credentials themselves; bounded in number and in
// time. Safe to call from any thread.

#include <chrono>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace Managers {

class AccessCache {
  public:
    using Clock = std::chrono::steady_clock;

    static constexpr std::chrono::seconds kLifetime{120};
    static constexpr std::size_t kEntries = 4096;

    explicit AccessCache(Clock::duration lifetime = kLifetime, std::size_t entries = kEntries);

    // The user the credentials of digest `digest` were found to be, while that is at most
    // the lifetime ago.
    std::optional<std::string> Find(std::string_view digest, Clock::time_point now);
    // Remembers that the credentials of `digest` are `user`'s, from `now` on. When the cache
    // is full, expired entries go first, then the one that expires soonest.
    void Keep(std::string_view digest, std::string user, Clock::time_point now);

  private:
    struct Entry {
        std::string user;
        Clock::time_point expires;
    };
    const Clock::duration lifetime_;
    const std::size_t entries_;
    std::mutex lock_;
    std::unordered_map<std::string, Entry> table_;
};

}  // namespace Managers
