#pragma once

// Finds where each finally handler of a method ends: at the first athrow
// after its start (the rethrow javac writes at the end of a finally block),
// or at the end of the code.

#include <cstddef>
#include <cstdint>
#include <set>
#include <vector>

#include "instrumentation/blitu/BLITUInstructionHandler.h"

class FinallyEndScanner : public BLITUInstructionHandler {
 public:
  static constexpr uint32_t INVALID_END = 0xFFFF;

  // Starts are byte offsets (offset mode) or instruction indexes (index mode).
  FinallyEndScanner(const std::set<int>& starts, bool indexMode);

  bool prepareForWalk() override;
  bool processInstruction(unsigned char opcode, const unsigned char* code, unsigned short length) override;
  void prepareForReturningHome() override;

  // One entry per start, ascending: the start in the low 16 bits, the end
  // in the high 16 bits (INVALID_END for a start inside an instruction, 0
  // for one the walk never reached).
  const std::vector<uint32_t>& finallyHandlers() const { return entries_; }

  static int startOf(uint32_t entry) { return static_cast<int>(entry & 0xFFFF); }
  static uint32_t endOf(uint32_t entry) { return entry >> 16; }

 private:
  void setEnd(size_t index, uint32_t end) { entries_[index] = (entries_[index] & 0xFFFF) | (end << 16); }
  void closeOpen(uint32_t end);

  int32_t position_ = 0;
  std::vector<uint32_t> entries_;
  size_t next_ = 0;
  size_t firstOpen_ = 0;
  int32_t nextStart_ = 0;
  bool indexMode_;
  bool negativeStart_ = false;
};
