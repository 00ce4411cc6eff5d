#pragma once

#include <cstdint>
#include <map>
#include <vector>

#include "jvm/Handles.h"

// The objects one hit has recorded, each with its pool index, found again
// by identity. Keyed by the identity hash, which a moving collector keeps
// with the object while its address changes; the objects themselves
// (global references the hit holds until it ends) tell apart objects whose
// hashes collide.
class ObjectIdentityMap {
 public:
  // The index recorded for the object; -1 when it was not recorded.
  int find(Zor::Object& object) const;
  void add(Zor::Object& object, int index);

 private:
  struct Recorded {
    Zor::Shared<Zor::Object> object;
    int index;
  };
  static int32_t identityHash(Zor::Object& object);
  std::map<int32_t, std::vector<Recorded>> objects_;
};
