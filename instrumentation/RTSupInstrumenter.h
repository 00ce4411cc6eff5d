#pragma once

// Changes code after the capture engine's transform, while the application
// runs:
//  - request-invocation counting of one method with the capture engine on:
//    no bytecode is rewritten; the method's counter class is generated and
//    the switch of its frame slot turned on, so the dispatch call its
//    prologue already makes starts counting;
//  - a whole class through the agent's Java-side class instrumentor (CI.p),
//    which answers new bytes and, per changed method, the ranges of code it
//    inserted; the ranges go to the instrumentation scope for hit capture.

#include <string>

namespace Agent {
class PMethodInstrumentations;
}
namespace Zor {
class ClassBytes;
class Context;
class Method;
class Object;
}  // namespace Zor
class MethodCache;
class ScopedInstrumentation;

// Holds a method cache's instrumentation lock for its scope.
class ScopedInstrumentationLock {
 public:
  explicit ScopedInstrumentationLock(MethodCache& cache);
  ~ScopedInstrumentationLock();
  ScopedInstrumentationLock(const ScopedInstrumentationLock&) = delete;
  ScopedInstrumentationLock& operator=(const ScopedInstrumentationLock&) = delete;

 private:
  MethodCache& cache_;
};

class RTSupInstrumenter {
 public:
  static const char* const ENABLEMENT_CLASS_PREFIX;
  static const char* const ENABLEMENT_FIELD_PREFIX;
  static const char* const ENABLEMENT_FIELD_TYPE;

  // Counts the method's invocations under the request-invocation id; does
  // nothing (takes no lock, writes no class) with the capture engine off.
  // Every failure leaves one error line and the method uncounted.
  static void instrumentClass(Zor::Method& method, MethodCache& cache, int requestInvocationId);
  // Runs the Java-side instrumentor of the visitor id over the class bytes
  // with the input object; the bytes hold its new class afterwards when it
  // made one, and the scope receives the segments of the changed methods.
  static void instrumentClass(Zor::Context* ctx, int visitorId, const Zor::Object& input,
                              Zor::ClassBytes& bytes, bool flag, ScopedInstrumentation& scope);

  // The segments of a rewrite that one of the agent's natives made for the
  // Java-side instrumentor (the log-event hooks' XH.i answers the class
  // bytes only), while instrumentClass waits for that instrumentor on this
  // thread: they join the pass's scope once its new bytes are taken, as the
  // segments the instrumentor returns do, and are dropped with bytes that
  // are not. False (nothing kept) when no pass of className runs on this
  // thread.
  static bool offerSegments(const std::string& className, const Agent::PMethodInstrumentations& method);
};
