#pragma once

// The base of the log-event hooks. Each logging framework's dispatch method
// gets one block in front of its own code:
//     <enablement guard>                     (skips while the flag is false)
//     <the framework's arguments, filtered>  (loadLocals, may skip)
//     invokestatic XMH.log(<LOG_DESC>)
//     <a returned text replaces the message> (updateLocal)
//   skip:
// The block starts and ends with the empty stack of the method's entry, and
// every label in it carries the entry frame plus what the stack holds there.
// It adds no exception handler: an exception from the framework's accessors
// or from XMH.log goes out of the dispatch method as the framework's own.
//
// The block's operand-stack need is an absolute depth at the entry (the
// guard's one slot included); on the capture engine's road the method's
// limits grow to it through InsertedLimits.

#include <initializer_list>
#include <string>

#include "classfile/CodeVisitor.h"
#include "classfile/Frame.h"
#include "instrumentation/visitors/InsertedLimits.h"

class AODIManager;
class SegmentRecorder;

class DiriVisitor : public InsertingVisitor {
 public:
  static constexpr int INVALID_ID = -1;
  // The feature id of the log-event capture (its enablement flags).
  static constexpr int INSTRUMENTER_ID = 2;
  static const char* const HANDLER_CLASS;
  static const char* const HANDLER_METHOD;

  DiriVisitor(RUD::CodeVisitor& next, int loaderIndex, const std::string& className,
              const std::string& logDescriptor, int messageLocal, int stackDepth);
  ~DiriVisitor() override;

  // The registry whose flag guards the block: the process's by default;
  // null leaves the guard out (the road without the capture engine, where
  // the class is rewritten only once its bundle is complete and no flag
  // would ever be raised).
  void useFlags(AODIManager* flags) { flags_ = flags; }
  // Where the block's instructions are told as inserted code (null: not
  // told). Without the capture engine nothing else marks them, and a frame
  // stopped at the block's call could not be located in the method's own
  // instructions. recorder must stand behind this visitor in its chain.
  void recordSegments(SegmentRecorder* recorder) { segments_ = recorder; }

  void begin() override;

  // The deepest the block takes the operand stack, the guard included.
  int stackDepth() const { return stackDepth_ > 1 ? stackDepth_ : 1; }
  int messageLocal() const { return messageLocal_; }
  const std::string& logDescriptor() const { return logDescriptor_; }

 protected:
  // Pushes XMH.log's arguments; may jump to skipLabel() to report nothing.
  virtual void loadLocals() = 0;
  // A non-null returned text goes into the message local; the stack is
  // empty at the skip label on every path.
  void updateLocal();

  RUD::LabelId skipLabel() const { return skipLabel_; }
  // A copy of the entry frame with the given stack entries on top:
  // reference types by internal name, "I" for an int.
  RUD::Frame entryFrameWith(std::initializer_list<const char*> stack);
  // Defines a label with the entry frame plus the given stack entries.
  void labelWith(RUD::LabelId label, std::initializer_list<const char*> stack);

  void invokeVirtual(const char* owner, const char* name, const char* descriptor);
  void invokeInterface(const char* owner, const char* name, const char* descriptor);
  void getStatic(const char* owner, const char* name, const char* descriptor);
  void loadReference(int local);
  void loadInt(int local);

  int loaderIndex() const { return loaderIndex_; }
  const std::string& className() const { return className_; }

 private:
  RUD::LabelId skipLabel_;
  RUD::Frame savedFrame_{false};
  int loaderIndex_;
  std::string className_;
  std::string logDescriptor_;
  int messageLocal_;
  int stackDepth_;
  AODIManager* flags_;
  SegmentRecorder* segments_ = nullptr;
};
