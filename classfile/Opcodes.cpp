#include "classfile/Opcodes.h"

namespace RUD {
namespace Opcodes {

// One row per 16 opcodes.
constexpr u2 Sizes[256] = {
    1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1,  // 0x00 nop .. dconst_1
    2, 3, 2, 3, 3, 2, 2, 2, 2, 2, 1, 1, 1, 1, 1, 1,  // 0x10 bipush, sipush, ldc*, xload, iload_0..
    1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1,  // 0x20 .. xaload
    1, 1, 1, 1, 1, 1, 2, 2, 2, 2, 2, 1, 1, 1, 1, 1,  // 0x30 xstore, istore_0..
    1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1,  // 0x40
    1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1,  // 0x50 xastore, stack ops
    1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1,  // 0x60 arithmetic
    1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1,  // 0x70
    1, 1, 1, 1, 3, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1,  // 0x80 iinc, conversions
    1, 1, 1, 1, 1, 1, 1, 1, 1, 3, 3, 3, 3, 3, 3, 3,  // 0x90 compares, ifeq..
    3, 3, 3, 3, 3, 3, 3, 3, 3, 2, 0, 0, 1, 1, 1, 1,  // 0xa0 .. goto, jsr, ret, switches, returns
    1, 1, 3, 3, 3, 3, 3, 3, 3, 5, 5, 3, 2, 3, 1, 1,  // 0xb0 field ops, invokes, new, newarray..
    3, 3, 1, 1, 0, 4, 3, 3, 5, 5, 1, 1, 1, 1, 1, 1,  // 0xc0 checkcast .. jsr_w, breakpoint
    1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1,  // 0xd0
    1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1,  // 0xe0
    1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1,  // 0xf0 .. impdep2
};

// Shape by opcode: 1 short branch, 2 long branch, 3 switch, 4 wide.
constexpr u1 Shapes[256] = {
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,  // 0x00
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,  // 0x10
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,  // 0x20
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,  // 0x30
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,  // 0x40
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,  // 0x50
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,  // 0x60
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,  // 0x70
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,  // 0x80
    0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 1, 1, 1,  // 0x90 .. ifeq from 0x99
    1, 1, 1, 1, 1, 1, 1, 1, 1, 0, 3, 3, 0, 0, 0, 0,  // 0xa0 .. jsr, switches at 0xaa, 0xab
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,  // 0xb0
    0, 0, 0, 0, 4, 0, 1, 1, 2, 2, 0, 0, 0, 0, 0, 0,  // 0xc0 wide, ifnull, ifnonnull, goto_w, jsr_w
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,  // 0xd0
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,  // 0xe0
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,  // 0xf0
};

namespace {

constexpr PlainLengths plainLengths() {
  PlainLengths t{};
  for (int op = 0; op < 256; ++op) {
    t.of[op] = Shapes[op] == Plain ? static_cast<u1>(Sizes[op]) : 0;
  }
  return t;
}

constexpr PlainLengths decodeLengths() {
  PlainLengths t{};
  for (int op = 0; op < 256; ++op) {
    t.of[op] = Sizes[op] == 0 ? 1 : static_cast<u1>(Sizes[op]);
  }
  return t;
}

}  // namespace

constexpr PlainLengths Steps = plainLengths();

namespace {

constexpr size_t longestStep() {
  size_t longest = 0;
  for (u1 step : Steps.of) {
    longest = step > longest ? step : longest;
  }
  return longest;
}

}  // namespace

// The label scan steps over four plain instructions with one bound test,
// counting on none being longer than five bytes.
static_assert(longestStep() == 5, "a plain instruction longer than the label scan allows");
constexpr PlainLengths DecodeLengths = decodeLengths();

}  // namespace Opcodes
}  // namespace RUD
