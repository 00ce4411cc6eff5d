/*
 * Remembers the handler labels of the exception table at construction, then inserts a static hook
 * call wherever the visit reaches one of them. A subclass supplies the position argument through
 * loadFrameLocal, between the copied exception and the call.
 */
#include "instrumentation/visitors/CatchVisitor.h"

#include "instrumentation/visitors/HookNames.h"
#include "instrumentation/visitors/InsertedReferences.h"

const char* const CatchVisitor::TYPED_CATCH = "CHhFL";
const char* const CatchVisitor::CATCH_ALL = "CHhCL";
const char* const CatchVisitor::CATCH_DESC = "(Ljava/lang/Throwable;I)V";

CatchVisitor::CatchVisitor(RUD::Code& code, int reserved, bool threadRoute)
    : AddLocalsVisitor(code, reserved), threadRoute_(threadRoute) {
  readHandlers();
}

CatchVisitor::CatchVisitor(RUD::CodeVisitor& next, RUD::Code& code, int reserved, bool threadRoute)
    : AddLocalsVisitor(next, code, reserved), threadRoute_(threadRoute) {
  readHandlers();
}

CatchVisitor::~CatchVisitor() = default;

void CatchVisitor::readHandlers() {
  for (auto it = code_.exceptionTable.begin(); it != code_.exceptionTable.end(); ++it) {
    // An empty catch type means catch-all: entries for one label with a named type and then none
    // leave it false, so CATCH_ALL is called.
    handlers_[(*it)->handler] = !(*it)->catchType.empty();
  }
}

void CatchVisitor::label(RUD::LabelId id, RUD::Frame& frame) {
  // Emitted first, so that a jump to the handler lands before the hook code.
  AddLocalsVisitor::label(id, frame);
  auto handler = handlers_.find(id);
  if (handler == handlers_.end()) return;
  // The caught exception is the only value on the stack here.
  InsertedLimits::AtDepth handlerStart(limits(), 1);
  // The copy and the int bring the depth to 1 + 2 = 3; the call consumes both, leaving the
  // original exception for the handler.
  pushes(2);
  stackManipulation(RUD::Opcodes::dup);
  loadFrameLocal();
  invoke(RUD::Opcodes::invokestatic,
         hookRef(HookNames::hookOwner(threadRoute_), handler->second ? TYPED_CATCH : CATCH_ALL, CATCH_DESC));
}

const RUD::ConstantMethodRef& CatchVisitor::hookRef(const char* owner, const char* name,
                                                    const char* descriptor) {
  return InsertedReferences::methodRef(*this, references_, owner, name, descriptor);
}
