#pragma once
// Rendered pages kept for reuse. A page is stored under a key that holds every input byte it
// was made from (the document, the template, the route's values, ...), compared whole, never
// by a digest of it, together with the file system's answers its rendering saw (the
// included files' bytes, whether a path existed). A stored page is served only when the key
// matches exactly and every one of those answers is still the same, so it is byte for byte
// the page a fresh rendering would make.
//
// A page may also carry stamps of the folders its files lie in, and a quick key of the
// inputs that need no file read (the paths, the route's values, the settings): while the
// stamps hold, a request with the same quick key is answered without opening any of its
// files. A page whose stamps fail is checked the slow way, by its key.
//
// Least recently used pages go first once the stored bytes would pass the capacity; a page
// larger than the capacity is not kept. Thread-safe: one short lock around the index, never
// held while a page is rendered, compressed or checked the slow way.

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <iterator>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "HTTP/HTTPCompression.h"
#include "Modules/Quirlo/RenderingContext.h"
#include "Utils/PathStamps.h"

namespace Managers {

// What every page store of the process has done since it began: pages served from a store
// (hits), pages that had to be rendered (misses: none stored, or the stored one was stale),
// pages let go for room (evictions), and the bytes held now. `unread` counts the hits found
// by their quick key, which read no file.
struct PageStoreTotals {
    std::uint64_t hits = 0;
    std::uint64_t unread = 0;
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
        // The inputs that need no file read, as bytes; empty when the page is found only by
        // its key. Several pages may share one: `FindQuick` tells them apart.
        std::string quick;
        // The route's values the template names, each with its kind and text: a request of
        // the same quick key gets this page only when it has these values.
        std::vector<std::pair<std::string, std::string>> named;
        // What the quick key names by its address, kept alive with the page.
        std::shared_ptr<const void> held;
        // What the page holds in memory, the bookkeeping counted.
        std::size_t Bytes() const;

      private:
        friend class PageStore;
        // Guarded by the store's lock: renewed when the slow check finds the page current,
        // and the body's compressed forms, made on first asking.
        mutable std::shared_ptr<const Utils::PathStamps> stamps_;
        mutable std::array<std::shared_ptr<const std::string>, 3> coded_;
        // The bytes the store counts for the page while it holds it.
        mutable std::size_t charged_ = 0;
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
    // pages go until the rest fits. A page larger than the capacity is not kept. `stamps`
    // as for Stamp.
    void Keep(std::shared_ptr<const Page> page,
              std::shared_ptr<const Utils::PathStamps> stamps = nullptr);
    // Drops the page stored under `key` if it is `page` (a check found it stale).
    void Forget(const std::shared_ptr<const Page>& page);

    // The page stored under the quick key `quick` that `fits` the request and whose stamps
    // hold (refresh the watch first), now the most recently used; null when none. Such a
    // page needs no further check.
    std::shared_ptr<const Page> FindQuick(std::string_view quick,
                                          const std::function<bool(const Page&)>& fits);
    // Gives `page` the stamps `stamps`, taken before a check that found it current: it is
    // then found by its quick key. Null stamps leave it to the slow check.
    void Stamp(const std::shared_ptr<const Page>& page,
               std::shared_ptr<const Utils::PathStamps> stamps);

    // The page's body in `coding`, compressed on first asking and kept with the page (and
    // counted) while the store holds it; null when compression fails or for the identity.
    std::shared_ptr<const std::string> Coded(const std::shared_ptr<const Page>& page,
                                             HTTP::ContentCoding coding);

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
    // By quick key, for the pages that have one.
    std::unordered_multimap<std::string_view, Order::iterator> quick_;
    std::size_t bytes_ = 0;
};

}  // namespace Managers
