#pragma once

// Read access to a snapshot document for tests: a member, an element and
// an array's size, each a null value (or 0) where the document has none.

#include <cstddef>
#include <string>

#include "platform/Json.h"

namespace ostrel_test {

inline const Json& noValue() {
  static const Json none;
  return none;
}

inline const Json& member(const Json& object, const std::string& key) {
  const auto* members = object.object();
  if (members == nullptr) return noValue();
  auto found = members->find(key);
  return found == members->end() ? noValue() : found->second;
}

inline const Json& at(const Json& array, size_t i) {
  const auto* elements = array.array();
  return elements != nullptr && i < elements->size() ? (*elements)[i] : noValue();
}

inline size_t sizeOf(const Json& array) {
  return array.array() != nullptr ? array.array()->size() : 0;
}

}  // namespace ostrel_test
