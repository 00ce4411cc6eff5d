#include "instrumentation/visitors/AthrowVisitor.h"

#include "instrumentation/visitors/HookNames.h"
#include "instrumentation/visitors/InsertedReferences.h"

AthrowVisitor::AthrowVisitor(bool threadRoute) : threadRoute_(threadRoute) {}

AthrowVisitor::AthrowVisitor(RUD::CodeVisitor& next, bool threadRoute)
    : InsertingVisitor(next), threadRoute_(threadRoute) {}

AthrowVisitor::~AthrowVisitor() = default;

std::set<std::string, std::less<>>& AthrowVisitor::protectedExceptions() {
  // Never destroyed: JVM threads may still transform classes while the
  // process exits.
  static auto* names = new std::set<std::string, std::less<>>();
  return *names;
}

void AthrowVisitor::addProtectedException(const std::string& internalName) {
  protectedExceptions().insert(internalName);
}

bool AthrowVisitor::isProtected(std::string_view internalName) {
  return protectedExceptions().count(internalName) != 0;
}

void AthrowVisitor::callHook(const char* name, const char* descriptor) {
  // Through this visitor's own invoke, so that the visitors behind it see
  // the call like any other.
  invoke(RUD::Opcodes::invokestatic,
         InsertedReferences::methodRef(*this, references_, HookNames::hookOwner(threadRoute_), name,
                                       descriptor));
}

void AthrowVisitor::invoke(RUD::Opcodes::Value opcode, const RUD::ConstantMethodRef& method) {
  if (method.name != "<init>" || !isProtected(method.className)) {
    RUD::CodeVisitor::invoke(opcode, method);
    return;
  }
  // The arguments are on the stack already: the bracket covers the
  // constructor's body only, not the evaluation of its arguments.
  callHook(HookNames::kProtectedConstructionStart, HookNames::kNoArguments);
  RUD::CodeVisitor::invoke(opcode, method);
  callHook(HookNames::kProtectedConstructionEnd, HookNames::kNoArguments);
}

void AthrowVisitor::throwException() {
  // The copy stays on the stack while the visitors behind this one insert
  // their code before the report's call.
  pushes(1);
  stackManipulation(RUD::Opcodes::dup);
  hold(1);
  callHook(HookNames::kThrowSite, HookNames::kThrowableArgument);
  release(1);
  RUD::CodeVisitor::throwException();
}
