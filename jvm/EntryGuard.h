#pragma once

// The one guard of every entry from the JVM into native code: JVMTI event
// callbacks and exported natives. Nothing thrown may unwind into the JVM's
// frames (that aborts the process), so each entry runs its body here:
//
//   void JNICALL onClassPrepare(jvmtiEnv* jvmti, JNIEnv* jni, jthread t, jclass c) {
//     Zor::guardedEntry("ClassPrepare", [&] { ...body... });
//   }
//   jint JNICALL Java_..._f(JNIEnv* jni, jclass, jint x) {
//     return Zor::guardedEntry("f", jint(-1), [&] { return ...; });
//   }
//
// Whatever the body throws is caught and logged to the agent log as
// "Error in <entry>:\nReason: <text>", and the entry returns normally (the
// value form returns its fallback). The text is the exception's own: what()
// of a standard exception, "Unknown." for anything else, unless the layer
// above installs a describer that knows its own exception family.

#include <exception>
#include <string>
#include <utility>

namespace Zor {

class EntryGuard {
 public:
  // Turns the exception in flight (called inside a catch block) into its
  // reason text; may rethrow it with std::rethrow_exception to inspect it.
  using Describer = std::string (*)(std::exception_ptr);

  // Installed once at start-up by the layer whose exceptions need more than
  // what() (null puts back the standard form).
  static void setDescriber(Describer describer);
  // Logs "Error in <entry>:\nReason: <reason of current>"; never throws.
  static void report(const char* entry, std::exception_ptr current) noexcept;
  // The standard reason text: what() of a std::exception, else "Unknown.".
  static std::string standardReason(std::exception_ptr current);
};

// Runs body(); true when it returned, false when it threw (and was logged).
template <class Body>
bool guardedEntry(const char* entry, Body&& body) noexcept {
  try {
    std::forward<Body>(body)();
    return true;
  } catch (...) {
    EntryGuard::report(entry, std::current_exception());
  }
  return false;
}

// Runs body() and returns its result, or fallback when it threw.
template <class Result, class Body>
Result guardedEntry(const char* entry, Result fallback, Body&& body) noexcept {
  try {
    return std::forward<Body>(body)();
  } catch (...) {
    EntryGuard::report(entry, std::current_exception());
  }
  return fallback;
}

}  // namespace Zor
