#pragma once
// Polling a condition instead of sleeping a fixed time: a busy machine makes tests slow,
// never flaky.

#include <chrono>
#include <thread>

namespace testwait {

// Polls `condition` every 10 ms until it holds; false when `timeout` passed first.
template <class Condition>
bool Eventually(Condition condition,
                std::chrono::milliseconds timeout = std::chrono::milliseconds(20'000)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return condition();
}

}  // namespace testwait
