/*
 * Inserts a static hook call at the entry of an instance method, passing on the method's first
 * argument, a throwable. The sequence starts on an empty stack, needs one slot and leaves the
 * argument's local unchanged.
 */
#include "instrumentation/visitors/ThreadUncaughtVisitor.h"

#include "instrumentation/visitors/HookNames.h"

ThreadUncaughtVisitor::ThreadUncaughtVisitor() = default;

ThreadUncaughtVisitor::ThreadUncaughtVisitor(RUD::CodeVisitor& next) : InsertingVisitor(next) {}

ThreadUncaughtVisitor::~ThreadUncaughtVisitor() = default;

void ThreadUncaughtVisitor::begin() {
  RUD::CodeVisitor::begin();
  InsertedLimits::AtDepth entry(limits(), 0);
  pushes(1);
  // Slot 1: the exception argument of the instance method.
  loadLocal(RUD::Java::ConstObjectType::TYPE, 1);
  hold(1);
  invoke(RUD::Opcodes::invokestatic,
         methodRef(HookNames::kHookClass, HookNames::kUncaught, HookNames::kThrowableArgument));
  release(1);
}
