#pragma once

// Small services native code obtains from Java: a stable index for every
// class loader, loading a class by name through a loader, the printed stack
// trace of a throwable, the JVM's working directory and the host name, and a
// dump of a Java stack into the agent log.

#include "jvm/Handles.h"

#include <atomic>
#include <mutex>
#include <string>

namespace Zor {
class Class;
class Context;
class Loader;
class Stack;
class Thread;
namespace Classes {
struct Throwable;
}
}  // namespace Zor

class JavaInternalUtil {
 public:
  // The index of the bootstrap loader, and the answer while the
  // java.lang.ClassLoader binding cannot be made.
  static constexpr int kBootstrapLoaderIndex = -2;
  static constexpr int kLoaderIndexNotAvailable = -1;
  // Frames printed by printStackTrace(thread).
  static constexpr int kMaxPrintedFrames = 500;

  JavaInternalUtil() = default;
  virtual ~JavaInternalUtil() = default;

  // Makes getLoaderIndexHelper the JVM layer's loader id (Loader::id).
  // Only the first call acts.
  static void init();
  // The loader's index kept in its "idx$" field, assigned on first use from
  // 1 upwards under nextLoaderIndexMutex; -2 for the bootstrap loader, -1
  // while the binding is not ready or a Java exception is pending.
  static int getLoaderIndexHelper(Zor::Loader& loader);
  // Binds java.lang.ClassLoader first when the VM is far enough.
  static int getLoaderIndex(Zor::Loader& loader);
  // The index of the class's loader; -1 for a null class.
  static int getLoaderIndex(Zor::Class& cls);

  // The class of that name (internal or binary form) as the loader finds
  // it through the agent's class utility, with the thread's report
  // suppression set around the call; null when not found, when the utility
  // is not bound, or when a Java exception was pending (it is cleared).
  static Zor::Returnable<Zor::Class> findClass(Zor::Loader& loader, const std::string& name);

  // The throwable's printed stack trace (printStackTrace into a
  // StringWriter); false, with the context's error cleared, when it cannot
  // be had.
  static bool getThrowableStackTrace(Zor::Classes::Throwable& throwable, std::string& out);

  // From the agent's PlatformUtil class; empty when it is not bound, when a
  // Java exception was pending (it is cleared) or when Java gave nothing.
  static std::string getWorkingDirectory(Zor::Context* ctx);
  static std::string getHostName(Zor::Context* ctx);

  // Logs the thread's current stack (at most kMaxPrintedFrames frames).
  static void printStackTrace(Zor::Thread& thread);
  // Logs "== Stack trace ==" and one line per readable frame; the frame at
  // markIndex is marked with " -> " (-1 marks none).
  static void printStackTrace(Zor::Stack& stack, int markIndex);

  static int nextLoaderIndex;
  static std::mutex nextLoaderIndexMutex;
  static std::atomic<bool> _initialized;
};
