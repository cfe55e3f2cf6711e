/*
 * Keeps a sliding window of failure times per client key and works out from it how long a client
 * has to wait. Refused and Fail both turn the address into a key, take the lock, get the record
 * through find and drop its expired times before using it. The private helpers take no lock
 * themselves, so they must be called with it held.
 */
#include "Managers/FailureLimiter.h"

#include <arpa/inet.h>

#include <algorithm>

namespace Managers {

FailureLimiter::FailureLimiter(int failures, Clock::duration window, std::size_t clients)
    : failures_(std::max(failures, 1)),
      window_(window),
      clients_(std::max<std::size_t>(clients, 1)) {}

std::string FailureLimiter::ClientKey(std::string_view address) {
    if (address.find(':') == std::string_view::npos) return std::string(address);
    std::string text(address);
    // An IPv4 client seen through an IPv6 socket is that IPv4 address.
    if (text.starts_with("::ffff:") && text.find('.') != std::string::npos) return text.substr(7);
    unsigned char bytes[16];
    if (::inet_pton(AF_INET6, text.c_str(), bytes) != 1) return text;
    // Clearing the last 8 bytes gives every address of one /64 the same text. Mapped IPv4 text has
    // to be handled before this: its first 8 bytes are zero, so such clients would all share one
    // key.
    std::fill(bytes + 8, bytes + 16, 0);
    char shown[INET6_ADDRSTRLEN];
    if (!::inet_ntop(AF_INET6, bytes, shown, sizeof shown)) return text;
    return std::string(shown) + "/64";
}

void FailureLimiter::forget_expired(Failures& failures, Clock::time_point now) const {
    while (!failures.times.empty() && now - failures.times.front() >= window_)
        failures.times.erase(failures.times.begin());
}

void FailureLimiter::prune(Clock::time_point now) {
    // A full table is swept at most once a second: a flood of new addresses pays for a
    // sweep now and then, not for every failure.
    if (pruned_ != Clock::time_point{} && now - pruned_ < std::chrono::seconds(1)) return;
    pruned_ = now;
    for (auto it = table_.begin(); it != table_.end();) {
        forget_expired(it->second, now);
        it = it->second.times.empty() ? table_.erase(it) : std::next(it);
    }
}

FailureLimiter::Failures* FailureLimiter::find(const std::string& key, bool create,
                                               Clock::time_point now) {
    if (auto it = table_.find(key); it != table_.end()) return &it->second;
    // Sweeping may make room for a new key. If it does not, even a lookup without `create` gets
    // the shared record, so Refused holds untracked clients to the common count.
    if (table_.size() >= clients_) prune(now);
    if (table_.size() >= clients_) return &shared_;
    if (!create) return nullptr;
    return &table_[key];
}

std::optional<std::chrono::seconds> FailureLimiter::Refused(std::string_view address,
                                                            Clock::time_point now) {
    const std::string key = ClientKey(address);
    std::lock_guard guard(lock_);
    Failures* failures = find(key, false, now);
    if (!failures) return std::nullopt;
    forget_expired(*failures, now);
    if (static_cast<int>(failures->times.size()) < failures_) return std::nullopt;
    // With a limit of 10, a window of 60 s and failures at seconds 0 to 9, a check at 9.5 has 50.5
    // s left, told as 51. At 60 the first failure expires and the check passes.
    const Clock::duration left = failures->times.front() + window_ - now;
    const auto seconds = std::chrono::ceil<std::chrono::seconds>(left);
    return std::max(seconds, std::chrono::seconds(1));
}

void FailureLimiter::Fail(std::string_view address, Clock::time_point now) {
    const std::string key = ClientKey(address);
    std::lock_guard guard(lock_);
    Failures* failures = find(key, true, now);
    forget_expired(*failures, now);
    failures->times.push_back(now);
    // A failure beyond the limit pushes out the oldest time, so the wait is then measured from a
    // later one.
    while (static_cast<int>(failures->times.size()) > failures_)
        failures->times.erase(failures->times.begin());
}

}  // namespace Managers
