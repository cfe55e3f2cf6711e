#pragma once
// Counts failed password checks per client and stops a client that fails too often: after
// `failures` failures within `window`, its checks are refused until the oldest of them has
// left the window. The memory is bounded: at most `clients` clients are tracked one by one;
// when that many are, failures of clients not yet tracked share one common count, so a flood
// from many addresses is stopped as one client. Safe to call from any thread.

#include <chrono>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace Managers {

class FailureLimiter {
  public:
    using Clock = std::chrono::steady_clock;

    static constexpr int kFailures = 10;
    static constexpr std::chrono::seconds kWindow{60};
    static constexpr std::size_t kClients = 16384;

    explicit FailureLimiter(int failures = kFailures, Clock::duration window = kWindow,
                            std::size_t clients = kClients);

    // How long the client at `address` must wait before its next check, in whole seconds
    // (at least 1); nothing when it may be checked now.
    std::optional<std::chrono::seconds> Refused(std::string_view address, Clock::time_point now);
    // Counts one failed check of the client at `address`.
    void Fail(std::string_view address, Clock::time_point now);

    // The key a client is counted under: an IPv6 address by its /64 (one host's share of
    // a network), anything else as it stands.
    static std::string ClientKey(std::string_view address);

  private:
    struct Failures {
        // The times of the latest failures, oldest first; never more than the limit.
        std::vector<Clock::time_point> times;
    };
    Failures* find(const std::string& key, bool create, Clock::time_point now);
    void forget_expired(Failures& failures, Clock::time_point now) const;
    void prune(Clock::time_point now);

    const int failures_;
    const Clock::duration window_;
    const std::size_t clients_;
    std::mutex lock_;
    std::unordered_map<std::string, Failures> table_;
    Failures shared_;
    Clock::time_point pruned_{};
};

}  // namespace Managers
