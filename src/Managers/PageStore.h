#pragma once
// Rendered pages kept for reuse. A page is stored under a key that holds every input byte it
// was made from (the document, the template, the route's values, ...), compared whole, never
// by a digest of it, together with the file system's answers its rendering saw (the
// included files' bytes, whether a path existed). A stored page is served only when the key
// matches exactly and every one of those answers is still the same, so it is byte for byte
// the page a fresh rendering would make.
//
// Least recently used pages go first once the stored bytes would pass the capacity; a page
// larger than the capacity is not kept. Thread-safe: one short lock around the index, never
// held while a page is rendered or checked.

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "Modules/Quirlo/RenderingContext.h"

namespace Managers {

// What every page store of the process has done since it began: pages served from a store
// (hits), pages that had to be rendered (misses: none stored, or the stored one was stale),
// pages let go for room (evictions), and the bytes held now.
struct PageStoreTotals {
    std::uint64_t hits = 0;
    std::uint64_t misses = 0;
    std::uint64_t evictions = 0;
    std::uint64_t bytes = 0;
};
PageStoreTotals GetPageStoreTotals();

class PageStore {
  public:
    struct Page {
        // Every input the page depends on, as bytes (see the document branch).
        std::string key;
        // What the rendering asked the file system and what it was told, in order.
        std::vector<Modules::Quirlo::FileObservation> observations;
        std::string body;
        std::string mime;
        // The body's entity tag, computed once when the page is stored.
        std::string etag;
        // What the page holds in memory, the bookkeeping counted.
        std::size_t Bytes() const;
    };

    // `capacity` in bytes; 0 keeps nothing.
    explicit PageStore(std::size_t capacity);
    ~PageStore();
    PageStore(const PageStore&) = delete;
    PageStore& operator=(const PageStore&) = delete;

    // The page stored under exactly `key`, now the most recently used; null when none.
    // The caller still has to check its observations.
    std::shared_ptr<const Page> Find(std::string_view key);
    // Stores `page`, replacing one under the same key, and lets the least recently used
    // pages go until the rest fits. A page larger than the capacity is not kept.
    void Keep(std::shared_ptr<const Page> page);
    // Drops the page stored under `key` if it is `page` (a check found it stale).
    void Forget(const std::shared_ptr<const Page>& page);

    std::size_t capacity() const { return capacity_; }
    // Bytes and pages held now.
    std::size_t bytes() const;
    std::size_t count() const;

  private:
    using Order = std::list<std::shared_ptr<const Page>>;

    void erase(Order::iterator position);

    const std::size_t capacity_;
    mutable std::mutex lock_;
    // Most recently used first. The index's keys view the pages' own keys, which never
    // change while the page is held here.
    Order order_;
    std::unordered_map<std::string_view, Order::iterator> index_;
    std::size_t bytes_ = 0;
};

}  // namespace Managers
