#include "Managers/PageStore.h"

#include <utility>

namespace Managers {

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

std::shared_ptr<const PageStore::Page> PageStore::Find(std::string_view key) {
    std::lock_guard<std::mutex> guard(lock_);
    const auto found = index_.find(key);
    if (found == index_.end()) return nullptr;
    order_.splice(order_.begin(), order_, found->second);
    return *found->second;
}

void PageStore::Keep(std::shared_ptr<const Page> page) {
    if (!page) return;
    const std::size_t size = page->Bytes();
    if (size > capacity_) return;
    std::lock_guard<std::mutex> guard(lock_);
    if (const auto found = index_.find(page->key); found != index_.end()) erase(found->second);
    while (!order_.empty() && bytes_ + size > capacity_) erase(std::prev(order_.end()));
    order_.push_front(std::move(page));
    index_.emplace(order_.front()->key, order_.begin());
    bytes_ += size;
}

void PageStore::Forget(const std::shared_ptr<const Page>& page) {
    if (!page) return;
    std::lock_guard<std::mutex> guard(lock_);
    const auto found = index_.find(page->key);
    if (found != index_.end() && *found->second == page) erase(found->second);
}

void PageStore::erase(Order::iterator position) {
    bytes_ -= (*position)->Bytes();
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
