/*
 * Builds the bytecode block that a hook puts at a method's entry, wrapped so that it can be
 * skipped by a feature flag and told apart from the method's own code. insertAtEntry drives the
 * order: open the segment, emit the guard, let the subclass emit its block, close the segment,
 * place the skip label. rewriteUnguarded reuses the same visitors without the flag, for classes
 * rewritten outside the capture engine.
 */
#include "features/GuardedVisitor.h"

#include "classfile/Class.h"
#include "features/AodiHelper.h"
#include "features/FeatureRewrite.h"
#include "instrumentation/AODIManager.h"
#include "instrumentation/visitors/SegmentRecorder.h"

GuardedVisitor::GuardedVisitor(RUD::CodeVisitor& next, int loaderIndex, const std::string& className,
                               int featureId)
    : InsertingVisitor(next),
      loaderIndex_(loaderIndex),
      className_(className),
      featureId_(featureId),
      flags_(AODIManager::instance()) {}

GuardedVisitor::GuardedVisitor(int loaderIndex, const std::string& className, int featureId)
    : loaderIndex_(loaderIndex),
      className_(className),
      featureId_(featureId),
      flags_(AODIManager::instance()) {}

GuardedVisitor::~GuardedVisitor() = default;

void GuardedVisitor::openSegment() {
  if (segments_ != nullptr) segments_->open();
}

void GuardedVisitor::closeSegment() {
  if (segments_ != nullptr) segments_->close();
}

void GuardedVisitor::guard(RUD::LabelId skip) {
  if (flags_ != nullptr)
    AodiHelper::ifFlagEnabled(*flags_, *this, loaderIndex_, className_, featureId_, skip);
}

void GuardedVisitor::insertAtEntry(int depth, const std::function<void(RUD::LabelId skip)>& block) {
  const RUD::LabelId skip = newLabel();
  // Taken before anything is emitted, so that the frame given at skip describes the method as it
  // was entered, whichever path arrives there.
  RUD::Frame entryFrame = baseFrame();
  InsertedLimits::AtDepth atEntry(limits(), 0);
  pushes(depth);
  openSegment();
  guard(skip);
  block(skip);
  closeSegment();
  // The label comes after closeSegment, so the method's own first instruction is not told as
  // inserted code.
  label(skip, entryFrame);
}

RUD::Frame GuardedVisitor::withStackEntry(const RUD::Frame& frame, const std::string& className) {
  RUD::Frame out = frame;
  // Works on the copy: a stack of [int] with "java/lang/String" becomes [int, String], while the
  // caller's frame keeps [int].
  if (out.valid) out.stack.push_back(RUD::VerificationType(out.context, className));
  return out;
}

void GuardedVisitor::invokeStatic(const char* owner, const char* name, const char* descriptor) {
  invoke(RUD::Opcodes::invokestatic, methodRef(owner, name, descriptor));
}

void GuardedVisitor::getInstanceField(const char* owner, const char* name, const char* descriptor) {
  getField(fieldRef(owner, name, descriptor), false);
}

void GuardedVisitor::setInstanceField(const char* owner, const char* name, const char* descriptor) {
  setField(fieldRef(owner, name, descriptor), false);
}

void GuardedVisitor::loadReference(RUD::u2 local) {
  loadLocal(RUD::Java::ConstObjectType::TYPE, local);
}

void GuardedVisitor::loadInt(RUD::u2 local) {
  loadLocal(RUD::Java::Int::TYPE, local);
}

bool GuardedVisitor::rewriteUnguarded(RUD::Class& cls, const char* name, const char* descriptor,
                                      const MakeVisitor& make, const std::function<int(int)>& grownStack,
                                      FeatureRewrite::Segments* segments) {
  RUD::Method* method = FeatureRewrite::findMethod(cls, name, descriptor);
  if (method == nullptr) return true;
  return FeatureRewrite::rewriteMethod(
      *method,
      [&](RUD::CodeVisitor& next, SegmentRecorder& recorder) -> RUD::CodeVisitor* {
        GuardedVisitor* visitor = make(next, method->code);
        // Both settings must be in place before the visit starts, because guard and openSegment
        // read them while the block is emitted.
        visitor->useFlags(nullptr);
        visitor->recordSegments(&recorder);
        return visitor;
      },
      grownStack, segments);
}
