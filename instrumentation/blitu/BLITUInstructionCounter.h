#pragma once

// Turns a bytecode location of the running (rewritten) method into the
// index of the method's own instruction there: the number of own
// instructions before it. Inserted instructions advance the location only.

#include "instrumentation/blitu/BLITUInstructionHandler.h"

class BLITUInstructionCounter : public BLITUInstructionHandler {
 public:
  // Counts the whole method.
  BLITUInstructionCounter() = default;
  // Stops at a target index or location (-1: none).
  BLITUInstructionCounter(int targetIndex, long long targetLocation)
      : targetIndex_(targetIndex), targetLocation_(targetLocation) {}

  bool prepareForWalk() override;
  bool processInstruction(unsigned char opcode, const unsigned char* code, unsigned short length) override;
  bool skippedInstruction(unsigned char opcode, const unsigned char* code, unsigned short length) override;
  void prepareForReturningHome() override;

  int getInstructionIndex() const { return instructionIndex_; }
  long long getBytecodeLocation() const { return bytecodeLocation_; }

 private:
  bool step(unsigned short length, bool own);

  int targetIndex_ = -1;
  long long targetLocation_ = -1;
  int instructionIndex_ = -1;
  long long bytecodeLocation_ = -1;
};
