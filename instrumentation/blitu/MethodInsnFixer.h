#pragma once

// Removes the calls the capture engine inserted for throw and catch sites
// (and the instructions that prepare them) from the instruction count of a
// running method, so that an instruction index there becomes the index the
// instruction had before instrumentation. With a delegate it filters the
// walk in front of another handler, which sees the method's own
// instructions only.

#include <string>

#include "instrumentation/blitu/BLITUInstructionHandler.h"
#include "instrumentation/blitu/BLITUMethodCode.h"
#include "instrumentation/blitu/RawConstPool.h"

namespace Zor {
class Method;
}

class MethodInsnFixer : public BLITUInstructionHandler {
 public:
  MethodInsnFixer(Zor::Method& method, int instructionIndex);
  MethodInsnFixer(Zor::Method& method, BLITUInstructionHandler* delegate);
  // The same over code already read (the owner keeps it alive).
  MethodInsnFixer(const BLITUMethodCode& code, int instructionIndex);
  MethodInsnFixer(const BLITUMethodCode& code, BLITUInstructionHandler* delegate);

  // Builds the pool and walks: the index before instrumentation, or -1 when
  // there is no pool or the walk fails.
  int analyze();
  // Another limit over the pool analyze built.
  int convertBytecodeToInstructions(int instructionIndex);

  std::string readOwnerFromConstantPool(int index) const;
  std::string readMethodFromConstantPool(int index) const;

  bool prepareForWalk() override;
  bool processInstruction(unsigned char opcode, const unsigned char* code, unsigned short length) override;
  bool skippedInstruction(unsigned char opcode, const unsigned char* code, unsigned short length) override;
  void prepareForReturningHome() override;

 private:
  bool walk();

  Zor::Method* method_;
  BLITUMethodCode code_;
  bool haveCode_;
  int limit_;
  RawConstPool pool_;
  int count_ = -1;
  int fixed_ = -1;
  int pending_ = 0;
  BLITUInstructionHandler* delegate_;
};
