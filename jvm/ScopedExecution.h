#pragma once

#include "jvm/Context.h"

namespace Zor {

// Guarantees a JNI-attached context for native code that may run on a thread
// the JVM does not know. Given a context with a JNI environment it only
// copies it; otherwise it attaches the thread (as a daemon) for the scope, or
// for good when persistent.
class ScopedExecution {
 public:
  ScopedExecution(const char* name, Context* ctx, bool persistent);
  ~ScopedExecution();
  ScopedExecution(const ScopedExecution&) = delete;
  ScopedExecution& operator=(const ScopedExecution&) = delete;

  Context* context() const { return ctx_; }
  bool valid() const { return valid_; }
  bool attachedHere() const { return attachedHere_; }

  static bool initialize() { return true; }
  // False while a scope of this layer is attaching the thread; the agent asks
  // it during thread-start events.
  static bool isNativeThread();

 private:
  Context* ctx_;
  bool valid_;
  bool attachedHere_;
};

// Owns one diagnostics logger object for a scope when diagnostics logging is on.
class ScopedDiagLogger {
 public:
  ScopedDiagLogger();
  ~ScopedDiagLogger();
  ScopedDiagLogger(const ScopedDiagLogger&) = delete;
  ScopedDiagLogger& operator=(const ScopedDiagLogger&) = delete;
  bool on() const { return on_; }
  void* logger() const { return logger_; }

 private:
  bool on_;
  void* logger_;
};

}  // namespace Zor
