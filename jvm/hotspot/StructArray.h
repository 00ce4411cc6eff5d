#pragma once

// One of HotSpot's exported type tables, read in place and indexed by name
// in a small open-addressing table of entry positions.

#include <cstdint>
#include <cstring>
#include <string>

#include "jvm/hotspot/LibrarySymbols.h"

namespace Zor {
namespace VM {

template <typename Entry, typename Value>
class StructArray {
 public:
  // 2,039 (a prime) of the 2,048 slots are used; the tables of the JDKs seen
  // have well under 2,039 entries.
  static constexpr int kSlots = 2048;
  static constexpr uint32_t kUsedSlots = 2039;
  static constexpr uint32_t kMaxProbe = 1019;

  StructArray() { clearIndex(); }
  StructArray(const StructArray&) = delete;
  StructArray& operator=(const StructArray&) = delete;

  bool init(const LibrarySymbols& library) {
    clearIndex();
    base_ = nullptr;
    count_ = 0;
    std::string prefix = Entry::ENTRY_PREFIX;
    const uint64_t* table = library.getSymbol((prefix + "s").c_str());
    const uint64_t* strideSymbol = library.getSymbol((prefix + "EntryArrayStride").c_str());
    stride_ = -1;
    if (strideSymbol != nullptr && *strideSymbol != 0) {
      std::memcpy(&stride_, reinterpret_cast<const void*>(static_cast<uintptr_t>(*strideSymbol)),
                  sizeof stride_);
    }
    if (table == nullptr || *table == 0 || stride_ <= 0 || !Entry::init(library)) return false;
    const unsigned char* first = nullptr;
    std::memcpy(&first, reinterpret_cast<const void*>(static_cast<uintptr_t>(*table)), sizeof first);
    if (first == nullptr) return false;
    base_ = first;
    for (const unsigned char* at = base_; Entry::valid(at); at += stride_) {
      Entry entry(at);
      // Positions are kept in 16 bits; an entry beyond that stays reachable
      // by position only rather than corrupting the index.
      int slot = count_ <= INT16_MAX ? findTableIndex(keyText(entry.key())) : -1;
      if (slot != -1) index_[slot] = static_cast<int16_t>(count_);
      ++count_;
    }
    return true;
  }

  // The slot that holds `key`, or the free slot where it would go; -1 when
  // the probe limit is reached.
  int findTableIndex(const char* key) const {
    if (key == nullptr) return -1;
    uint32_t hash = hashNameString(key);
    uint32_t slot = hash % kUsedSlots;
    for (uint32_t i = 1;; ++i) {
      int16_t position = index_[slot];
      if (position == -1) return static_cast<int>(slot);
      if (get(position).hasKey(key)) return static_cast<int>(slot);
      if (i > kMaxProbe) return -1;
      slot = static_cast<uint32_t>(hash + i * i) % kUsedSlots;
    }
  }

  Entry operator[](int position) const { return get(position); }
  Entry get(int position) const {
    if (position < 0 || position >= count_) return Entry();
    return Entry(base_ + static_cast<int64_t>(position) * stride_);
  }

  Entry operator[](const char* key) const { return find(key); }
  Entry find(const char* key) const {
    int slot = findTableIndex(key);
    return slot == -1 ? Entry() : get(index_[slot]);
  }

  Value findValue(const char* key, Value fallback) const {
    Entry entry = find(key);
    return entry.valid() ? static_cast<Value>(entry.value()) : fallback;
  }

  bool valid(const unsigned char* address) const { return Entry::valid(address); }
  int size() const { return count_; }

  // One-at-a-time hash with the start value 44478, over signed chars.
  static uint32_t hashNameString(const char* key) {
    uint32_t h = 44478;
    for (const char* c = key; *c != '\0'; ++c) {
      h += static_cast<uint32_t>(static_cast<int32_t>(static_cast<signed char>(*c)));
      h += h << 10;
      h ^= h >> 6;
    }
    h += h << 3;
    h ^= h >> 11;
    h += h << 15;
    return h;
  }

 private:
  static const char* keyText(const std::string& key) { return key.c_str(); }
  static const char* keyText(const char* key) { return key; }
  void clearIndex() {
    for (int16_t& slot : index_) slot = -1;
  }

  const unsigned char* base_ = nullptr;
  int64_t stride_ = 0;
  int32_t count_ = 0;
  int16_t index_[kSlots];
};

}  // namespace VM
}  // namespace Zor
