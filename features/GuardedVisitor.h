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

#include <string>

#include "classfile/CodeVisitor.h"
#include "classfile/Frame.h"
#include "instrumentation/visitors/InsertedLimits.h"

class AODIManager;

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

  int loaderIndex() const { return loaderIndex_; }
  const std::string& className() const { return className_; }

 protected:
  // "getstatic <flag>:Z; ifeq skip" (nothing without flags, or when the
  // flag's class could not be written).
  void guard(RUD::LabelId skip);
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
};
