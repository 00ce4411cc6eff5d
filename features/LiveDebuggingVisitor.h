#pragma once

#include <map>
#include <set>

#include "classfile/CodeVisitor.h"
#include "protocol/messages/LiveDebugging.pb.h"

class LiveDebuggingJavaClassGenerator;

// Puts a breakpoint's call at the start of its line: right after each label
// of the map it calls the breakpoint's generated class (invokestatic h()V),
// which counts the hit and reports it. The call leaves the operand stack and
// the frame as they were, so the label's frame still holds after it.
class LiveDebuggingVisitor : public RUD::CodeVisitor {
 public:
  // Label id -> the breakpoint whose line starts there.
  using LabelMap = std::map<int, LiveDebugging::PBreakpoint>;

  // generator: where the breakpoints' classes come from (the process's
  // one unless a test gives its own); it must outlive the visitor.
  LiveDebuggingVisitor(RUD::CodeVisitor& next, const LabelMap& labels);
  LiveDebuggingVisitor(RUD::CodeVisitor& next, const LabelMap& labels,
                       LiveDebuggingJavaClassGenerator& generator);

  void label(RUD::LabelId label, RUD::Frame& frame) override;

 private:
  LabelMap labels_;
  LiveDebuggingJavaClassGenerator& generator_;
  // A label met again in the same visit gets no second call.
  std::set<int> placed_;
};
