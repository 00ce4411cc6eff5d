#include "core/worker/SpecialExceptionHandler.h"

#include <cstring>

#include "core/AgentServices.h"
#include "jvm/Class.h"
#include "jvm/Handles.h"
#include "jvm/Method.h"
#include "jvm/Stack.h"
#include "jvm/Thread.h"

void SpecialExceptionHandler::handleError(Zor::Thread& thread, Zor::Object& throwable) {
  if (throwable == Zor::Null) return;
  Zor::Class& type = throwable.type();
  if (type == Zor::Null) return;
  const char* signature = type.name();
  if (signature != nullptr && std::strcmp(signature, NO_CLASS_DEF_FOUND) == 0)
    handleNoClassDefFoundError(thread);
}

void SpecialExceptionHandler::handleNoClassDefFoundError(Zor::Thread& thread) {
  AgentServices* app = AgentServices::app.load();
  if (app == nullptr) return;
  Zor::Stack& stack = thread.currentStack(1, 0);
  if (stack == Zor::Null || stack.size() < 1) return;
  std::unique_ptr<Zor::StackFrame> top = stack.frame(0);
  if (top == nullptr || top->isEmpty()) return;
  Zor::Class& declaring = top->method().declaringClass();
  if (declaring == Zor::Null) return;
  app->getRUvo().addBlockedClass(declaring);
}
