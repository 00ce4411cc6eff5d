#pragma once

// The base of the servlet and logging-context hooks (error responses, the
// logging context marker, the web-application name): a visitor that inserts
// a block guarded by its feature's enablement flag for the rewritten class in
// its loader, and tells the method's limits what the block needs.
//
// With the capture engine on, the block goes in at the class's first load,
// before the feature's bundle is known to be complete: the flag (raised by
// the instrumenter base once it is) keeps it skipped until then. Without the
// capture engine the class is rewritten only once its bundle is complete and
// nothing would ever raise a flag, so the instrumentors leave the guard out
// (useFlags(nullptr)).

#include <functional>
#include <string>

#include "classfile/CodeVisitor.h"
#include "classfile/Frame.h"
#include "instrumentation/visitors/InsertedLimits.h"

#include "features/FeatureRewrite.h"

class AODIManager;
class SegmentRecorder;
namespace RUD {
class Class;
class Code;
}  // namespace RUD

class GuardedVisitor : public InsertingVisitor {
 public:
  // In front of next; without next, for RUD::Code::visit, which attaches
  // the code's writer.
  GuardedVisitor(RUD::CodeVisitor& next, int loaderIndex, const std::string& className, int featureId);
  GuardedVisitor(int loaderIndex, const std::string& className, int featureId);
  ~GuardedVisitor() override;

  // The registry whose flag guards the blocks: the process's by default;
  // null leaves the guard out.
  void useFlags(AODIManager* flags) { flags_ = flags; }
  // Where each inserted block's instructions are told as inserted code
  // (null: not told). recorder must stand behind this visitor in its chain.
  void recordSegments(SegmentRecorder* recorder) { segments_ = recorder; }

  // The road without the capture engine: the class's first method of
  // exactly that name and descriptor, rewritten by the visitor make puts in
  // front of next, without the guard; its max stack becomes grownStack(the
  // old one), and its blocks join segments (when given) as the method's
  // inserted code. True, with the class unchanged and nothing in segments,
  // when the class has no such method; false when the visit failed.
  using MakeVisitor = std::function<GuardedVisitor*(RUD::CodeVisitor& next, RUD::Code& code)>;
  static bool rewriteUnguarded(RUD::Class& cls, const char* name, const char* descriptor,
                               const MakeVisitor& make, const std::function<int(int)>& grownStack,
                               FeatureRewrite::Segments* segments = nullptr);

  int loaderIndex() const { return loaderIndex_; }
  const std::string& className() const { return className_; }

 protected:
  // An inserted block starts with the next instruction / ended with the
  // last one (the guard's included).
  void openSegment();
  void closeSegment();
  // "getstatic <flag>:Z; ifeq skip" (nothing without flags, or when the
  // flag's class could not be written).
  void guard(RUD::LabelId skip);
  // The block at the method's entry, which takes the operand stack up to
  // `depth` slots (the guard's included) and may jump to skip: after the
  // guard, and followed by skip with the method's entry frame (the stack is
  // empty there on every path).
  void insertAtEntry(int depth, const std::function<void(RUD::LabelId skip)>& block);
  // The frame with the verification type of a class pushed onto its stack
  // (unchanged when the frame is invalid: a class without stack maps).
  static RUD::Frame withStackEntry(const RUD::Frame& frame, const std::string& className);

  void invokeStatic(const char* owner, const char* name, const char* descriptor);
  void getInstanceField(const char* owner, const char* name, const char* descriptor);
  void setInstanceField(const char* owner, const char* name, const char* descriptor);
  void loadReference(RUD::u2 local);
  void loadInt(RUD::u2 local);

 private:
  int loaderIndex_;
  std::string className_;
  int featureId_;
  AODIManager* flags_;
  SegmentRecorder* segments_ = nullptr;
};
