#pragma once

// The last visitor of a run-time pass's chain, in front of the code's
// writer: it numbers the instructions of the new code, and the pass's own
// visitors mark where their inserted code starts and ends. The ranges are
// the method's instrumentation segments, in instructions of the new code,
// [start, end) in increasing order.

#include <cstdint>
#include <vector>

#include "instrumentation/visitors/InstructionCountingVisitor.h"

class SegmentRecorder : public InstructionCountingVisitor {
 public:
  // Inserted code starts with the next instruction.
  void open() { start_ = count(); }
  // Inserted code ended with the last instruction; nothing when none was
  // counted since open().
  void close() {
    if (start_ >= 0 && count() > start_) {
      bounds_.push_back(start_);
      bounds_.push_back(count());
    }
    start_ = -1;
  }
  // Start and end of each segment, alternating.
  const std::vector<int32_t>& bounds() const { return bounds_; }

 private:
  int start_ = -1;
  std::vector<int32_t> bounds_;
};
