#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

// What the JVM metrics report, the per-hit JVM snapshot and the memory
// statistics read from the JVM and the process, as plain values. The JVM
// answers through JniJvmFacts; tests give their own answers.
//
// Every Java call is followed by an exception test: a call that leaves an
// exception pending has it cleared and its value dropped (an empty optional,
// a missing object), so the next call never runs with an exception pending
// and the caller decides what a dropped value means for its shape.
class JvmFacts {
 public:
  virtual ~JvmFacts() = default;

  // ---- Management beans ----
  // One java.lang.management.MemoryUsage.
  struct Usage {
    std::optional<int64_t> init;
    std::optional<int64_t> used;
    std::optional<int64_t> committed;
    std::optional<int64_t> max;
  };
  // How far the memory bean could be read: the first object that was
  // missing ends the read.
  enum class MemoryRead { Ok, NoBean, NoHeapUsage, NoNonHeapUsage };
  virtual MemoryRead memoryUsage(Usage& heap, Usage& nonHeap) = 0;

  struct ClassLoading {
    std::optional<int32_t> loaded;
    std::optional<int64_t> totalLoaded;
    std::optional<int64_t> unloaded;
  };
  // False when the class-loading bean is missing.
  virtual bool classLoading(ClassLoading& out) = 0;

  struct Compilation {
    std::optional<bool> timeMonitoringSupported;
    // Empty when the bean answered null.
    std::string name;
    // Milliseconds.
    std::optional<int64_t> totalTime;
  };
  // False when the compilation bean is missing (a JVM without a JIT).
  virtual bool compilation(Compilation& out) = 0;

  struct OperatingSystem {
    // Empty when the bean answered null.
    std::string name;
    std::string version;
    std::string arch;
    std::optional<int32_t> availableProcessors;
  };
  // False when the operating-system bean is missing.
  virtual bool operatingSystem(OperatingSystem& out) = 0;

  // ---- The agent's Java side ----
  enum class Profiler { MemoryPools, GarbageCollectors, Environment, SystemProperties };
  enum class TextRead {
    Text,
    // An exception or JVM error was pending on entry (now cleared): the
    // Java side was not called.
    PendingError,
    // The Java side answered null (or could not be called).
    Null,
  };
  // The pool or collector text.
  virtual TextRead profilerText(Profiler which, std::string& text) = 0;
  // The environment or the system properties: names and values
  // alternately, a null or unreadable element as "". False (elements
  // empty) on a pending error on entry or a null array.
  virtual bool profilerArray(Profiler which, std::vector<std::string>& elements) = 0;

  // ---- Threads ----
  struct ThreadFacts {
    // 0 read; 1 getName, 2 getState, 3 the state's name answered null.
    int failure = 0;
    std::string name;
    std::string stateName;
    int64_t id = -1;
    int32_t priority = 0;
    // Only with a failure, for its warning: the name the JVM's thread
    // information gives, the thread object's class ("NULL" when unknown),
    // and whether the failed call left an error (now cleared).
    std::string jvmName;
    std::string typeName;
    bool errorDetected = false;
  };
  // The live threads, from the last of the JVM's list to the first.
  virtual std::vector<ThreadFacts> threads() = 0;

  // ---- The process ----
  // Whole seconds of the process's age times 1,000,000; false when unknown.
  virtual bool uptimeMicros(int64_t& out) = 0;
  virtual int cpuCores() = 0;
  // "1.52 1.38 1.20"; empty when the system gives none.
  virtual std::string loadAverage() = 0;

  struct Process {
    int pid = 0;
    std::string hostName;
    std::string mainClass;
    std::string mainJar;
    std::string executable;
    std::set<std::string> classpath;
    std::vector<std::string> appArgs;
    std::map<std::string, std::string> jvmProperties;
  };
  virtual void process(Process& out) = 0;
};
