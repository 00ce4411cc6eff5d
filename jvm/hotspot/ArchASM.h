#pragma once

#include <cstdint>

namespace ASMU {

// Instruction kinds of one-byte opcodes, as far as the scanners need them.
struct ArchASM {
  enum Kind : uint8_t {
    kOther = 0,
    kMove = 1,
    kLoadEffectiveAddress = 2,
    kCompare = 3,
    kTest = 4,
    kShift = 10,
    kAdd = 11,
    kSubtract = 12,
    kPush = 13,
    kPop = 14,
    kExclusiveOr = 16,
  };
  static const uint8_t opcodes[256];
};

}  // namespace ASMU
