#pragma once

// What an instruction's operands are, for hashing and listing: operand
// bytes taken as they are (immediates, local slots, branch offsets), or a
// 16-bit (ldc: 8-bit) constant-pool index.

#include "classfile/Opcodes.h"

namespace OpcodeKinds {

inline bool hasOperandBytes(unsigned char op) {
  namespace Op = RUD::Opcodes;
  return op == Op::bipush || op == Op::sipush || (op >= Op::iload && op <= Op::aload) ||
         (op >= Op::istore && op <= Op::astore) || op == Op::iinc || (op >= Op::ifeq && op <= Op::ret) ||
         op == Op::newarray || op == Op::ifnull || op == Op::ifnonnull || op == Op::goto_w || op == Op::jsr_w;
}

inline bool namesPoolEntry(unsigned char op) {
  namespace Op = RUD::Opcodes;
  return op == Op::ldc || op == Op::ldc_w || op == Op::ldc2_w || (op >= Op::getstatic && op <= Op::new_) ||
         op == Op::anewarray || op == Op::checkcast || op == Op::
      instanceof || op == Op::multianewarray;
}

// The pool index an instruction of namesPoolEntry names.
inline int poolIndex(const unsigned char* code) {
  return code[0] == RUD::Opcodes::ldc ? code[1] : (code[1] << 8) | code[2];
}

}  // namespace OpcodeKinds
