#pragma once

#include "features/LiveDebuggingVisitor.h"
#include "instrumentation/ClassCache.h"

namespace RUD {
class Code;
}

// Where the breakpoints of a method go in the code being transformed.
class LiveDebuggingInstrumentor {
 public:
  // For each breakpoint (in set order), every start label of the smallest
  // line of the code's line-number table not below the breakpoint's line: its
  // own line when the table has it (a line with several entries, such as a
  // loop header, gives several labels), else the next greater one; none past
  // the table's last line. A later breakpoint that reaches a label takes it.
  static LiveDebuggingVisitor::LabelMap getBreakpointLabels(RUD::Code& code,
                                                            const ClassCache::BreakpointSet& breakpoints);
};
