#pragma once
// The deadlines of the connections of one event loop, watched by one sweeping timer. A
// connection moves its deadline with a plain store at every step of a request instead of
// arming and cancelling a timer of its own each time, which would cost a timer operation and
// a completion per step; a sweep ends whatever is overdue. A deadline therefore fires up to
// one sweep period late, a small fraction of the shortest timeout.
//
// The timer runs only while connections are registered: an idle server never wakes up.

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>

namespace HTTP {

class HTTPDeadlines : public std::enable_shared_from_this<HTTPDeadlines> {
  public:
    using Clock = std::chrono::steady_clock;

    // A watched connection. It unregisters itself (Remove) before any of its parts goes.
    class Entry {
      public:
        virtual ~Entry() = default;

      protected:
        // Called by a sweep, possibly on another thread, with the registry locked: ends the
        // entry's pending operation when its deadline is not after `now`. It must not call
        // Add or Remove.
        virtual void Expire(Clock::time_point now) = 0;
        // Called once when the server shuts down gracefully (Drain), or at Add when that has
        // already happened; possibly on another thread, with the registry locked. It must not
        // call Add or Remove.
        virtual void Drain() {}

      private:
        friend class HTTPDeadlines;
        Entry* prev_ = nullptr;
        Entry* next_ = nullptr;
        bool listed_ = false;
    };

    // Sweeps on `ioc` every `period`.
    HTTPDeadlines(boost::asio::io_context& ioc, std::chrono::milliseconds period);

    // Thread-safe. Remove of an entry not listed does nothing.
    void Add(Entry* entry);
    void Remove(Entry* entry);
    // Thread-safe: tells every listed entry, and every entry added from now on, that the
    // server is shutting down.
    void Drain();
    // How many entries are listed now. Thread-safe, without a lock: read on every accept of
    // the server's other loops.
    std::size_t Count() const { return count_.load(std::memory_order_relaxed); }

    // A quarter of the shortest timeout, between 5 ms and half a second.
    static std::chrono::milliseconds PeriodFor(std::chrono::milliseconds shortest_timeout);

  private:
    void wait(std::shared_ptr<boost::asio::steady_timer> timer);
    void sweep(const std::shared_ptr<boost::asio::steady_timer>& timer);

    boost::asio::io_context& ioc_;
    const std::chrono::milliseconds period_;
    std::mutex mutex_;
    Entry* first_ = nullptr;
    // Changed under mutex_ only.
    std::atomic<std::size_t> count_{0};
    bool sweeping_ = false;
    bool draining_ = false;
};

}  // namespace HTTP
