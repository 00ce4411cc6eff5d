#pragma once

// The paging of ZizoDude::GrowablePointersArray without a free list: callers
// write pointers at indexes of their own choosing (the method-validation
// table, indexed by method slot). Slots never move; only growth takes the
// mutex.

#include <atomic>
#include <mutex>

namespace Zor {

class SimpleGrowablePointersArray {
 public:
  using Value = unsigned char volatile*;

  SimpleGrowablePointersArray();
  ~SimpleGrowablePointersArray() = default;
  SimpleGrowablePointersArray(const SimpleGrowablePointersArray&) = delete;
  SimpleGrowablePointersArray& operator=(const SimpleGrowablePointersArray&) = delete;

  // Stores value at index, growing as needed; the data page holding the
  // slot, or null for a negative index or when no page can be mapped.
  Value* put(int index, Value value);
  // The slot's address; null when index < 0, index >= capacity or the page is
  // missing.
  Value* get(int index);
  // Empties the slot.
  void remove(int index);
  // Slots holding a value.
  int size() const { return count_.load(std::memory_order_acquire); }
  int capacity() const { return capacity_.load(std::memory_order_acquire); }

  // The data page holding slot `index`, or null.
  Value* getPage(int index);
  // Adds n data pages; false when not all of them could be mapped.
  bool addPages(int n);
  bool createNewPage();

 private:
  bool growLocked(int n);

  std::atomic<int> pages_{0};
  long long* directory_;
  std::atomic<int> count_{0};
  std::atomic<int> capacity_{0};
  std::mutex mutex_;
};

}  // namespace Zor
