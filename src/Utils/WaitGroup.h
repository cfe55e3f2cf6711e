#pragma once
// Counts running servers; Wait returns once the count is back at zero.

#include <condition_variable>
#include <mutex>

namespace Utils {

class WaitGroup {
  public:
    void Add(int delta = 1) {
        std::lock_guard lock(mutex_);
        count_ += delta;
        if (count_ <= 0) changed_.notify_all();
    }
    void Done() { Add(-1); }
    // Blocks until the count is zero; returns at once when nothing was ever added.
    void Wait() {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [this] { return count_ <= 0; });
    }
    int Count() {
        std::lock_guard lock(mutex_);
        return count_;
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    int count_ = 0;
};

}  // namespace Utils
