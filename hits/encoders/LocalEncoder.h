#pragma once

namespace Zor {
class Local;
class Method;
class StackFrame;
}  // namespace Zor
class Json;
class ObjectPoolEncoder;

// Writes one local variable of a captured frame as a local object of the
// snapshot document: its slot, whether its name is redacted, its name and
// its value (primitives read from the frame by type, references through the
// object pool).
class LocalEncoder {
 public:
  // False when the value could not be read or its type is not supported;
  // the object then keeps "censored", "index" and "name". readError, when
  // given, receives the jvmtiError of a read the JVM refused, and
  // JVMTI_ERROR_NONE when no read was refused.
  static bool encode(Zor::StackFrame& frame, Zor::Local& local, ObjectPoolEncoder& pool, Json& localObject,
                     int* readError = nullptr);
  static bool internalEncode(Zor::StackFrame& frame, Zor::Local& local, ObjectPoolEncoder& pool,
                             Json& localObject, int* readError = nullptr);
  static bool encodeObjectLocal(Zor::StackFrame& frame, Zor::Local& local, ObjectPoolEncoder& pool,
                                Json& localObject, int* readError = nullptr);
  // The local-debugging information line. It names the method, the local's
  // type and slot, never the captured value: the agent log is kept longer
  // and read by more people than the hits, and data redaction only runs on
  // what is sent.
  static void logLdeLocal(Zor::Method& method, Zor::Local& local, Json& localObject);
};
