#pragma once

// A value that one thread sets while others already read it: start-up flags
// that are "set last" (a binding's _initialized, which says its statics are
// filled) and pointers bound late (natives captured as the JVM binds them).
// The store is a release and the load an acquire, so a reader that sees the
// new value also sees everything written before it. A plain bool or pointer
// gives no such order and is a data race.

#include <atomic>

namespace Zor {

template <class T>
class Published {
 public:
  constexpr Published(T value = T()) noexcept : value_(value) {}  // NOLINT: reads as the plain value
  Published(const Published&) = delete;
  Published& operator=(const Published&) = delete;

  operator T() const noexcept { return value_.load(std::memory_order_acquire); }
  T load() const noexcept { return value_.load(std::memory_order_acquire); }
  Published& operator=(T value) noexcept {
    value_.store(value, std::memory_order_release);
    return *this;
  }

 private:
  std::atomic<T> value_;
};

using PublishedFlag = Published<bool>;

}  // namespace Zor
