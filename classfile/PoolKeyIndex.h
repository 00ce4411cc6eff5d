#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>

#include "classfile/ClassBytesStream.h"

namespace RUD {

// The key text of a constant hashed as the pool has always hashed it
// (MurmurHash3 x64 128, first word, seed 5325354).
struct PoolKeyHash {
  size_t operator()(const std::string& key) const;
};

// The constant pool's look-up index: key text -> slot. Keys are compared in
// full, so two different constants whose key hashes collide stay two
// constants; the hash only picks the bucket. The first slot recorded for a
// key stays: when a read pool holds a constant twice, the one found is the
// one the file's own code uses first.
template <typename Hash = PoolKeyHash>
class PoolKeyIndex {
 public:
  bool empty() const { return slots.empty(); }
  size_t size() const { return slots.size(); }
  void reserve(size_t n) { slots.reserve(n); }
  void clear() { slots.clear(); }

  // The slot of an equal key, or -1.
  int find(const std::string& key) const {
    auto it = slots.find(key);
    return it == slots.end() ? -1 : it->second;
  }
  // Records key -> slot unless the key is there already; false then.
  bool insert(std::string key, u2 slot) { return slots.emplace(std::move(key), slot).second; }

 private:
  std::unordered_map<std::string, u2, Hash> slots;
};

}  // namespace RUD
