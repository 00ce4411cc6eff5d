#pragma once

// Swallowed exceptions: the typed catch handlers of a method that never look
// at the exception they catch. Positions are instruction indexes of the
// method as compiled, so the agent's inserted code does not move them.
//
// The list a method cache keeps is 16-bit words: the count, then the
// handlers whose exception variable is never read, then the handlers
// without a variable that store the exception first, each group in
// ascending order.

#include <vector>

#include "instrumentation/FinallySegmenter.h"
#include "instrumentation/blitu/BLITUMethodCode.h"

namespace Zor {
class Method;
class StackFrame;
}  // namespace Zor

class SwallowLocator {
 public:
  // One local-variable table entry: its live range in bytecode offsets of
  // the running code [start, end), and its slot.
  struct LocalRange {
    int start;
    int end;
    int slot;
  };

  // Whether the frame stands at a catch handler that ignores its exception.
  // False when swallow handling is off (enabled: the hit's
  // keepHandlingSwallowEnabled), the JVM's method layout is not read yet, the
  // frame has no method, or the method has no cache.
  static bool isSwallow(Zor::StackFrame& frame, bool enabled);
  // The instruction index before instrumentation of a bytecode location of
  // the running method; -1 when it cannot be computed. Without the walk the
  // location is taken as it is.
  static int normalizeOffset(Zor::Method& method, unsigned int location, bool walk);
  static int normalizeOffset(const BLITUMethodCode& code, unsigned int location);

  // Appends the method's swallow locations. False when the method is to be
  // treated as having none: no class, a source other than Java or Kotlin, no
  // exception or local-variable table, or a failed walk.
  static bool createLocations(Zor::Method& method, std::vector<unsigned short>& out);
  static bool getFromExceptionTable(Zor::Method& method, std::vector<unsigned short>& out);

  // Java and Kotlin compilers lay catch variables out as the scan expects.
  static bool hasSwallowSource(const char* sourceFileName);
  // The list over code already read; locals null means the method has no
  // local-variable table. slotOffset is the number of locals the agent put
  // in front of the method's own.
  static bool locationsFromTable(const BLITUMethodCode& code,
                                 const std::vector<FinallySegmenter::Handler>& table,
                                 const std::vector<LocalRange>* locals, int slotOffset,
                                 std::vector<unsigned short>& out);
  // Whether a published list (count first) holds the index.
  static bool holds(const unsigned short* locations, int index);
};
