#include "Managers/PageStore.h"

#include <algorithm>
#include <atomic>
#include <utility>

namespace Managers {

namespace {

std::atomic<std::uint64_t> found_pages{0};
std::atomic<std::uint64_t> missing_pages{0};
std::atomic<std::uint64_t> stale_pages{0};
std::atomic<std::uint64_t> evicted_pages{0};
std::atomic<std::int64_t> held_bytes{0};

}  // namespace

PageStoreTotals GetPageStoreTotals() {
    PageStoreTotals totals;
    const std::uint64_t found = found_pages.load(std::memory_order_relaxed);
    const std::uint64_t stale = std::min(found, stale_pages.load(std::memory_order_relaxed));
    totals.hits = found - stale;
    totals.misses = missing_pages.load(std::memory_order_relaxed) + stale;
    totals.evictions = evicted_pages.load(std::memory_order_relaxed);
    totals.bytes = static_cast<std::uint64_t>(
        std::max<std::int64_t>(0, held_bytes.load(std::memory_order_relaxed)));
    return totals;
}

std::size_t PageStore::Page::Bytes() const {
    // The strings' own bytes, plus a fixed charge for the objects around them, so that a
    // store of many tiny pages is bounded too.
    constexpr std::size_t kOverhead = 256;
    constexpr std::size_t kPerObservation = sizeof(Modules::Quirlo::FileObservation) + 32;
    std::size_t total =
        sizeof(Page) + kOverhead + key.size() + body.size() + mime.size() + etag.size();
    for (const auto& observation : observations) {
        total += kPerObservation + observation.path.size() + observation.answer.size();
    }
    return total;
}

PageStore::PageStore(std::size_t capacity) : capacity_(capacity) {}

PageStore::~PageStore() {
    held_bytes.fetch_sub(static_cast<std::int64_t>(bytes_), std::memory_order_relaxed);
}

std::shared_ptr<const PageStore::Page> PageStore::Find(std::string_view key) {
    std::lock_guard<std::mutex> guard(lock_);
    const auto found = index_.find(key);
    if (found == index_.end()) {
        missing_pages.fetch_add(1, std::memory_order_relaxed);
        return nullptr;
    }
    found_pages.fetch_add(1, std::memory_order_relaxed);
    order_.splice(order_.begin(), order_, found->second);
    return *found->second;
}

void PageStore::Keep(std::shared_ptr<const Page> page) {
    if (!page) return;
    const std::size_t size = page->Bytes();
    if (size > capacity_) return;
    std::lock_guard<std::mutex> guard(lock_);
    if (const auto found = index_.find(page->key); found != index_.end()) erase(found->second);
    while (!order_.empty() && bytes_ + size > capacity_) {
        erase(std::prev(order_.end()));
        evicted_pages.fetch_add(1, std::memory_order_relaxed);
    }
    order_.push_front(std::move(page));
    index_.emplace(order_.front()->key, order_.begin());
    bytes_ += size;
    held_bytes.fetch_add(static_cast<std::int64_t>(size), std::memory_order_relaxed);
}

void PageStore::Forget(const std::shared_ptr<const Page>& page) {
    if (!page) return;
    std::lock_guard<std::mutex> guard(lock_);
    const auto found = index_.find(page->key);
    stale_pages.fetch_add(1, std::memory_order_relaxed);
    if (found != index_.end() && *found->second == page) erase(found->second);
}

void PageStore::erase(Order::iterator position) {
    const std::size_t size = (*position)->Bytes();
    bytes_ -= size;
    held_bytes.fetch_sub(static_cast<std::int64_t>(size), std::memory_order_relaxed);
    index_.erase((*position)->key);
    order_.erase(position);
}

std::size_t PageStore::bytes() const {
    std::lock_guard<std::mutex> guard(lock_);
    return bytes_;
}

std::size_t PageStore::count() const {
    std::lock_guard<std::mutex> guard(lock_);
    return order_.size();
}

}  // namespace Managers
