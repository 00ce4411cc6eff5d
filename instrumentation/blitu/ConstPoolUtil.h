#pragma once

// The text of one constant-pool entry, for bytecode listings, instruction
// hashes and the log-call walker.

#include <string>

namespace RUD {
class ConstPool;
}

class ConstPoolUtil {
 public:
  // "" for an index outside the pool and for kinds without a text; member
  // references read class%name&descriptor, numbers unsigned.
  static std::string readString(const RUD::ConstPool& pool, int index);
};
