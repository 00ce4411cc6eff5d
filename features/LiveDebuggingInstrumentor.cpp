/*
 * Turns breakpoint lines into bytecode labels by indexing the line-number table by line and
 * searching that index per breakpoint.
 */
#include "features/LiveDebuggingInstrumentor.h"

#include <vector>

#include "classfile/Code.h"

LiveDebuggingVisitor::LabelMap LiveDebuggingInstrumentor::getBreakpointLabels(
    RUD::Code& code, const ClassCache::BreakpointSet& breakpoints) {
  std::map<int, std::vector<RUD::LabelId>> lines;
  for (auto it = code.lineNumbers.begin(); it != code.lineNumbers.end(); ++it) {
    const RUD::LineNumber& entry = **it;
    lines[entry.line].push_back(entry.start);
  }
  LiveDebuggingVisitor::LabelMap labels;
  for (const LiveDebugging::PBreakpoint& breakpoint : breakpoints) {
    auto line = lines.lower_bound(breakpoint.line_number());
    if (line == lines.end()) continue;
    for (const RUD::LabelId& label : line->second) labels[label.id] = breakpoint;
  }
  return labels;
}
