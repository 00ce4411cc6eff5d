#pragma once

#include <atomic>
#include <cstdint>
#include <sstream>

// Operation counters of one ConcurrentMap or ConcurrentSet. The facades change
// them with atomic operations outside the container's lock, so `size` may lag
// the real element count for a moment; it is a statistic, never a decision.
class CollectionStatObj {
 public:
  explicit CollectionStatObj(int id);
  ~CollectionStatObj();
  CollectionStatObj(const CollectionStatObj&) = delete;
  CollectionStatObj& operator=(const CollectionStatObj&) = delete;

  // Appends "id(size,find,insert,erase,reserved2,swap,reserved3,replace);".
  void printStats(std::stringstream& out) const;

  void countFind() { findCount.fetch_add(1); }
  void countInsert(bool inserted);
  void countPut(bool added);
  void countErase(int removed);
  void countReplace(bool existed);
  // `newSize` is the size of the plain container handed to swap.
  void countSwap(int newSize);
  // For the bulk operations that have no counter of their own.
  void adjustSize(int delta) { size.fetch_add(delta); }
  void setSize(int value) { size.store(value); }

  const int32_t id;
  std::atomic<int32_t> size{0};
  std::atomic<int32_t> findCount{0};
  std::atomic<int32_t> eraseCount{0};
  std::atomic<int32_t> insertCount{0};
  std::atomic<int32_t> reservedCount1{0};
  std::atomic<int32_t> reservedCount2{0};
  std::atomic<int32_t> swapCount{0};
  std::atomic<int32_t> putCount{0};
  std::atomic<int32_t> reservedCount3{0};
  std::atomic<int32_t> replaceCount{0};
};
