// The forwarders that the capture-engine transformer adds to
// java/lang/Thread (declared with the transformer in jvm/).
//
// Code rewritten before VM init calls these instead of the agent's hook
// classes: the hook classes are not ready then, and java.base cannot read
// the boot class path's unnamed module until VM init adds the edge. The
// forwarders of the hooks stay silent until "ie$" is set at VM init; the
// nesting counter of protected constructions works from the start.

#include "classfile/Class.h"
#include "instrumentation/GeneratedClassFile.h"
#include "instrumentation/visitors/HookNames.h"
#include "jvm/RozLiteInstrumentor.h"

namespace {

const char* const kExceptionHooks = "com/dunmere/lorvik/agent/a/zor/EH";
const char* const kCatchHooks = "com/dunmere/lorvik/agent/a/zor/CH";
const char* const kPositionArgument = "(Ljava/lang/Throwable;I)V";
const RUD::Java::Type kReference = RUD::Java::ConstObjectType::TYPE;
const RUD::Java::Type kInt = RUD::Java::Int::TYPE;

// Thread.currentThread().eNCC$ += delta (delta 1 or -1, as iadd or isub).
void changeNesting(RUD::CodeVisitor& w, RUD::Opcodes::Value arithmetic) {
  w.invoke(RUD::Opcodes::invokestatic,
           w.methodRef(HookNames::kThreadClass, "currentThread", "()Ljava/lang/Thread;"));
  w.stackManipulation(RUD::Opcodes::dup);
  w.getField(w.fieldRef(HookNames::kThreadClass, "eNCC$", "I"), false);
  w.loadConstant(RUD::Java::Int(1));
  w.binaryArithmetic(arithmetic);
  w.setField(w.fieldRef(HookNames::kThreadClass, "eNCC$", "I"), false);
  w.methodReturn(RUD::Java::Void::TYPE);
}

// if (ie$) EH.<hook>(throwable);
void forwardWhenReady(RUD::CodeVisitor& w, const char* hook) {
  RUD::LabelId done = w.newLabel();
  w.getField(w.fieldRef(HookNames::kThreadClass, "ie$", "Z"), true);
  w.conditionalJump(RUD::Opcodes::ifeq, done);
  w.loadLocal(kReference, 0);
  w.invoke(RUD::Opcodes::invokestatic, w.methodRef(kExceptionHooks, hook, HookNames::kThrowableArgument));
  RUD::Frame entry = w.baseFrame();
  w.label(done, entry);
  w.methodReturn(RUD::Java::Void::TYPE);
}

// if (position != -1) CH.<hook>(throwable, position);
// The callers pass -1 while "ie$" is false, so the position is the guard.
// Compared with if_icmpeq: both operands are consumed, so the operand stack
// is empty at the label, as its frame (the entry frame) says.
void forwardWithPosition(RUD::CodeVisitor& w, const char* hook) {
  RUD::LabelId done = w.newLabel();
  w.loadLocal(kInt, 1);
  w.loadConstant(RUD::Java::Int(-1));
  w.conditionalJump(RUD::Opcodes::if_icmpeq, done);
  w.loadLocal(kReference, 0);
  w.loadLocal(kInt, 1);
  w.invoke(RUD::Opcodes::invokestatic, w.methodRef(kCatchHooks, hook, kPositionArgument));
  RUD::Frame entry = w.baseFrame();
  w.label(done, entry);
  w.methodReturn(RUD::Java::Void::TYPE);
}

}  // namespace

namespace Zor {

void RozLiteInstrumentor::addThreadMethods(RUD::Class& thread) {
  if (thread.name != HookNames::kThreadClass) return;
  const RUD::MethodModifiers flags(RUD::MethodModifiers::Public | RUD::MethodModifiers::Static |
                                   RUD::MethodModifiers::Synthetic);
  auto add = [&](const char* name, const char* descriptor, int maxLocals, auto body) {
    RUD::Method* method = thread.methods.adder(name, descriptor, flags);
    GeneratedClassFile::buildCode(thread, *method, 3, maxLocals, body);
  };
  add(HookNames::kProtectedConstructionStart, HookNames::kNoArguments, 0,
      [](RUD::CodeVisitor& w) { changeNesting(w, RUD::Opcodes::iadd); });
  add(HookNames::kProtectedConstructionEnd, HookNames::kNoArguments, 0,
      [](RUD::CodeVisitor& w) { changeNesting(w, RUD::Opcodes::isub); });
  add(HookNames::kProtectedConstructed, HookNames::kThrowableArgument, 1,
      [](RUD::CodeVisitor& w) { forwardWhenReady(w, "cH"); });
  add(HookNames::kThrowSite, HookNames::kThrowableArgument, 1,
      [](RUD::CodeVisitor& w) { forwardWhenReady(w, "h"); });
  add("CHhCL", kPositionArgument, 2, [](RUD::CodeVisitor& w) { forwardWithPosition(w, "hCL"); });
  add("CHhFL", kPositionArgument, 2, [](RUD::CodeVisitor& w) { forwardWithPosition(w, "hFL"); });
}

}  // namespace Zor
