#pragma once

// A map from 64-bit keys to 32-bit values behind a one-word reader/writer
// spin lock. Value addresses stay valid until their key is removed, so
// callers keep them and change values with atomic operations (frame-id
// cells, mark counts) without holding the lock.
//
// Held as a hash table: the method words of every instrumented method live
// in one of these and are looked up several times per frame on every throw;
// a tree of tens of thousands of nodes cost a cache miss per level there.
// Ordered views (fill, flushInto, fillArrayWithKeys) are built on demand.

#include "platform/LockFreeRWLock.h"

#include <map>
#include <unordered_map>

namespace ZizoDude {

class LocalStorageMap {
 public:
  using Map = std::map<unsigned long long, unsigned int>;

  // The value's address, or null when the key is absent.
  unsigned int* find(unsigned long long key);
  // The value's address, inserting 0 when the key is absent; null only when
  // memory runs out.
  unsigned int* add(unsigned long long key);
  bool remove(unsigned long long key);
  bool remove(unsigned long long key, unsigned int* value);
  // Inserts every pair into out; keys already in out keep their values.
  void fill(Map& out);
  // Exchanges the contents of this map and out.
  void flushInto(Map& out);
  bool isEmpty();
  int size();
  // Writes up to max keys in ascending order; how many were written.
  int fillArrayWithKeys(unsigned long long* keys, int max);

 private:
  using Table = std::unordered_map<unsigned long long, unsigned int>;

  LockFreeRWLock lock_;
  Table map_;
};

}  // namespace ZizoDude
