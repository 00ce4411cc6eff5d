#pragma once

// Run-time instrumentation through the agent's Java side: a method or a
// class gets a feature's code while the application runs.
//
// Least form: nothing is instrumented; every request answers false and
// leaves the class bytes and the scope alone.

namespace Zor {
class ClassBytes;
class Context;
class Method;
class Object;
}  // namespace Zor
class MethodCache;
class ScopedInstrumentation;

class RTSupInstrumenter {
 public:
  // Instruments one method at once for the request-invocation id.
  static bool instrumentClass(Zor::Method&, MethodCache&, int) { return false; }
  // Runs the Java class instrumentor of an instrumenter kind over the
  // class bytes with the kind's input object.
  static bool instrumentClass(Zor::Context*, int, Zor::Object&, Zor::ClassBytes&, bool,
                              ScopedInstrumentation&) {
    return false;
  }
};
