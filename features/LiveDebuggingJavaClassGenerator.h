#pragma once

// The per-breakpoint classes that breakpoint code calls. Each breakpoint id
// gets one small public class "com/dunmere/lorvik/agent/a/zor/LD" + n whose
// static method h()V counts the breakpoint's hits in its static int hC and,
// while the count is below the breakpoint's maximum, hands the id and the
// new count to the Java side (LDH.h(II)V). The class lives in the boot class
// path folder so that code of every class loader reaches it, and it keeps
// its counter for the life of the process: a breakpoint placed again (in
// another method, after another list) reuses its class and stays silent once
// its maximum was reached.
//
// The boot loader runs whatever it finds in that folder, so a class file is
// never taken as found there: every class is written through a fresh
// owner-only file renamed over the final name (see GeneratedClassFile).

#include <atomic>
#include <map>
#include <shared_mutex>
#include <string>
#include <vector>

namespace RUD {
class Class;
}

class LiveDebuggingJavaClassGenerator {
 public:
  static const char* const SUPER_NAME;
  static const char* const LIVE_DBG_HANDLER_CLASS_NAME;
  static const char* const LIVE_DBG_HANDLER_METHOD_NAME;
  static const char* const LIVE_DBG_HANDLER_METHOD_DESC;
  static const char* const INIT_NAME;
  static const char* const INIT_DESC;
  // The Java side's breakpoint entry that h() calls.
  static const char* const JAVA_HANDLER_CLASS_NAME;
  static const char* const JAVA_HANDLER_METHOD_DESC;
  static const char* const COUNTER_FIELD_NAME;

  // The process's generator, writing to the JVM layer's boot class path
  // folder; made on first use and never destroyed (a class-loading thread
  // may still transform while the process exits).
  static LiveDebuggingJavaClassGenerator& instance();

  // A generator of its own (tests): classes go to folder; an empty folder
  // means the configuration's boot class path folder.
  explicit LiveDebuggingJavaClassGenerator(std::string folder = std::string());
  LiveDebuggingJavaClassGenerator(const LiveDebuggingJavaClassGenerator&) = delete;
  LiveDebuggingJavaClassGenerator& operator=(const LiveDebuggingJavaClassGenerator&) = delete;

  // The internal name of the breakpoint's class, written now when the id
  // has none yet; empty (with an information line) when the class could
  // not be built or stored, and the id stays without a class.
  std::string generate(int breakpointId, int maxHitCount);
  // The class already made for the id, or empty.
  std::string classOf(int breakpointId) const;

  // The class file of the named class for the breakpoint; false when the
  // class model refuses to be written.
  static bool classBytes(const std::string& className, int breakpointId, int maxHitCount,
                         std::vector<unsigned char>& bytes);
  static void generateInit(RUD::Class& model);
  static void generateHandleMethod(RUD::Class& model, int breakpointId, int maxHitCount);

 private:
  std::string folder() const;

  std::string folder_;
  std::atomic<int> nextClassId_{1};
  std::map<int, std::string> breakpointToClass_;
  mutable std::shared_mutex breakpointToClassLock_;
};
