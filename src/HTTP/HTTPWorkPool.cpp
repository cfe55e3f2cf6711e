#include "HTTP/HTTPWorkPool.h"

namespace HTTP {

HTTPWorkPool::HTTPWorkPool(unsigned threads, std::size_t queue_limit)
    : threads_wanted_(threads ? threads : std::max(1u, std::thread::hardware_concurrency())),
      queue_limit_(queue_limit) {}

HTTPWorkPool::~HTTPWorkPool() { Stop(); }

bool HTTPWorkPool::Submit(std::function<void()>& job) {
    std::lock_guard lock(mutex_);
    if (stopped_ || queue_.size() >= queue_limit_) return false;
    // An idle server holds no workers: they come with the first job.
    if (threads_.empty()) {
        try {
            for (unsigned i = 0; i < threads_wanted_; ++i)
                threads_.emplace_back([this] { work(); });
        } catch (...) {
            // Whatever threads started serve the queue; none at all refuses the job.
            if (threads_.empty()) return false;
        }
    }
    queue_.push_back(std::move(job));
    ready_.notify_one();
    return true;
}

void HTTPWorkPool::Stop() {
    std::deque<std::function<void()>> dropped;
    std::vector<std::thread> threads;
    {
        std::lock_guard lock(mutex_);
        stopped_ = true;
        dropped.swap(queue_);
        threads.swap(threads_);
    }
    ready_.notify_all();
    // The jobs hold their connections: they are let go outside the lock.
    dropped.clear();
    for (std::thread& thread : threads) thread.join();
}

void HTTPWorkPool::work() {
    for (;;) {
        std::function<void()> job;
        {
            std::unique_lock lock(mutex_);
            ready_.wait(lock, [this] { return stopped_ || !queue_.empty(); });
            if (queue_.empty()) return;
            job = std::move(queue_.front());
            queue_.pop_front();
        }
        try {
            job();
        } catch (...) {
            // A job answers for its own failures; one that throws anyway costs only itself.
        }
    }
}

}  // namespace HTTP
