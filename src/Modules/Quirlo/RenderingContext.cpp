/*
 * Tracks which rendering is in progress on each thread, and gives that rendering's context its
 * unique title ids, its include byte budget and its optional log of file answers.
 */
#include "Modules/Quirlo/RenderingContext.h"

#include <utility>

namespace Modules::Quirlo {

namespace {
thread_local RenderingContext* current = nullptr;
}  // namespace

RenderingContext::RenderingContext(std::size_t byte_limit, bool record)
    : byte_limit_(byte_limit), record_(record) {}

RenderingContext* RenderingContext::Current() { return current; }

// An inner scope sets the current context to itself: the outer rendering stays current.
RenderingContext::Scope::Scope(RenderingContext& context)
    : current_(current, current != nullptr ? current : &context) {}

std::string RenderingContext::Unique(std::string base) {
    if (known_.insert(base).second) {
        ids_.push_back(base);
        return base;
    }
    // The stored counter moves on with each try, so no suffix is tried twice for a base: titles a,
    // a-2, a give a, a-2, then a-3, since a-2 is found taken.
    std::size_t& next = next_.try_emplace(base, 2).first->second;
    while (true) {
        std::string candidate = base + "-" + std::to_string(next);
        ++next;
        if (known_.insert(candidate).second) {
            ids_.push_back(candidate);
            return candidate;
        }
    }
}

void RenderingContext::ResetIds() {
    ids_.clear();
    known_.clear();
    next_.clear();
}

bool RenderingContext::Spend(std::size_t bytes) {
    // `used_` never passes `byte_limit_`, so this subtraction cannot wrap, whereas adding `bytes`
    // to `used_` could. Once exceeded, even zero bytes are refused.
    if (exceeded_ || bytes > byte_limit_ - used_) {
        exceeded_ = true;
        return false;
    }
    used_ += bytes;
    return true;
}

void RenderingContext::Observe(FileObservation::Kind kind, const std::string& path,
                               std::string answer) {
    if (record_) observations_.push_back({kind, path, std::move(answer)});
}

}  // namespace Modules::Quirlo
