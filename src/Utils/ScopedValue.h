#pragma once
// A variable given a value for one scope and put back as it was when the scope ends, however
// it ends (return or exception): the thread-local flags of a dispatch and the rendering in
// progress on a thread are set this way.

#include <utility>

namespace Utils {

template <typename T>
class ScopedValue {
  public:
    ScopedValue(T& place, T value)
        : place_(place), saved_(std::exchange(place, std::move(value))) {}
    ~ScopedValue() { place_ = std::move(saved_); }
    ScopedValue(const ScopedValue&) = delete;
    ScopedValue& operator=(const ScopedValue&) = delete;

    // The value the variable had before, and will have again.
    const T& saved() const { return saved_; }

  private:
    T& place_;
    T saved_;
};

}  // namespace Utils
