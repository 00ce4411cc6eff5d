/*
 * Counts a method's instructions and bytes as the walker feeds them, to the end or up to a target.
 * Both walker callbacks meet in one step function, which returns false to end the walk; a target
 * location takes precedence over a target index.
 */
#include "instrumentation/blitu/BLITUInstructionCounter.h"

bool BLITUInstructionCounter::prepareForWalk() {
  instructionIndex_ = 0;
  bytecodeLocation_ = 0;
  return true;
}

bool BLITUInstructionCounter::step(unsigned short length, bool own) {
  if (targetLocation_ >= 0) {
    // Stops on the instruction that contains the target: at location 4 with length 3, targets 4 to
    // 6 all stop here, but only 4 passes the check after the walk.
    if (targetLocation_ < bytecodeLocation_ + length) return false;
    if (own) ++instructionIndex_;
    bytecodeLocation_ += length;
    return true;
  }
  if (targetIndex_ >= 0) {
    // Own and inserted instructions both count towards a target index.
    if (instructionIndex_ >= targetIndex_) return false;
    ++instructionIndex_;
    if (own) bytecodeLocation_ += length;
    return true;
  }
  if (own) {
    ++instructionIndex_;
    bytecodeLocation_ += length;
  }
  return true;
}

bool BLITUInstructionCounter::processInstruction(unsigned char, const unsigned char*, unsigned short length) {
  return step(length, true);
}

bool BLITUInstructionCounter::skippedInstruction(unsigned char, const unsigned char*, unsigned short length) {
  return step(length, false);
}

void BLITUInstructionCounter::prepareForReturningHome() {
  // A location inside an instruction, or past the code, names no
  // instruction.
  const bool missedIndex = targetIndex_ >= 0 && instructionIndex_ != targetIndex_;
  const bool missedLocation = targetLocation_ >= 0 && bytecodeLocation_ != targetLocation_;
  if (missedIndex || missedLocation) {
    instructionIndex_ = -1;
    bytecodeLocation_ = -1;
  }
}
