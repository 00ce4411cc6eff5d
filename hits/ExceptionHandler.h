#pragma once

#include <cstddef>
#include <string>

#include "hits/HitHandler.h"

namespace Zor {
class Class;
class Context;
class Method;
class Object;
class Stack;
class StackFrame;
class Thread;
}  // namespace Zor
class DiagLogger;
class RecordingLocationCalculator;

// The hit handler of thrown exceptions. The exception events build one per
// exception that passed their gates, on the throwing thread, call work() and
// then handleTinyKey(false). It writes the exception header, classifies the
// catch site and parks the hit as pending while the catch site is not known
// yet (ExceptionV5PendingHandler completes it).
class ExceptionHandler : public HitHandler {
 public:
  // What findExceptionType() tells of a thrown object; the values are the
  // codes the diagnostics show.
  enum class ExceptionType : int8_t {
    // The exception types are not bound yet, or the object is no Throwable.
    Unknown = -1,
    // An Exception that is no RuntimeException.
    Exception = 0,
    RuntimeException = 1,
    // An Error other than AssertionError.
    Error = 2,
    // Another Throwable.
    Throwable = 3,
    // One of the ignored exception classes, or a subclass.
    Ignored = 4,
    AssertionError = 5,
  };

  // caughtMethodFlag()
  static constexpr int NOT_CAUGHT = 0;
  static constexpr int CAUGHT = 1;
  static constexpr int CAUGHT_BY_3RD_PARTY = 2;
  static constexpr int CAUGHT_AND_SWALLOWED = 3;

  // caughtInsideMirvaneCode()
  static constexpr int CATCH_NOT_EXAMINABLE = 0;
  static constexpr int CATCH_IN_AGENT_CODE = 1;
  static constexpr int CATCH_ELSEWHERE = 2;

  // v5FrameType()
  static constexpr int FRAME = 1;
  static constexpr int CATCH_FRAME = 2;

  // The header keeps this many characters of the name and of the message.
  static constexpr size_t MAX_HEADER_TEXT = 32767;

  // catchFrame's method is null while the catch site is not known yet. The
  // wiring and both objects must outlive the handler.
  ExceptionHandler(const Wiring& wiring, Zor::Thread& thread, Zor::Object& exception,
                   Zor::StackFrame& catchFrame, DiagLogger& trace, long long startTime);
  ~ExceptionHandler() override;

  int v5FrameType(const Zor::StackFrame& frame) override;
  bool preinit() override;
  bool preprocessStack(Zor::Stack& stack) override;
  // The report depends on the stack and the catch frame (the search stops
  // at the catch method; the catch site's kind and the user frames below
  // it are read again for an admitted hit).
  bool reportRemembered(Zor::ExFrameInfo& catchFrame) override;
  bool initRequestKey() override;
  bool abortShouldProcess(Zor::StackFrame& frame) override;
  bool doWork() override;
  bool onSuccess() override;
  bool shouldCreatePending() override;
  PendingHitHandler* createPending(const Key::PRequestKeyV5& key, bool firstHit,
                                   long long timestamp) override;
  void prePrepareHit() override {}
  void hitPrepared() override;

  // The short link of this exception, after work(): a new one when newHit
  // or the hit succeeded, else the link of the key's earlier hit if any.
  void handleTinyKey(bool newHit);

  bool getExceptionClassData(std::string* name, long long* hash);
  bool getExceptionHash(long long& hash) { return getExceptionClassData(nullptr, &hash); }
  bool getExceptionClassName(std::string& name) { return getExceptionClassData(&name, nullptr); }
  // The Throwable's own detailMessage field (an overridden getMessage() is
  // not called); false when it is null.
  bool getDetailMessage(std::string& message);
  // The exception header of the hit being encoded.
  bool createHeader();
  // The first `max` characters of text, counted as Java counts them: the JVM
  // hands texts out in its modified UTF-8, one 1- to 3-byte sequence per
  // UTF-16 unit (a 4-byte sequence, from standard UTF-8, counts two). A
  // surrogate pair is never split: its first half goes when the second one
  // would not fit.
  static std::string firstCharacters(const std::string& text, size_t max);

  // ---- Classification, shared with the pending handler ----
  static ExceptionType findExceptionType(Zor::Object& exception);
  // Whether a thrown object of the type becomes an exception hit: not when
  // its type is unknown, not for errors (out of memory, stack overflow:
  // nothing is to be done in their wake) and not for the ignored classes.
  static bool isRecorded(ExceptionType type);
  // Once, at VM init: whether the Throwable bindings are all usable.
  static void initExceptionTypes(Zor::Context* ctx);
  // Whether internalName is one of the ignored exception classes' names.
  static bool isIgnoredException(const std::string& internalName);
  // Class prepare of one of the ignored exception classes; false when no
  // shared reference could be made or the class is known already.
  static bool addIgnoredException(Zor::Class& cls);
  // CATCH_NOT_EXAMINABLE, CATCH_IN_AGENT_CODE (the catch lies in code the
  // agent inserted) or CATCH_ELSEWHERE; index: the original instruction
  // index of the catch, or -1 (also while the catch site is not known),
  // as the hit's location calculator gives it.
  static int caughtInsideMirvaneCode(Zor::StackFrame& frame, int* index,
                                     RecordingLocationCalculator& locations);
  static int caughtMethodFlag(Zor::StackFrame& frame, bool userFrameBelow, const Switches& switches);
  // Whether user code calls, directly or not, the method that catches.
  static bool hasUserFrameBelow(Zor::Stack& stack, Zor::Method& catchMethod);

 private:
  Zor::Object& exception_;
  Zor::StackFrame& catchFrame_;
  int catchInstructionIndex_ = -1;
  bool catchFrameMarked_ = false;
  bool caughtInsideAgentCode_ = false;
  bool inFinally_ = false;
  bool userFrameBelow_ = false;
  bool succeeded_ = false;
};
