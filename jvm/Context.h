#pragma once

#include <jni.h>
#include <jvmti.h>

#include <cstdint>

namespace Zor {

// The per-call JNI and JVMTI environment. Created on the stack of every JVMTI
// callback and JNI native (or on the heap for one ScopedExecution), used by
// one thread only. No exception crosses the layer: a failed JNI call leaves a
// pending Java exception, a failed JVMTI call leaves its error number here.
class Context {
 public:
  Context(jvmtiEnv* jvmti, JNIEnv* jni);
  // The VM singleton's JVMTI environment with the given JNI environment.
  explicit Context(JNIEnv* jni);
  // Copies both environments; the copy never detaches.
  explicit Context(Context* other);
  // Attaches the calling native thread (as a daemon when asked) and, when a
  // name is given and the attach worked, gives the Java thread that name. On
  // a thread the JVM already knows it only borrows that thread's environment:
  // no new name, not attached(), and no detach at the end.
  Context(const char* name, bool daemon);
  ~Context();

  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  jvmtiEnv* jvmti() const { return jvmti_; }
  JNIEnv* jni() const { return jni_; }
  bool attached() const { return attached_; }
  // The jvmtiError of the last JVMTI call made through this context.
  int lastError() const { return lastError_; }

  bool hasException() const;
  void clearException() const;
  // A new local reference to the pending throwable, or null.
  jthrowable getException() const;
  void setErrorCode(int jvmtiError) { lastError_ = jvmtiError; }
  // Leaves the thread attached when the context is destroyed.
  void makePersistent() { attached_ = false; }

 private:
  jvmtiEnv* jvmti_;
  JNIEnv* jni_;
  bool attached_;
  int32_t lastError_;
};

// The layer's own error codes for JVMTI error numbers.
class ErrorsConversionMap {
 public:
  static int32_t _instance[256];
  // The layer code for any JVMTI error number; numbers outside the table get
  // the table's rule for unknown numbers (a negative code), so the table is
  // never read out of range.
  static int convert(int jvmtiError);
};

// Creates and deletes JNI local references.
class ContextUtil {
 public:
  static jobject addRef(Context* ctx, jobject ref);
  static void release(Context* ctx, jobject ref);
};

}  // namespace Zor
