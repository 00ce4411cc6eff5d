#pragma once

// Frame tracking for methods with a frame id. At entry the method registers
// its context ("u…ctx") and its frame ("nSPA"/"nSPAR", which answers the
// frame's position in the thread's integer stack), keeps the position and
// the integer stack ("gIS") in two new locals, and calls its frame-slot
// dispatch method (run-time instrumentation). Before every call it writes
// the call site's number at its position, so a stack walk knows which call
// each frame is in; before every return it unregisters ("p…ctx"). A frame
// left by an exception is not unregistered here: the Java side drops it
// when the exception is caught.

#include <cstdint>
#include <string>

#include "instrumentation/visitors/CatchVisitor.h"

class RozLocalsVisitor : public CatchVisitor {
 public:
  static const char* const FRAMES_CLASS;
  static const char* const CURRENT_FRAME;
  static constexpr int RESERVED_LOCALS = 2;
  static constexpr int CONTEXT_TYPES = 7;
  // By context type: the call at entry, "(J)V", and before each return, "(I)V".
  static const char* const ENTRY_CALLS[CONTEXT_TYPES];
  static const char* const RETURN_CALLS[CONTEXT_TYPES];

  // contextType: 0 to 6 (the execution-context kinds; anything else counts
  // as 6, invalid).
  RozLocalsVisitor(RUD::CodeVisitor& next, RUD::Code& code, int frameId, int contextType,
                   long long contextHash, const std::string& methodName);
  RozLocalsVisitor(RUD::Code& code, int frameId, int contextType, long long contextHash,
                   const std::string& methodName);
  ~RozLocalsVisitor() override;

  void begin() override;
  void methodReturn(const RUD::Java::Type& type) override;
  void invoke(RUD::Opcodes::Value opcode, const RUD::ConstantInterfaceMethodRef& method) override;
  void invoke(RUD::Opcodes::Value opcode, const RUD::ConstantMethodRef& method) override;
  void invoke(const RUD::ConstantInvokeDynamic& site) override;
  void throwException() override;
  void loadFrameLocal() override;

  // Stores the next call-site number at the frame's position.
  void addInstructionCounter();

 private:
  void pushInt(int32_t value);

  int32_t counter_;
  RUD::u2 arraySlot_ = NO_SLOT;
  RUD::u2 positionSlot_ = NO_SLOT;
  int32_t frameId_;
  int contextType_;
  long long contextHash_;
  std::string methodName_;
};
