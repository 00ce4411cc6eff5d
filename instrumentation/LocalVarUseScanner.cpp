/*
 * Follows one method's instructions in order, keeping the current position, and checks each aload
 * and astore against the candidate variables and handler starts. A load strikes its candidate from
 * unread_; a store at a listed start is added to stores_. What remains in unread_ after the walk
 * was never read.
 */
#include "instrumentation/LocalVarUseScanner.h"

#include "classfile/Opcodes.h"
#include "platform/ApplicationServices.h"
#include "platform/MirvaneLogger.h"

namespace Op = RUD::Opcodes;

LocalVarUseScanner::LocalVarUseScanner(const std::set<LocalVarInfo>& candidates,
                                       const std::set<int>& unnamedStarts, bool indexMode, int slotOffset)
    : candidates_(candidates),
      unnamedStarts_(unnamedStarts),
      unread_(candidates),
      indexMode_(indexMode),
      slotOffset_(indexMode ? static_cast<uint8_t>(slotOffset) : 0) {}

bool LocalVarUseScanner::prepareForWalk() {
  if (candidates_.empty() && unnamedStarts_.empty()) {
    ApplicationServices::logger().error("LVUS: no handlers supplied");
    return false;
  }
  position_ = 0;
  return true;
}

bool LocalVarUseScanner::processInstruction(unsigned char opcode, const unsigned char* code,
                                            unsigned short length) {
  // Only the one-byte forms: a wide aload names a slot above 255, which no
  // javac catch variable of a method the agent scans gets.
  int slot = -1;
  bool load = false;
  if (opcode == Op::aload || opcode == Op::astore) {
    slot = code[1];
    load = opcode == Op::aload;
  } else if (opcode >= Op::aload_0 && opcode <= Op::aload_3) {
    slot = opcode - Op::aload_0;
    load = true;
  } else if (opcode >= Op::astore_0 && opcode <= Op::astore_3) {
    slot = opcode - Op::astore_0;
  }
  if (slot >= 0) {
    // A store counts only if it is the very instruction at the handler's start.
    if (!load) {
      if (unnamedStarts_.count(position_) != 0) stores_.insert(position_);
    } else {
      for (const LocalVarInfo& candidate : candidates_) {
        // With a slotOffset of 2, a load of slot 5 matches a candidate in slot 3.
        if (candidate.slot == slot - slotOffset_ && candidate.start <= position_ &&
            position_ < candidate.end) {
          unread_.erase(candidate);
          break;
        }
      }
    }
    // stores_ holds only members of unnamedStarts_, so equal sizes mean every start was settled.
    if (unread_.empty() && stores_.size() == unnamedStarts_.size()) return false;
  }
  position_ += indexMode_ ? 1 : length;
  return true;
}
