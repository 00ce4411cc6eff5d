#include "instrumentation/visitors/AddLocalsVisitor.h"

namespace {

bool isWide(const RUD::VerificationType& type) {
  return type == RUD::VerificationType::Long || type == RUD::VerificationType::Double;
}

template <typename Table>
void shiftFrom(Table& table, RUD::u2 firstNewSlot, int32_t by) {
  for (auto it = table.begin(); it != table.end(); ++it) {
    if ((*it)->index >= firstNewSlot) (*it)->index = static_cast<RUD::u2>((*it)->index + by);
  }
}

}  // namespace

AddLocalsVisitor::AddLocalsVisitor(RUD::Code& code, int reserved) : code_(code), reserved_(reserved) {}

AddLocalsVisitor::AddLocalsVisitor(RUD::CodeVisitor& next, RUD::Code& code, int reserved)
    : InsertingVisitor(next), code_(code), reserved_(reserved) {}

AddLocalsVisitor::~AddLocalsVisitor() = default;

void AddLocalsVisitor::begin() {
  RUD::CodeVisitor::begin();
  RUD::Frame entry = baseFrame();
  argumentTypes_ = static_cast<RUD::u2>(entry.locals.size());
  firstNewSlot_ = entry.argumentSlots;
  newLocals_.reset(new RUD::Frame(entry));
  newLocals_->locals.clear();
  newLocals_->stack.clear();
  shiftDebugTables();
  // The whole block moves the method's own locals, used or not.
  if (reserved_ > 0 && limits() != nullptr) limits()->addsLocals(reserved_);
}

void AddLocalsVisitor::shiftDebugTables() {
  if (reserved_ <= 0) return;
  if (code_.localVariables.hasData()) shiftFrom(code_.localVariables, firstNewSlot_, reserved_);
  if (code_.localVariableTypes.hasData()) shiftFrom(code_.localVariableTypes, firstNewSlot_, reserved_);
}

RUD::u2 AddLocalsVisitor::adjustLocal(RUD::u2 index) const {
  return index < firstNewSlot_ ? index : static_cast<RUD::u2>(index + reserved_);
}

void AddLocalsVisitor::loadLocal(const RUD::Java::Type& type, RUD::u2 index) {
  RUD::CodeVisitor::loadLocal(type, adjustLocal(index));
}

void AddLocalsVisitor::storeLocal(const RUD::Java::Type& type, RUD::u2 index) {
  RUD::CodeVisitor::storeLocal(type, adjustLocal(index));
}

void AddLocalsVisitor::increment(RUD::u2 index, int16_t delta) {
  RUD::CodeVisitor::increment(adjustLocal(index), delta);
}

void AddLocalsVisitor::ret(RUD::u2 index) {
  RUD::CodeVisitor::ret(adjustLocal(index));
}

void AddLocalsVisitor::label(RUD::LabelId id, RUD::Frame& frame) {
  if (frame.valid && newLocals_ != nullptr) {
    if (argumentTypes_ < frame.locals.size()) {
      // Original locals follow the arguments: the part of the block not
      // handed out must keep them on their moved slots. (Comparing with the
      // arguments and the new locals together would leave the padding out
      // for a frame with fewer original locals than new ones, and put those
      // locals on the wrong slots.)
      for (int32_t i = allocated_; i < reserved_; ++i)
        frame.insertLocalAt(firstNewSlot_, RUD::VerificationType::Top);
    }
    RUD::u2 slot = firstNewSlot_;
    for (const RUD::VerificationType& type : newLocals_->locals) {
      if (!frame.insertLocalAt(slot, type)) break;
      slot = static_cast<RUD::u2>(slot + (isWide(type) ? 2 : 1));
    }
  }
  RUD::CodeVisitor::label(id, frame);
}

RUD::u2 AddLocalsVisitor::allocateLocal(const RUD::VerificationType& type) {
  const int32_t size = isWide(type) ? 2 : 1;
  if (newLocals_ == nullptr || allocated_ + size > reserved_) return NO_SLOT;
  const RUD::u2 index = static_cast<RUD::u2>(allocated_);
  newLocals_->locals.push_back(type);
  allocated_ += size;
  return index;
}

RUD::u2 AddLocalsVisitor::allocateLocal(const std::string& className) {
  // Named only: the code's writer adds the class to the pool when it writes
  // a frame that holds it.
  RUD::VerificationType type(RUD::VerificationType::ObjectTag);
  type.className = RUD::InternedName::intern(code_.context, className);
  return allocateLocal(type);
}

void AddLocalsVisitor::loadNewLocal(const RUD::Java::Type& type, RUD::u2 i) {
  RUD::CodeVisitor::loadLocal(type, static_cast<RUD::u2>(firstNewSlot_ + i));
}

void AddLocalsVisitor::storeNewLocal(const RUD::Java::Type& type, RUD::u2 i) {
  RUD::CodeVisitor::storeLocal(type, static_cast<RUD::u2>(firstNewSlot_ + i));
}

void AddLocalsVisitor::incrementNewLocal(RUD::u2 i, int16_t delta) {
  RUD::CodeVisitor::increment(static_cast<RUD::u2>(firstNewSlot_ + i), delta);
}

void AddLocalsVisitor::retNewLocal(RUD::u2 i) {
  RUD::CodeVisitor::ret(static_cast<RUD::u2>(firstNewSlot_ + i));
}
