#pragma once

// Finally segments: for every catch-anything handler of a method, the
// stretch from the handler's start to the athrow that rethrows. A hit whose
// catch frame lies in such a stretch has not been handled yet.
//
// A segment list is 16-bit words: the count, then a start and an end per
// segment (end exclusive). Positions are bytecode offsets while the capture
// engine is off, and instruction indexes of the method as compiled (the
// agent's inserted code not counted) while it is on.

#include <string>
#include <vector>

#include "instrumentation/blitu/BLITUMethodCode.h"

namespace Zor {
class Method;
class StackFrame;
}  // namespace Zor

class FinallySegmenter {
 public:
  // Whether the frame's position lies inside a finally segment of its
  // method (the list made once and kept in the method's cache). False when
  // finally handling is off (enabled: the hit's keepHandlingFinallyEnabled),
  // the JVM's method layout is not read yet, the frame has no method, or the
  // method has no cache. engineOn: the hit's "roz-enabled", under which the
  // frame's location counts bytes of rewritten code.
  static bool isInFinally(Zor::StackFrame& frame, bool enabled, bool engineOn);
  // Whether a published list (count first) has a segment holding position.
  static bool holds(const unsigned short* segments, int position);

  // One exception-table entry as the scan needs it.
  struct Handler {
    int handlerStart;  // bytecode offset
    int catchType;     // constant-pool index; 0 catches everything
  };

  // Fills `out` with the method's segment list: the count, then a start and
  // an end per segment (16-bit words). False when the method is to be
  // treated as having no finally handlers.
  static bool createSegments(Zor::Method& method, std::vector<unsigned short>& out);
  static bool getFromExceptionTable(Zor::Method& method, std::vector<unsigned short>& out);
  // The agent's Java side reads the segments from the class's stored bytes;
  // only for JVMs whose exception tables cannot be read.
  static bool getFromByteCode(Zor::Method& method, std::vector<unsigned short>& out);
  // The instruction index (as compiled) at a bytecode offset of the running
  // code; -1 when the walk fails.
  static int offsetToInstruction(Zor::Method& method, unsigned offset);
  static int offsetToInstruction(const BLITUMethodCode& code, unsigned offset);

  // Classes compiled from Java sources only: other compilers lay finally
  // blocks out differently.
  static bool hasJavaSource(const char* sourceFileName);
  // The list from an exception table over code already read, in index mode
  // when the capture engine is on.
  static bool segmentsFromTable(const BLITUMethodCode& code, const std::vector<Handler>& table,
                                bool indexMode, std::vector<unsigned short>& out);
};
