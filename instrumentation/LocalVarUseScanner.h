#pragma once

// Answers two questions about the typed catch handlers of one method for
// the swallowed-exception locator: which exception variables are never
// read inside their live range, and at which handler starts without a
// variable the exception is stored into a local. One fact per load or
// store; the walk stops once both questions are settled.

#include <cstdint>
#include <set>

#include "instrumentation/blitu/BLITUInstructionHandler.h"

class LocalVarUseScanner : public BLITUInstructionHandler {
 public:
  // One candidate exception variable; sets of them are ordered by start
  // alone, so two candidates with the same start count as one.
  struct LocalVarInfo {
    int32_t start;  // the first position it lives at (after the handler's start)
    int32_t end;    // exclusive
    int32_t slot;
    bool operator<(const LocalVarInfo& other) const { return start < other.start; }
  };

  // Positions are instruction indexes in index mode, byte offsets
  // otherwise; slotOffset (the locals the agent added in front of the
  // method's own, used in index mode only) is subtracted from the slots the
  // code names. The two sets are the caller's, read during the walk.
  LocalVarUseScanner(const std::set<LocalVarInfo>& candidates, const std::set<int>& unnamedStarts,
                     bool indexMode, int slotOffset);

  bool prepareForWalk() override;
  bool processInstruction(unsigned char opcode, const unsigned char* code, unsigned short length) override;
  void skipInstructionInRetrospect(unsigned int n) override { position_ -= static_cast<int32_t>(n); }

  const std::set<LocalVarInfo>& unusedLocalVariablesInfo() const { return unread_; }
  const std::set<int>& unusedLocalVariablesCandidateLocations() const { return stores_; }

 private:
  int32_t position_ = 0;
  const std::set<LocalVarInfo>& candidates_;
  const std::set<int>& unnamedStarts_;
  std::set<LocalVarInfo> unread_;
  std::set<int> stores_;
  bool indexMode_;
  uint8_t slotOffset_;
};
