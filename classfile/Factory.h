#pragma once

#include <array>
#include <map>
#include <mutex>

#include "classfile/ClassBytesStream.h"

namespace RUD {

// Makes an empty element from the key byte that precedes it in the stream.
// EXACT selects the creator registered under exactly that key; otherwise the
// nearest registered key at or above it answers (ranges of stack-map frame
// types share one creator).
template <typename T, typename K, typename A, bool EXACT>
class Factory {
 public:
  // The creator gets the key byte too: one creator may serve a range of keys.
  typedef T* (*Creator)(A*, K);

  static std::map<K, Creator>& funcs() {
    static std::map<K, Creator> map;
    return map;
  }

  // The first registration of a key wins.
  static bool registerType(K key, Creator creator) {
    bool added = funcs().emplace(key, creator).second;
    refill();
    return added;
  }
  static bool unregisterType(K key) {
    bool removed = funcs().erase(key) != 0;
    refill();
    return removed;
  }

  static T* create(ClassBytesStream& s, A* arg) {
    K key = 0;
    s >> key;
    if (s.error) {
      return nullptr;
    }
    if (BYTE_KEYS) {
      // Every pool entry and stack-map frame passes here: a table by key
      // byte instead of a tree walk.
      Creator c = byKey()[static_cast<unsigned char>(key)];
      return c == nullptr ? nullptr : c(arg, key);
    }
    const std::map<K, Creator>& map = funcs();
    auto it = EXACT ? map.find(key) : map.lower_bound(key);
    if (it == map.end()) {
      return nullptr;
    }
    return it->second(arg, key);
  }

 private:
  static constexpr bool BYTE_KEYS = sizeof(K) == 1;

  static std::array<Creator, 256>& byKey() {
    static std::array<Creator, 256> table{};
    return table;
  }
  // The creator each key byte selects, as create's map look-up would.
  static void refill() {
    if (!BYTE_KEYS) {
      return;
    }
    const std::map<K, Creator>& map = funcs();
    for (unsigned k = 0; k < 256; ++k) {
      K key = static_cast<K>(k);
      auto it = EXACT ? map.find(key) : map.lower_bound(key);
      byKey()[k] = it == map.end() ? nullptr : it->second;
    }
  }
};

}  // namespace RUD
