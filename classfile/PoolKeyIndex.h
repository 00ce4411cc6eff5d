#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "classfile/ConstPoolElement.h"

namespace RUD {

// The key hash of a constant: its kind and content (texts, values, indices),
// from the entry's own fields; no key text is built.
struct PoolKeyHash {
  uint32_t operator()(const ConstPoolElement& e) const { return static_cast<uint32_t>(e.keyHash()); }
};

// The constant pool's look-up index: an open-addressing table of slot
// indices. A hit compares the constants themselves (sameKey), so two
// different constants whose hashes collide stay two constants; the hash
// only picks where to look. The first slot recorded for a constant stays:
// when a read pool holds a constant twice, the one found is the one the
// file's own code uses first.
template <typename Hash = PoolKeyHash>
class PoolKeyIndex {
 public:
  typedef std::vector<ConstPoolElementRef> Slots;

  bool empty() const { return count == 0; }
  size_t size() const { return count; }
  void reserve(size_t n) {
    if (2 * n > cellCount) {
      rehash(n);
    }
  }
  void clear() {
    cells.reset();
    cellCount = 0;
    count = 0;
  }

  // The slot of a constant equal to key, or -1.
  int find(const ConstPoolElement& key, const Slots& slots) const {
    return findHashed(Hash()(key), [&](u2 slot) { return holdsKey(slots, slot, key); });
  }
  // Records key -> slot unless an equal constant is there already; false then.
  bool insert(const ConstPoolElement& key, u2 slot, const Slots& slots) {
    return insertHashed(Hash()(key), slot, [&](u2 s) { return holdsKey(slots, s, key); });
  }
  // Records key -> slot for a key known to be absent (just looked up).
  void insertAbsent(const ConstPoolElement& key, u2 slot) { place(Hash()(key), slot); }

  // The same for a key that is no entry (a text where it lies in the class
  // bytes): its hash h, and same(slot) telling whether a slot holds it.
  template <typename Same>
  int findHashed(uint32_t h, const Same& same) const {
    if (cellCount == 0) {
      return -1;
    }
    const size_t mask = cellCount - 1;
    const uint32_t p = part(h);
    for (size_t i = p & mask;; i = (i + 1) & mask) {
      const Cell c = cells[i];
      if (slotOf(c) == 0) {
        return -1;
      }
      if (hashOf(c) == p && same(slotOf(c))) {
        return slotOf(c);
      }
    }
  }
  // The slot of a key already there, or -1 after recording slot for it.
  // One probe: the empty place that ends a miss is where slot goes (the
  // table grows first, so that the place stays the one probed).
  template <typename Same>
  int findOrPlace(uint32_t h, u2 slot, const Same& same) {
    if (2 * (count + 1) > cellCount) {
      rehash(count + 1);
    }
    const size_t mask = cellCount - 1;
    const uint32_t p = part(h);
    for (size_t i = p & mask;; i = (i + 1) & mask) {
      const Cell c = cells[i];
      if (slotOf(c) == 0) {
        cells[i] = cellOf(h, slot);
        ++count;
        return -1;
      }
      if (hashOf(c) == p && same(slotOf(c))) {
        return slotOf(c);
      }
    }
  }
  // Records hash h -> slot for a key known to be absent (just looked up).
  void placeAbsent(uint32_t h, u2 slot) { place(h, slot); }
  template <typename Same>
  bool insertHashed(uint32_t h, u2 slot, const Same& same) {
    if (findHashed(h, same) != -1) {
      return false;
    }
    place(h, slot);
    return true;
  }

 private:
  // A slot and the low half of its key's hash in one word: a probe reads
  // one cell, and the table is one small block of zeros when made (a
  // class's first add makes one for its whole pool). The stored half both
  // places a cell (a table has at most 2^17 cells; past 2^16 the upper half
  // is reached by probing on) and tells most other keys apart before they
  // are compared. Slot 0 is never a constant: 0 marks an empty place.
  typedef uint32_t Cell;
  static uint32_t part(uint32_t h) { return h & 0xFFFFu; }
  static Cell cellOf(uint32_t h, u2 slot) { return part(h) << 16 | slot; }
  static u2 slotOf(Cell c) { return static_cast<u2>(c); }
  static uint32_t hashOf(Cell c) { return c >> 16; }

  static bool holdsKey(const Slots& slots, u2 slot, const ConstPoolElement& key) {
    if (slot >= slots.size()) {
      return false;
    }
    const ConstPoolElementRef& r = slots[slot];
    return r.entry != nullptr && r.tag == key.tag && r.entry->sameKey(key);
  }
  void place(uint32_t h, u2 slot) {
    if (2 * (count + 1) > cellCount) {
      rehash(count + 1);
    }
    const size_t mask = cellCount - 1;
    size_t i = part(h) & mask;
    while (slotOf(cells[i]) != 0) {
      i = (i + 1) & mask;
    }
    cells[i] = cellOf(h, slot);
    ++count;
  }
  // At most half full: a look-up ends at an empty place after a few steps.
  void rehash(size_t n) {
    size_t capacity = 16;
    while (capacity < 2 * n) {
      capacity *= 2;
    }
    if (capacity <= cellCount) {
      return;
    }
    // Made uninitialized, then zeroed as one block.
    std::unique_ptr<Cell[]> old(new Cell[capacity]);
    std::memset(old.get(), 0, capacity * sizeof(Cell));
    old.swap(cells);
    const size_t oldSize = cellCount;
    cellCount = capacity;
    const size_t mask = capacity - 1;
    for (size_t k = 0; k < oldSize; ++k) {
      const Cell c = old[k];
      if (slotOf(c) != 0) {
        size_t i = hashOf(c) & mask;
        while (slotOf(cells[i]) != 0) {
          i = (i + 1) & mask;
        }
        cells[i] = c;
      }
    }
  }

  std::unique_ptr<Cell[]> cells;
  size_t cellCount = 0;
  size_t count = 0;
};

}  // namespace RUD
