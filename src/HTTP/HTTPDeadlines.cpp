#include "HTTP/HTTPDeadlines.h"

#include <algorithm>

namespace HTTP {

HTTPDeadlines::HTTPDeadlines(boost::asio::io_context& ioc, std::chrono::milliseconds period)
    : ioc_(ioc), period_(period) {}

std::chrono::milliseconds HTTPDeadlines::PeriodFor(std::chrono::milliseconds shortest_timeout) {
    return std::clamp(shortest_timeout / 4, std::chrono::milliseconds(5),
                      std::chrono::milliseconds(500));
}

void HTTPDeadlines::Add(Entry* entry) {
    std::lock_guard lock(mutex_);
    if (entry->listed_) return;
    if (!sweeping_) {
        // The timer lives in its own pending wait: when the event loop goes, so does it. Out
        // of memory here, nothing has changed yet.
        wait(std::make_shared<boost::asio::steady_timer>(ioc_));
        sweeping_ = true;
    }
    entry->listed_ = true;
    entry->prev_ = nullptr;
    entry->next_ = first_;
    if (first_) first_->prev_ = entry;
    first_ = entry;
    count_.store(count_.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    // A connection accepted just before the acceptor closed still learns of the shutdown.
    if (draining_) entry->Drain();
}

void HTTPDeadlines::Drain() {
    std::lock_guard lock(mutex_);
    if (draining_) return;
    draining_ = true;
    for (Entry* entry = first_; entry; entry = entry->next_) entry->Drain();
}

void HTTPDeadlines::Remove(Entry* entry) {
    std::lock_guard lock(mutex_);
    if (!entry->listed_) return;
    entry->listed_ = false;
    if (entry->prev_)
        entry->prev_->next_ = entry->next_;
    else
        first_ = entry->next_;
    if (entry->next_) entry->next_->prev_ = entry->prev_;
    entry->prev_ = entry->next_ = nullptr;
    count_.store(count_.load(std::memory_order_relaxed) - 1, std::memory_order_relaxed);
}

void HTTPDeadlines::wait(std::shared_ptr<boost::asio::steady_timer> timer) {
    timer->expires_after(period_);
    auto& waiting = *timer;
    waiting.async_wait(
        [self = shared_from_this(), timer = std::move(timer)](boost::system::error_code ec) {
            if (!ec) self->sweep(timer);
        });
}

void HTTPDeadlines::sweep(const std::shared_ptr<boost::asio::steady_timer>& timer) {
    std::lock_guard lock(mutex_);
    if (!first_) {
        sweeping_ = false;
        return;
    }
    const Clock::time_point now = Clock::now();
    // Expire never adds or removes: an entry on its way out waits in Remove for this lock,
    // whole until then.
    for (Entry* entry = first_; entry; entry = entry->next_) entry->Expire(now);
    try {
        wait(timer);
    } catch (...) {
        // Out of memory: the next connection to come starts the sweeps again.
        sweeping_ = false;
        throw;
    }
}

}  // namespace HTTP
