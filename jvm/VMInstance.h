#pragma once

// The one object of the JVM layer that lives for the whole process: the
// JavaVM, the JVMTI environment, the configuration, native storage, the
// callback registries and the process-wide counters. Start-up runs in two
// stages: the first in Agent_OnLoad (environment and capabilities), the
// second once the VM is live (the layer's bindings and storage).

#include "jvm/Callbacks.h"
#include "jvm/Context.h"
#include "jvm/DiagCallbacks.h"
#include "jvm/Events.h"
#include "jvm/InstrumentationCallbacks.h"
#include "jvm/LogCallbacks.h"
#include "jvm/Published.h"
#include "jvm/VMCounters.h"
#include "jvm/hotspot/Chassis.h"

#include <atomic>
#include <mutex>
#include <string>

namespace Zor {

class Class;
class Configuration;
class Loader;
class Stack;
class Thread;
class VmStorage;

namespace VM {

// A JVMTI phase, or a negated JVMTI error when the query failed.
class Phase {
 public:
  explicit Phase(int value) : value_(value) {}
  bool isPremordial() const { return value_ == JVMTI_PHASE_PRIMORDIAL; }
  bool isStart() const { return value_ == JVMTI_PHASE_START; }
  bool isLive() const { return value_ == JVMTI_PHASE_LIVE; }
  bool isDead() const { return value_ == JVMTI_PHASE_DEAD; }
  bool isError() const { return value_ < 0; }
  int jvmtiError() const { return -value_; }
  int value() const { return value_; }

 private:
  int32_t value_;
};

// Fixed switches that other subsystems consult.
struct Capabilities {
  bool useExceptionTable;
  bool stableMethodStorage;
  bool numericMethodKeys;
  bool shiftInvokeInterfaceLocation;
  bool commitOnClassLoad;
  bool useOriginalByteCode;
  bool countInstructionIndexes;

  static const Capabilities capabilities;
};

class Instance : public VMStateEvents {
 public:
  enum State { kNone = 0, kFailed = 2, kReady = 3, kReadyTransformerPending = 4 };

  static Instance* inst();

  Configuration* config() const { return configuration_; }
  void updateConfig();
  const Capabilities& capabilities() const { return Capabilities::capabilities; }
  Phase phase() const;
  JavaVM* javaVM() const { return javaVm_; }
  jvmtiEnv* jvmti() const { return jvmti_; }
  const Chassis& chassis() const { return chassis_; }
  VmStorage* storage() const { return storage_; }
  int initializationState() const { return state_.load(); }

  // ---- Start-up ----
  void initialize(JavaVM* vm, bool attachNow);
  bool enableDebugging();
  bool enableLiveDebuggingCapabilities();
  bool enableAdvancedDebugging();
  void registerHashCallback(HashCallback* callback) { instrumentation_.registerHashCallback(callback); }
  bool enableTools();
  void enableExperimentalMode(InFilterCallback* filter, LoaderIdentifier* identifier);
  bool experimentalMode() const { return experimental_; }
  void setZorCodeSettings();
  bool initialize(Context* ctx);
  bool initializeWhenLive(Context* ctx);
  bool loaded(Context* ctx);
  void initializeBeforeMainStarts(Context* ctx) {}
  void waitForInitialization();

  // ---- VM-state listener ----
  void onVmStart(Context* ctx) override {}
  void onVmInit(Context* ctx) override;
  void onVmDeath(Context* ctx) override;
  bool vmDeath() const { return vmDeath_.load(); }
  // Set when the VM init event arrives. JVMTI's own phase cannot be read
  // from a thread the JVM does not know.
  bool vmInitialized() const { return vmInitialized_.load(); }

  // ---- Run-time switches ----
  bool togglePerformanceSlowDowns(bool on);
  bool performanceSlowdownsEnabled() const { return exceptionEventsOn_.load(); }
  // Set by the exception family when it enables its event.
  void markExceptionEventsOn() { exceptionEventsOn_ = true; }
  bool disableCallbacks();
  bool disableCFLHCallback();
  bool disableJVMTICapabilities();
  void addSearchPath(const std::string& path);
  void addSystemSearchPath(const std::string& path);

  // ---- Callbacks of the agent ----
  // Kept by the three registries (LogCallbacks, DiagCallbacks,
  // InstrumentationCallbacks); the instance only forwards to them.
  void registerLogCallback(LogCallback* callback) { log_.registerCallback(callback); }
  void zorError(const std::string& text, bool flag) { log_.zorError(text, flag); }
  void zorWarn(const std::string& text, bool flag) { log_.zorWarn(text, flag); }
  void zorInfo(const std::string& text, bool flag) { log_.zorInfo(text, flag); }
  void bytesLoadedTime(unsigned long long ms) { log_.bytesLoadedTime(ms); }

  void registerAgentInstrumentationsCallback(AgentInstrumentations* callback) {
    instrumentation_.registerInstrumentations(callback);
  }
  int agentInstrumentations(const std::string& className) {
    return instrumentation_.agentInstrumentations(className);
  }
  bool hasInstrumentations() const { return instrumentation_.hasInstrumentations(); }
  RUD::CodeVisitor* getInstrumentationVisitor(RUD::CodeVisitor& next, Zor::Class& cls, int kind,
                                              const std::string& name, RUD::Method& method) {
    return instrumentation_.getInstrumentationVisitor(next, cls, kind, name, method);
  }
  bool mayVisitClass(const std::string& className) { return instrumentation_.mayVisitClass(className); }

  void registerAODIManagerProxy(AODIManagerProxy* proxy) { instrumentation_.registerAODIManagerProxy(proxy); }
  int aodiVisitors() const { return instrumentation_.aodiVisitors(); }
  int aodiVisitorId(int index) const { return instrumentation_.aodiVisitorId(index); }
  int getInstrumentationIndex(int visitor, const std::string& name, int index) {
    return instrumentation_.getInstrumentationIndex(visitor, name, index);
  }

  void registerDiagLoggerCallback(DiagLoggerCallback* callback) { diag_.registerCallback(callback); }
  void* createLoggerObject() { return diag_.createLoggerObject(); }
  void flushAndDeleteLoggerObject(void* logger) { diag_.flushAndDeleteLoggerObject(logger); }
  void logToDiag(void* logger, int value) { diag_.logToDiag(logger, value); }
  void logToDiag(void* logger, long long value) { diag_.logToDiag(logger, value); }
  void logToDiag(void* logger, const char* text) { diag_.logToDiag(logger, text); }
  void logToDiag(void* logger, Stack& stack) { diag_.logToDiag(logger, stack); }

  uint64_t hash(const std::string& text) { return instrumentation_.hash(text); }
  bool inFilter(const std::string& name, bool flag) { return instrumentation_.inFilter(name, flag); }
  int loaderId(Loader& loader) { return instrumentation_.loaderId(loader); }

  // ---- Class unloading and native storage ----
  bool initClassUnloading();
  bool findClassUnloadingEvent();
  bool findClassUnloadingFunc();
  bool isClassUnloadingEnabled();
  void gc(Context* ctx);
  bool classPrepared(Zor::Class& cls);
  void* getCompressedBase() const;
  int getCompressedShift() const;
  bool getCompressedOop() const;

  // ---- Counters and diagnostics ----
  // Kept by Counters (jvm/VMCounters.h); the instance only forwards.
  void incrementNumberOfThreads() { Counters::incrementNumberOfThreads(); }
  void decrementNumberOfCurrentThreads() { Counters::decrementNumberOfCurrentThreads(); }
  void incrementNumberOfMirvaneThreads() { Counters::incrementNumberOfMirvaneThreads(); }
  void incrementHsFFL() { Counters::incrementHsFFL(); }
  void incrementFrFFL() { Counters::incrementFrFFL(); }
  std::string threadsCountersToString() const { return Counters::threadsCountersToString(); }
  std::string fflStatToString() const { return Counters::fflStatToString(); }
  std::string methodsCountersToString() const { return std::string(); }
  static std::string translateFflReasonToString(int reason) {
    return Counters::translateFflReasonToString(reason);
  }
  void logCorruptionReason(Thread& thread);
  // Publishes blacklisted stack hashes (the worker thread's periodic step).
  void handlePendingBlacklistStackTraces(Context* ctx);

  // ---- JNI global-reference counting ----
  // Interposes NewGlobalRef and DeleteGlobalRef (once; later calls only
  // replace the callback), which then report +1 and -1.
  bool setGlobalsCountChangedCallback(void (*callback)(int));

 private:
  Instance();
  static void JNICALL classUnload(jvmtiEnv* jvmti, JNIEnv* jni, jthread thread, jclass cls, ...);
  static jobject JNICALL NewGlobalRef(JNIEnv* env, jobject obj);
  static void JNICALL DeleteGlobalRef(JNIEnv* env, jobject ref);
  bool runSecondStage(Context* ctx);
  bool addCapability(void (*set)(jvmtiCapabilities&));

  Chassis chassis_;
  JavaVM* javaVm_ = nullptr;
  jvmtiEnv* jvmti_ = nullptr;
  jvmtiError (*isClassUnloadingEnabledFunc_)(jvmtiEnv*, ...) = nullptr;
  VmStorage* storage_ = nullptr;
  std::atomic<void (*)(int)> globalsCountChanged_{nullptr};
  std::atomic<bool> jniTableInterposed_{false};
  // Read by the interposed functions on every thread once the JVM has the
  // new table.
  Published<jniNativeInterface*> savedJniTable_{nullptr};
  std::atomic<bool> vmDeath_{false};
  std::atomic<bool> vmInitialized_{false};
  std::atomic<bool> exceptionEventsOn_{false};
  bool experimental_ = false;
  Configuration* configuration_ = nullptr;
  std::atomic<int32_t> state_{kNone};
  LogCallbacks log_;
  DiagCallbacks diag_;
  InstrumentationCallbacks instrumentation_;
  bool useUnloadHook_ = true;
  bool unloadHookUnsupported_ = false;
};

// Guards the second stage and the transformer's configuration after it.
extern std::mutex _initializationLock;

}  // namespace VM
}  // namespace Zor
