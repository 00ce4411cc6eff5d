#include "instrumentation/visitors/LiteModeStackAllocVisitor.h"

#include "instrumentation/visitors/HookNames.h"

namespace {

const char* const kObjectClass = "java/lang/Object";

}  // namespace

const char* const LiteModeStackAllocVisitor::STACK_FIELD_NAME = "iS$";
const char* const LiteModeStackAllocVisitor::STACK_FIELD_DESC = "[I";

LiteModeStackAllocVisitor::LiteModeStackAllocVisitor() = default;

LiteModeStackAllocVisitor::LiteModeStackAllocVisitor(RUD::CodeVisitor& next) : InsertingVisitor(next) {}

LiteModeStackAllocVisitor::~LiteModeStackAllocVisitor() = default;

void LiteModeStackAllocVisitor::newObject(const RUD::ConstantClass& type, bool array) {
  if (!array && type.text == kObjectClass) ++pendingObjects_;
  RUD::CodeVisitor::newObject(type, array);
}

void LiteModeStackAllocVisitor::invoke(RUD::Opcodes::Value opcode, const RUD::ConstantMethodRef& method) {
  RUD::CodeVisitor::invoke(opcode, method);
  if (done_ || method.name != "<init>" || method.className != kObjectClass) return;
  // A `new Object()` of the constructor's own (an argument of a delegated
  // call, or code before the super call) is initialised the same way; this
  // is still uninitialised there, and writing a field of it would make the
  // verifier reject java/lang/Thread, and the JVM would not start.
  if (pendingObjects_ > 0) {
    --pendingObjects_;
    return;
  }
  done_ = true;
  pushes(2);  // this and the array's length, then the array
  loadLocal(RUD::Java::ConstObjectType::TYPE, 0);
  loadConstant(RUD::Java::Short(STACK_SIZE));
  newPrimArray(RUD::Java::Int::TYPE);
  setField(fieldRef(HookNames::kThreadClass, STACK_FIELD_NAME, STACK_FIELD_DESC), false);
}
