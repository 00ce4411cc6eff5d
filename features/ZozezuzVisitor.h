#pragma once

// The base of the recent-log hooks. Each instrumented logging method gets
// one block in front of its own code:
//     <enablement guard>                (skips while the flag is false)
//     <level argument null? skip>       (not for a fixed log4j priority)
//     aload 0 .. aload n-1              (the receiver and every argument)
//     <the level's integer>
//     invokestatic CRH.log(<LOG_DESC>)
//   skip:
// The block starts and ends with the empty stack of the method's entry;
// its only label carries the entry frame. It adds no exception handler:
// CRH.log catches everything itself, so nothing of it reaches the logging
// call's caller.
//
// The block needs n + 1 stack slots (n + 2 for a fixed log4j priority,
// whose static is loaded twice), n being the method's argument slots with
// the receiver. On the capture engine's road the method's limits grow to
// that depth through InsertedLimits; the visitors behind this one insert
// code at the block's calls on top of what the block holds there, so that
// depth is held while they do.

#include <string>

#include "classfile/CodeVisitor.h"
#include "classfile/Frame.h"
#include "instrumentation/visitors/InsertedLimits.h"

class AODIManager;

class ZozezuzVisitor : public InsertingVisitor {
 public:
  // The feature id of the recent log messages (their enablement flags).
  static constexpr int INSTRUMENTER_ID = 10;
  static const char* const HANDLER_CLASS;
  static const char* const HANDLER_METHOD;

  ZozezuzVisitor(RUD::CodeVisitor& next, int loaderIndex, const std::string& className,
                 const std::string& logDescriptor);
  ~ZozezuzVisitor() override;

  // The registry whose flag guards the block: the process's by default;
  // null leaves the guard out (the road without the capture engine, where
  // the class is rewritten only once its bundle is complete and no flag
  // would ever be raised).
  void useFlags(AODIManager* flags) { flags_ = flags; }

  void begin() override;

  const std::string& logDescriptor() const { return logDescriptor_; }
  // The method's argument slots with the receiver; 0 before begin().
  int localsCount() const { return localsCount_; }
  // The deepest the block takes the operand stack, the guard included
  // (known once begin() has read the entry frame).
  int stackDepth() const;

 protected:
  // Pushes CRH.log's arguments; may jump to skipLabel() to log nothing.
  virtual void loadLocals() = 0;
  // Slots the block holds above the method's arguments at its deepest.
  virtual int extraDepth() const { return 1; }

  RUD::LabelId skipLabel() const { return skipLabel_; }
  // Pushes locals 0 .. localsCount() - 1, all references.
  void loadAllLocals();
  void loadReference(int local);
  void invokeVirtual(const char* owner, const char* name, const char* descriptor);
  void getStatic(const char* owner, const char* name, const char* descriptor);

 private:
  RUD::LabelId skipLabel_;
  RUD::Frame entryFrame_{false};
  int localsCount_ = 0;
  int loaderIndex_;
  std::string className_;
  std::string logDescriptor_;
  AODIManager* flags_;
};
