#pragma once

// What the method cache needs of hit capture's recording-location
// calculator, which sits above this layer: the original instruction index
// of a frame's position. The method cache memorises each answer per
// position (GrowableLocationsMap), so the calculator is asked once per
// position and method version.
//
// The hit layer's RecordingLocationCalculator implements this interface and
// is installed at start-up. Until one is installed, installed() gives the
// least form, which can name no original index (0xFFFF) for any position.

#include <cstdint>

namespace Zor {
class StackFrame;
}  // namespace Zor
class MethodCache;

class OriginalIndexCalculator {
 public:
  // 16-bit answers.
  static constexpr uint16_t NO_INDEX = 0xFFFF;  // no index can be given
  static constexpr uint16_t INSERTED = 0xFFFE;  // the position is in inserted code

  virtual ~OriginalIndexCalculator() = default;

  // The original instruction index of the frame's position, or one of the
  // two answers above. useSegments: subtract the method's instrumentation
  // segments (false when the method's code may be older than its segments);
  // mapInserted: a position inside inserted code maps to the start of its
  // segment instead of INSERTED.
  virtual uint16_t toOriginalInstructionIndex(Zor::StackFrame& frame, MethodCache& cache, bool useSegments,
                                              bool mapInserted) = 0;

  // Set once at start-up; null goes back to the least form.
  static void install(OriginalIndexCalculator* calculator);
  // Never null.
  static OriginalIndexCalculator& installed();
};
