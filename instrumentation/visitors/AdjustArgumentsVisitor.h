#pragma once

// The innermost visitor of every instrumentation chain (next to the code's
// writer). It places a label at the very start of the rewritten code and
// lets the local-variable entries of the method's arguments start there,
// so that arguments stay in scope across the code that other visitors
// insert at the method's entry. Without it a debugger, and the agent's own
// capture of locals, would not see the arguments in that code.

#include "classfile/Code.h"
#include "classfile/CodeVisitor.h"

class AdjustArgumentsVisitor : public RUD::CodeVisitor {
 public:
  // Takes its label from the code's own writer and adjusts the tables at
  // once: the visit that follows must use this code.
  explicit AdjustArgumentsVisitor(RUD::Code& code);
  AdjustArgumentsVisitor(RUD::CodeVisitor& next, RUD::Code& code);
  ~AdjustArgumentsVisitor() override;

  void begin() override;

 private:
  void adjustLocals(RUD::Code& code);

  RUD::LabelId start_;
};
