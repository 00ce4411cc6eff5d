#pragma once

// A slot array that grows by whole pages and never moves a slot, so slot
// addresses can be handed out and used without locks (the storage slots on
// classes and methods, the table of locals-table codes per frame id). Freed
// slots are recycled through a free list threaded through the slots
// themselves: a free slot holds a link, a value whose bits 62-61 are 1 and 0,
// with the index of the next free slot in its low 32 bits. Users never store
// values with that bit pattern.
//
// Only page growth takes the mutex; add, get and remove are lock-free.

#include <atomic>
#include <mutex>

namespace ZizoDude {

class GrowablePointersArray {
 public:
  // Maps the first directory page; with no memory the array stays empty and
  // every add fails.
  GrowablePointersArray();
  ~GrowablePointersArray() = default;
  GrowablePointersArray(const GrowablePointersArray&) = delete;
  GrowablePointersArray& operator=(const GrowablePointersArray&) = delete;

  // A slot holding 0 and its index; null (index untouched) when no page can
  // be mapped.
  long long* add(int* index);
  // The slot's address; null when index is outside the slots handed out, its
  // page is missing or the slot is free.
  long long* get(int index);
  // Puts the slot on the free list. Ignored for an index outside the slots
  // handed out and for a slot that is already free.
  void remove(int index);
  bool validAddressAt(int index);
  // Adds slots until size() >= n; the size, or 0 when an add fails.
  int extend(int n);

  int size() const { return size_.load(std::memory_order_acquire); }
  int numInitializedPointers() const { return pointers_.load(std::memory_order_acquire); }
  // The data page holding slot `index`, or null.
  long long* getPage(int index);
  // Adds n data pages; false when not all of them could be mapped.
  bool addPages(int n);
  // Adds one data page; false when it could not be mapped.
  bool createNewPage();

  static long long invalidateAddress(long long value);
  static bool validAddress(long long value);

 private:
  long long* slotAt(int index);
  // The free head carries a change count in its upper 32 bits: a pop that
  // read head h and h's link must fail when h was popped and pushed back in
  // the meantime (with another link), or two callers would get one slot.
  static unsigned long long packHead(int index, unsigned int tag);
  static int headIndex(unsigned long long head);
  static unsigned int headTag(unsigned long long head);

  std::atomic<int> pointers_{0};
  std::atomic<unsigned long long> freeHead_;
  std::atomic<int> pages_{0};
  long long* directory_;
  std::atomic<int> size_{0};
  std::mutex mutex_;
};

}  // namespace ZizoDude
