#include "instrumentation/visitors/AdjustArgumentsVisitor.h"

namespace {

RUD::LabelId labelOf(RUD::Code& code) {
  return code.writer != nullptr ? code.writer->newLabel() : RUD::LabelId::Invalid;
}

// Moves the start of every entry whose slot holds an argument.
template <typename Table>
void startArgumentsAt(Table& table, RUD::u2 argumentSlots, RUD::LabelId start) {
  for (auto it = table.begin(); it != table.end(); ++it) {
    if ((*it)->index < argumentSlots) (*it)->start = start;
  }
}

}  // namespace

AdjustArgumentsVisitor::AdjustArgumentsVisitor(RUD::Code& code) : start_(labelOf(code)) {
  adjustLocals(code);
}

AdjustArgumentsVisitor::AdjustArgumentsVisitor(RUD::CodeVisitor& next, RUD::Code& code)
    : RUD::CodeVisitor(next), start_(labelOf(code)) {
  adjustLocals(code);
}

AdjustArgumentsVisitor::~AdjustArgumentsVisitor() = default;

void AdjustArgumentsVisitor::adjustLocals(RUD::Code& code) {
  if (start_ == RUD::LabelId::Invalid) return;
  // The entry frame, as the code's writer builds it from the descriptor,
  // counts `this` and gives a long or double two slots.
  const RUD::u2 argumentSlots = code.writer->baseFrame().argumentSlots;
  if (code.localVariables.hasData()) startArgumentsAt(code.localVariables, argumentSlots, start_);
  if (code.localVariableTypes.hasData()) startArgumentsAt(code.localVariableTypes, argumentSlots, start_);
}

void AdjustArgumentsVisitor::begin() {
  RUD::CodeVisitor::begin();
  RUD::Frame none = RUD::Frame::Invalid;
  RUD::CodeVisitor::label(start_, none);
}
