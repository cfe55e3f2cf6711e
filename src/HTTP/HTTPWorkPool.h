#pragma once
// The threads that do a server's CPU-heavy work (rendering, compression) apart from its
// network threads, so that a static file never waits behind a render. Bounded twice: a fixed
// number of threads, and a queue of jobs waiting for them that refuses more once full.

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace HTTP {

class HTTPWorkPool {
  public:
    // `threads` workers (0: one per core), started with the first job; at most `queue_limit`
    // jobs wait for them.
    HTTPWorkPool(unsigned threads, std::size_t queue_limit);
    // Stop.
    ~HTTPWorkPool();
    HTTPWorkPool(const HTTPWorkPool&) = delete;
    HTTPWorkPool& operator=(const HTTPWorkPool&) = delete;

    // Queues `job` for a worker. False, and `job` is left untouched, when the queue is full or
    // the pool has stopped. Thread-safe.
    bool Submit(std::function<void()>& job);
    // Drops the jobs still queued (destroying them unrun), lets the running ones finish and
    // joins the workers; Submit refuses from then on. Thread-safe; not from a worker.
    void Stop();

  private:
    void work();

    const unsigned threads_wanted_;
    const std::size_t queue_limit_;
    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<std::function<void()>> queue_;
    std::vector<std::thread> threads_;
    bool stopped_ = false;
};

}  // namespace HTTP
