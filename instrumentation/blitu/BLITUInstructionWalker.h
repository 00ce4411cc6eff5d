#pragma once

// Runs over a loaded method's bytecode and hands each instruction to a
// handler, letting the two inserted-code resolvers decide which ones the
// agent (or another agent before it) put there.

#include <string>

#include "classfile/ClassBytesStream.h"
#include "instrumentation/blitu/BLITUInstructionHandler.h"
#include "instrumentation/blitu/BLITUMethodCode.h"

namespace Zor {
class Method;
}

class BLITUInstructionWalker {
 public:
  // Skip-mode bits: do not consult the inserted-code resolver (bit 0), the
  // foreign-instrumentation resolver (bit 1); both: every instruction is
  // the method's own.
  static constexpr signed char SKIP_INSERTED = 1;
  static constexpr signed char SKIP_FOREIGN = 2;
  static constexpr signed char SKIP_NONE = 0;
  static constexpr signed char SKIP_ALL = 3;

  // Instruction lengths by opcode, 0 for the three computed ones
  // (tableswitch, lookupswitch, wide); the class-file library's table.
  static const RUD::u2* const OpcodesSizes;

  // A null handler walks nothing and succeeds; a null method fails.
  static bool walk(BLITUInstructionHandler* handler, Zor::Method* method, signed char skipMode,
                   bool useOriginal);
  static bool walk(BLITUInstructionHandler* handler, Zor::Method& method, signed char skipMode,
                   bool useOriginal) {
    return walk(handler, &method, skipMode, useOriginal);
  }
  // The walk over code already read; what the JVM form runs.
  static bool walk(BLITUInstructionHandler* handler, const BLITUMethodCode& method, signed char skipMode);

  // Where the instruction after the one at position starts, or -1 with the
  // reason in error. codeLength, when not -1, bounds the operands read.
  static long long getNextOpcodePosition(long long position, const unsigned char* code, unsigned char opcode,
                                         std::string& error, long long codeLength = -1);
  static unsigned int readUInt(const unsigned char* p) {
    return (unsigned(p[0]) << 24) | (unsigned(p[1]) << 16) | (unsigned(p[2]) << 8) | unsigned(p[3]);
  }
};
