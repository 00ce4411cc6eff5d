#pragma once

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
  static bool registerType(K key, Creator creator) { return funcs().emplace(key, creator).second; }
  static bool unregisterType(K key) { return funcs().erase(key) != 0; }

  static T* create(ClassBytesStream& s, A* arg) {
    K key = 0;
    s >> key;
    if (s.error) {
      return nullptr;
    }
    const std::map<K, Creator>& map = funcs();
    auto it = EXACT ? map.find(key) : map.lower_bound(key);
    if (it == map.end()) {
      return nullptr;
    }
    return it->second(arg, key);
  }
};

}  // namespace RUD
