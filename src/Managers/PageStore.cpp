/*
 * Holds finished pages in a list ordered by use, with two indexes of list positions: one by full
 * key, one by quick key. Keep puts a page in and makes room, Find and FindQuick move a hit to the
 * front, and Coded attaches compressed bodies whose size is charged to the page. Pages leave a
 * living store through erase, which keeps the list, both indexes and the byte counts in step. The
 * process-wide totals are atomics, apart from the lock of each store.
 */
#include "Managers/PageStore.h"

#include <algorithm>
#include <atomic>
#include <utility>

namespace Managers {

namespace {

// Pages kept under one quick key (the same document with other values of the placeholders
// its template names): past it the oldest go, so that a scan for one stays short.
constexpr std::size_t kPagesPerQuickKey = 8;

// Index into a page's three compressed forms; Coded turns the identity away before asking, so it
// does not reach the last slot.
std::size_t CodingSlot(HTTP::ContentCoding coding) {
    switch (coding) {
        case HTTP::ContentCoding::Gzip:
            return 0;
        case HTTP::ContentCoding::Zstd:
            return 1;
        default:
            return 2;
    }
}

// Shared by all stores. Relaxed order is enough, as these are plain counts and no other data is
// published through them.
std::atomic<std::uint64_t> found_pages{0};
std::atomic<std::uint64_t> missing_pages{0};
std::atomic<std::uint64_t> stale_pages{0};
std::atomic<std::uint64_t> unread_pages{0};
std::atomic<std::uint64_t> evicted_pages{0};
std::atomic<std::int64_t> held_bytes{0};

}  // namespace

// A page found and then forgotten as stale was counted as found, so it is moved over: 10 found, 3
// stale and 4 missing give 7 hits and 7 misses.
PageStoreTotals GetPageStoreTotals() {
    PageStoreTotals totals;
    const std::uint64_t found = found_pages.load(std::memory_order_relaxed);
    // The counters are read one after another while others change them; the minimum keeps the
    // unsigned subtraction from wrapping.
    const std::uint64_t stale = std::min(found, stale_pages.load(std::memory_order_relaxed));
    totals.hits = found - stale;
    totals.unread = unread_pages.load(std::memory_order_relaxed);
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
    std::size_t total = sizeof(Page) + kOverhead + key.size() + quick.size() + body.size() +
                        mime.size() + etag.size();
    for (const auto& observation : observations) {
        total += kPerObservation + observation.path.size() + observation.answer.size();
    }
    for (const auto& [name, text] : named) total += 64 + name.size() + text.size();
    return total;
}

PageStore::PageStore(std::size_t capacity) : capacity_(capacity) {}

PageStore::~PageStore() {
    // The pages go with the list and not through erase, so their bytes leave the process total
    // here in one step.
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
    // Splicing relinks the node without moving it, so the positions held in both indexes stay
    // valid.
    order_.splice(order_.begin(), order_, found->second);
    return *found->second;
}

void PageStore::Keep(std::shared_ptr<const Page> page,
                     std::shared_ptr<const Utils::PathStamps> stamps) {
    if (!page) return;
    // Measured before the lock is taken, as it walks the observations and the named values.
    const std::size_t size = page->Bytes();
    if (size > capacity_) return;
    std::lock_guard<std::mutex> guard(lock_);
    // The old page must go first: emplace below would not replace its entry, and its bytes would
    // count against the new page.
    if (const auto found = index_.find(page->key); found != index_.end()) erase(found->second);
    if (!page->quick.empty()) {
        // Pages of the same quick key whose files changed are what this one replaces; the
        // oldest go past the bound.
        auto [first, last] = quick_.equal_range(page->quick);
        // Collected first and erased afterwards, because erase removes entries from quick_, the
        // very range being walked.
        std::vector<Order::iterator> gone;
        std::size_t kept = 0;
        for (auto it = first; it != last; ++it) {
            const auto& held = (*it->second)->stamps_;
            // A page without stamps counts as gone too, since FindQuick could not return it.
            if (held && held->Holds())
                ++kept;
            else
                gone.push_back(it->second);
        }
        // Leaves room for the new page within the bound: with 8 still current one goes, and 7 plus
        // the new one make 8 again.
        for (auto it = first; it != last && kept >= kPagesPerQuickKey; ++it) {
            if (std::find(gone.begin(), gone.end(), it->second) != gone.end()) continue;
            gone.push_back(it->second);
            --kept;
        }
        for (Order::iterator position : gone) erase(position);
    }
    // Takes pages from the least used end. With a capacity of 1000, 900 held and a new page of
    // 300, it goes on until at most 700 are held; the size check above makes sure an empty store
    // has room.
    while (!order_.empty() && bytes_ + size > capacity_) {
        erase(std::prev(order_.end()));
        evicted_pages.fetch_add(1, std::memory_order_relaxed);
    }
    page->stamps_ = std::move(stamps);
    // The charge starts at the page's own size and grows in Coded; erase gives back exactly this
    // amount.
    page->charged_ = size;
    order_.push_front(std::move(page));
    // The views are taken from the page in the list, since `page` has been moved from; they last
    // as long as the list holds the page.
    index_.emplace(order_.front()->key, order_.begin());
    if (!order_.front()->quick.empty()) quick_.emplace(order_.front()->quick, order_.begin());
    bytes_ += size;
    held_bytes.fetch_add(static_cast<std::int64_t>(size), std::memory_order_relaxed);
}

// Both the stamps and `fits` are tested under the lock, so `fits` must not call back into this
// store.
std::shared_ptr<const PageStore::Page> PageStore::FindQuick(
    std::string_view quick, const std::function<bool(const Page&)>& fits) {
    std::lock_guard<std::mutex> guard(lock_);
    auto [first, last] = quick_.equal_range(quick);
    for (auto it = first; it != last; ++it) {
        const Page& page = **it->second;
        if (!page.stamps_ || !page.stamps_->Holds() || !fits(page)) continue;
        found_pages.fetch_add(1, std::memory_order_relaxed);
        unread_pages.fetch_add(1, std::memory_order_relaxed);
        order_.splice(order_.begin(), order_, it->second);
        return order_.front();
    }
    // No miss is counted here, as the page may still be found by its full key, and Find does its
    // own counting.
    return nullptr;
}

void PageStore::Stamp(const std::shared_ptr<const Page>& page,
                      std::shared_ptr<const Utils::PathStamps> stamps) {
    if (!page) return;
    std::lock_guard<std::mutex> guard(lock_);
    page->stamps_ = std::move(stamps);
}

// Takes the lock twice, to look and to store, and checks everything again the second time because
// the store may have changed during the compression.
std::shared_ptr<const std::string> PageStore::Coded(const std::shared_ptr<const Page>& page,
                                                    HTTP::ContentCoding coding) {
    if (!page || coding == HTTP::ContentCoding::Identity) return nullptr;
    const std::size_t slot = CodingSlot(coding);
    {
        std::lock_guard<std::mutex> guard(lock_);
        if (page->coded_[slot]) return page->coded_[slot];
    }
    // Compressed outside the lock; two first askers may both compress, one form is kept.
    auto made = std::make_shared<std::string>();
    if (!HTTP::Compress(coding, page->body, *made)) return nullptr;
    std::shared_ptr<const std::string> coded = std::move(made);
    std::lock_guard<std::mutex> guard(lock_);
    // Another thread stored its form first; returning that one keeps the size from being charged
    // twice.
    if (page->coded_[slot]) return page->coded_[slot];
    const auto held = index_.find(page->key);
    // A page no longer held keeps nothing: nobody would count it.
    if (held == index_.end() || *held->second != page) return coded;
    const std::size_t size = coded->size() + 64;
    // Other pages are not pushed out for a compressed form; without room the caller still gets it,
    // and the next request compresses again.
    if (bytes_ + size > capacity_) return coded;
    page->coded_[slot] = coded;
    page->charged_ += size;
    bytes_ += size;
    held_bytes.fetch_add(static_cast<std::int64_t>(size), std::memory_order_relaxed);
    return coded;
}

// Counts the page as stale even if it has already left the store, because the find that returned
// it was counted. Comparing the pointers spares a newer page under the same key.
void PageStore::Forget(const std::shared_ptr<const Page>& page) {
    if (!page) return;
    std::lock_guard<std::mutex> guard(lock_);
    const auto found = index_.find(page->key);
    stale_pages.fetch_add(1, std::memory_order_relaxed);
    if (found != index_.end() && *found->second == page) erase(found->second);
}

// The caller holds the lock.
void PageStore::erase(Order::iterator position) {
    const Page& page = **position;
    // The charge and not Bytes(), which leaves out the compressed forms added later.
    const std::size_t size = page.charged_;
    bytes_ -= size;
    held_bytes.fetch_sub(static_cast<std::int64_t>(size), std::memory_order_relaxed);
    index_.erase(page.key);
    if (!page.quick.empty()) {
        auto [first, last] = quick_.equal_range(page.quick);
        for (auto it = first; it != last; ++it) {
            // Pages can share a quick key, so the entry is told by its position and not by the
            // key.
            if (it->second == position) {
                quick_.erase(it);
                break;
            }
        }
    }
    // Comes last: this may free the page, and the index entries removed above view its strings.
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
