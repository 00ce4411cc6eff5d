#pragma once

// Which Java version runs, and whether the agent works in it: the "java.version"
// property for the verdict, HotSpot's own version text (VMStructs) for the
// major version the rest of the agent compares against.

#include <atomic>
#include <functional>
#include <string>

namespace Zor {
class Context;
namespace VM {
class Chassis;
}
}  // namespace Zor

class JVMDetector {
 public:
  // What the verdict needs of the application above this layer. Least
  // answers until the application installs its own: a JVM platform, no
  // application, switch off, not registered, and nothing to declare.
  struct Services {
    // AgentApp::platformType: 1 for the .NET flavour.
    static int (*platformType)();
    // Whether the application object exists (the version limit is 19 before).
    static bool (*applicationExists)();
    // AgentSettings::experimentalJavaEnabled ("kavrin.quenta.exp.java").
    static bool (*experimentalJava)();
    static bool (*agentRegistered)();
    // DormantJvmManager::markedAsCompleteDormant.
    static bool (*dormantNoticeCompleted)();
    // DormantJvmManager::declareDormantAgent with the incompatible-JVM reason
    // and the text naming the JVM ("Java 18").
    static void (*declareDormant)(const std::string& jvmText);
    // AgentApp::setState(dormant).
    static void (*makeDormant)();
    // Back to the least answers.
    static void reset();
  };

  // The verdict, taken once at VM init (later calls only declare the dormant
  // state again for a collector that registered meanwhile). False makes the
  // agent dormant.
  static bool isCompatibleJava(Zor::Context* ctx);
  // The same, with the version read by readVersion (false: not readable).
  static bool isCompatibleJava(const std::function<bool(std::string&)>& readVersion);
  // The "java.version" system property; false (and a dormant line) when a
  // step of reading it fails, and always on the .NET platform.
  static bool javaVersion(Zor::Context* ctx, std::string& out);

  // The Java major version of the running JVM, from HotSpot's version text:
  // 2 when the text is not in the type tables, -1 when it holds no version.
  static int majorVersion();
  static int majorVersion(const Zor::VM::Chassis& chassis);
  // The major version in HotSpot's version text (what majorVersion reads).
  static int majorVersionOfVmText(const std::string& text);
  // The major version of a "java.version" text ("1.8.0_292" 8, "18-ea" 18);
  // -1 when there is none.
  static int getMajorVersion(const std::string& text);
  // Whether text (what follows a candidate major version m in the VM text)
  // has the form of a Java version with that separator.
  static bool validVersionPattern(const std::string& text, char separator, int m);
  // HotSpot's version text ("" when the tables lack it).
  static std::string versionText(const Zor::VM::Chassis& chassis);
  // Logs "VM Info: " and the version text, or an error when the field is absent.
  static void logJavaVersion();
  static void logJavaVersion(const Zor::VM::Chassis& chassis);

  // 2 undetermined, 1 compatible, 0 dormant.
  static int verdict() { return verdict_.load(); }
  // Undetermined again, for tests that play a process more than once.
  static void resetForTests() { verdict_.store(2); }

 private:
  // Written by the first call (VM init) before application threads start;
  // atomic because thread starts read it on their own threads.
  static std::atomic<int> verdict_;
};
