#pragma once

#include <cstdint>
#include <memory>

class DiagLogger;
namespace Zor {
class Object;
class StackFrame;
class Thread;
}  // namespace Zor

// What the JVM event handlers need of the hit layer, which sits above the
// agent core: the per-thread agent storage, the callback counters, the
// thread's exception-processing mark, the classification of a thrown
// object, the hit parked on a thread until its catch site is known, the
// special handling of errors, and the exception hit itself. The hit layer
// installs its implementation at start-up; until then the base class
// answers as an agent without hit capture: nothing counted, nothing
// classified (-1, "types not initialised yet"), nothing parked, no hit. The
// thread storage and the processing mark are the core's own
// (MirvaneThreadLocalStorage) and real in every layer.
//
// Every operation runs on the application thread that raised the event,
// many at once; none may block.
class HitLayer {
 public:
  // An exception hit being recorded on the current thread.
  class ExceptionHit {
   public:
    virtual ~ExceptionHit() = default;
    // The hit steps: admission, stack, locals, encoding, parking.
    virtual void work() = 0;
    // The short link in the exception message.
    virtual void handleTinyKey(bool force) = 0;
    // After a failure in work(): deletes and frees the thread's active hit.
    virtual void cleanup(bool deleteHit, bool fromWorker) = 0;
  };

  virtual ~HitLayer() = default;

  // Creates the calling thread's agent storage.
  virtual void initThread();
  // Counts one exception callback (twice when the throwing method is
  // native).
  virtual void exceptionCallbackCalled(Zor::StackFrame& throwFrame) {}

  // Sets the thread's exception-processing mark; false when it was set
  // already (an exception thrown while the agent handles one on this
  // thread), in which case nothing changed.
  virtual bool enterExceptionProcessing();
  // Clears the mark set by a successful enterExceptionProcessing().
  virtual void leaveExceptionProcessing();

  // -1 types unknown or no Throwable, 0 checked Exception, 1
  // RuntimeException, 2 Error other than AssertionError, 3 other
  // Throwable, 4 one of the ignored exception classes, 5 AssertionError.
  virtual int findExceptionType(Zor::Object& exception) { return -1; }

  // Drops the thread's parked hit without sending it.
  virtual void clearPending(Zor::Thread& thread) {}
  // Whether processPending() may find a hit parked on the thread, and so
  // look at the catch site: false only when it certainly finds none. Read
  // from the thread's own storage; takes nothing up and never blocks.
  virtual bool hasPending(Zor::Thread& thread) { return false; }
  // Completes the thread's parked hit with the catch site; true when the
  // thread had one and its pending handler ran.
  virtual bool processPending(Zor::Thread& thread, Zor::StackFrame& catchFrame, Zor::Object& exception,
                              DiagLogger& diag) {
    return false;
  }
  // The retransformation manager's handling of an error that is not
  // recorded (a NoClassDefFoundError keeps its throwing class from being
  // retransformed): SpecialExceptionHandler.
  virtual void handleSpecialError(Zor::Thread& thread, Zor::Object& exception);

  // The hit for `exception` (null: nothing to record).
  virtual std::unique_ptr<ExceptionHit> newExceptionHit(Zor::Thread& thread, Zor::Object& exception,
                                                        Zor::StackFrame& catchFrame, DiagLogger& diag,
                                                        int64_t startMillis) {
    return nullptr;
  }

  // The verbose diagnostic line of one handler call: opened when the
  // handler passed its gates, finished (handed to the verbose diagnostics
  // logger) when it returns.
  virtual std::unique_ptr<DiagLogger> openDiagLine();
  virtual void finishDiagLine(std::unique_ptr<DiagLogger> line);

  // The process's hit layer (the base class until one is installed). The
  // installed object must outlive every JVM event.
  static HitLayer& current();
  static void install(HitLayer* layer);
};
