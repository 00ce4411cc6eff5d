#pragma once

// The settings of the JVM layer and of the capture-engine class transformer.
// One instance, created by the VM singleton and handed out through
// Zor::VM::Instance::config(); never replaced or destroyed. The agent fills it
// during Agent_OnLoad, before its own threads start; afterwards only
// bootTime and vmDeathStarted change, from other threads, so those two are
// atomic. Fields that only the agent's Java side reads are stored and
// forwarded unchanged.

#include "jvm/Handles.h"

#include <atomic>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <type_traits>

namespace Zor {

// The plain fields, one row each, in one table from which the accessors and
// the fields are made:
//   VALUE(type, name, Name, default): name() and setName(value);
//   READ(type, name, default): name() only (a setter with more to do, if
//     any, is written out in the class);
//   COLLECTION(type, name): name() gives the set or map itself, which the
//     agent fills in place.
// Scalars are read and set by value, strings by reference. An empty default
// is the type's own (the empty string, no entries).
#define ZOR_CONFIGURATION_FIELDS(VALUE, READ, COLLECTION)                                          \
  VALUE(std::string, jarPath, JarPath, )                                                           \
  READ(std::string, packagePrefix, )                                                               \
  VALUE(std::string, filteredPackage, FilteredPackage, )                                           \
  VALUE(std::string, cachePath, CachePath, )                                                       \
  READ(std::string, agentTempPath, )                                                               \
  VALUE(bool, logFrameIds, LogFrameIds, false)                                                     \
  VALUE(bool, logFrameLocals, LogFrameLocals, false)                                               \
  VALUE(bool, logAllocationStats, LogAllocationStats, false)                                       \
  VALUE(bool, logFrameStats, LogFrameStats, false)                                                 \
  COLLECTION(StringSet, experimentalPackagesToBan)                                                 \
  COLLECTION(StringSet, experimentalClassesToBan)                                                  \
  COLLECTION(StringSet, experimentalClassesToLog)                                                  \
  COLLECTION(StringSet, experimentalClassesToWrite)                                                \
  COLLECTION(StringSet, experimental3rdPartyPackages)                                              \
  COLLECTION(StringSet, experimental3rdPartyClasses)                                               \
  VALUE(std::string, pathToWriteExperimentalClasses, PathToWriteExperimentalClasses, )             \
  VALUE(int32_t, smallMethodsMaxSize, SmallMethodsMaxSize, 0)                                      \
  COLLECTION(MethodMap, methodsToPrint)                                                            \
  COLLECTION(MethodMap, experimentalHitlessLocations)                                              \
  VALUE(int32_t, dedupStackDepth, DedupStackDepth, -1)                                             \
  VALUE(bool, perfMode, PerfMode, false)                                                           \
  VALUE(int32_t, threadMemMode, ThreadMemMode, 0)                                                  \
  VALUE(bool, disableInstructionIndexInst, DisableInstructionIndexInst, false)                     \
  VALUE(std::string, runtimeVersion, RuntimeVersion, )                                             \
  VALUE(int32_t, runtimeMajorVersion, RuntimeMajorVersion, -1)                                     \
  VALUE(bool, disableInst, DisableInst, false)                                                     \
  VALUE(bool, disableExCallback, DisableExCallback, false)                                         \
  VALUE(bool, disableExCallbackInst, DisableExCallbackInst, false)                                 \
  VALUE(bool, disableLocals, DisableLocals, false)                                                 \
  VALUE(bool, disableRuntimeInst, DisableRuntimeInst, false)                                       \
  VALUE(bool, periodicLog, PeriodicLog, false)                                                     \
  VALUE(bool, cache3rdPartyClasses, Cache3rdPartyClasses, false)                                   \
  VALUE(bool, disablePendingExceptions, DisablePendingExceptions, false)                           \
  VALUE(bool, disableClassLoaderExceptions, DisableClassLoaderExceptions, false)                   \
  VALUE(bool, debugInstrumentation, DebugInstrumentation, false)                                   \
  VALUE(bool, printInstrumentationException, PrintInstrumentationException, false)                 \
  VALUE(bool, printStatsManager, PrintStatsManager, false)                                         \
  VALUE(bool, verboseInst, VerboseInst, false)                                                     \
  VALUE(int32_t, fixFrameThreshold, FixFrameThreshold, -1)                                         \
  READ(int32_t, tsfValue, 1)                                                                       \
  VALUE(int32_t, numOfFrameObjectLocals, NumOfFrameObjectLocals, 6)                                \
  VALUE(int32_t, numOfFrameIntLocals, NumOfFrameIntLocals, 6)                                      \
  VALUE(int32_t, numOfFrameLongLocals, NumOfFrameLongLocals, 0)                                    \
  VALUE(int32_t, numOfFrameFloatLocals, NumOfFrameFloatLocals, 0)                                  \
  VALUE(int32_t, numOfFrameDoubleLocals, NumOfFrameDoubleLocals, 0)                                \
  VALUE(int32_t, numOfLeafFrameObjectLocals, NumOfLeafFrameObjectLocals, 4)                        \
  VALUE(int32_t, numOfLeafFrameIntLocals, NumOfLeafFrameIntLocals, 8)                              \
  VALUE(int32_t, numOfLeafFrameLongLocals, NumOfLeafFrameLongLocals, 4)                            \
  VALUE(int32_t, numOfLeafFrameFloatLocals, NumOfLeafFrameFloatLocals, 4)                          \
  VALUE(int32_t, numOfLeafFrameDoubleLocals, NumOfLeafFrameDoubleLocals, 4)                        \
  READ(std::string, bootClasspath, )                                                               \
  VALUE(std::string, sharedBootClasspath, SharedBootClasspath, )                                   \
  READ(std::string, framesPackagePrefix, )                                                         \
  VALUE(bool, useJavaAllocator, UseJavaAllocator, false)                                           \
  VALUE(int32_t, zozezuzMessagesCount, ZozezuzMessagesCount, -1)                                   \
  VALUE(int32_t, zozezuzMinLogLevel, ZozezuzMinLogLevel, 0)                                        \
  VALUE(std::string, prioritizedInfoString, PrioritizedInfoString, )                               \
  VALUE(bool, disableInstrumentationFailSafe, DisableInstrumentationFailSafe, false)               \
  VALUE(bool, disableFfl, DisableFfl, false)                                                       \
  VALUE(bool, logDiagLogs, LogDiagLogs, false)                                                     \
  VALUE(bool, emptyFrames, EmptyFrames, false)                                                     \
  VALUE(bool, disableLeafFrames, DisableLeafFrames, false)                                         \
  VALUE(int32_t, thirdSmallMethodsMaxSize, ThirdSmallMethodsMaxSize, 0)                            \
  VALUE(int32_t, throwableMaxNativeCount, ThrowableMaxNativeCount, -1)                             \
  VALUE(int32_t, thirdNoStoresMethodsMaxSize, ThirdNoStoresMethodsMaxSize, -1)                     \
  VALUE(std::string, disableMethodStoresOptimizations, DisableMethodStoresOptimizations, )         \
  VALUE(std::string, disableClassStoresOptimizations, DisableClassStoresOptimizations, )           \
  VALUE(std::string, disablePackageStoresOptimizations, DisablePackageStoresOptimizations, )       \
  VALUE(int32_t, thirdThrowlessMethodsMaxSize, ThirdThrowlessMethodsMaxSize, -1)                   \
  VALUE(std::string, disableMethodThrowlessOptimizations, DisableMethodThrowlessOptimizations, )   \
  VALUE(std::string, disableClassThrowlessOptimizations, DisableClassThrowlessOptimizations, )     \
  VALUE(std::string, disablePackageThrowlessOptimizations, DisablePackageThrowlessOptimizations, ) \
  READ(int32_t, blacklistStackHashTimeout, 1800000)                                                \
  VALUE(int32_t, initialStackSize, InitialStackSize, 1024)                                         \
  VALUE(bool, disableStackReallocation, DisableStackReallocation, false)                           \
  VALUE(int32_t, maxSnapshotsPerDay, MaxSnapshotsPerDay, 6)                                        \
  VALUE(int32_t, maxEncodersToUse, MaxEncodersToUse, 5)                                            \
  VALUE(bool, additionalThrottling, AdditionalThrottling, true)                                    \
  VALUE(std::string, ignoredExceptionsInfoString, IgnoredExceptionsInfoString, )                   \
  COLLECTION(StringSet, prioritizedEntryPointsClasses)                                             \
  COLLECTION(StringSet, prioritizedEntryPointsPackages)                                            \
  COLLECTION(StringSet, deprioritizedEntryPointsClasses)                                           \
  COLLECTION(StringSet, deprioritizedEntryPointsPackages)

namespace _ {
// How a configuration field is read and set: scalars by value, the rest by
// reference.
template <class T>
using ConfigurationRead = std::conditional_t<std::is_scalar_v<T>, T, const T&>;
}  // namespace _

class Configuration {
 public:
  using StringSet = std::set<std::string>;
  // An internal class name mapped to a set of method names.
  using MethodMap = std::map<std::string, std::set<std::string>>;

  Configuration() = default;
  Configuration(const Configuration&) = delete;
  Configuration& operator=(const Configuration&) = delete;

  // The Java builder (TC$B) is a class binding, a layer above this one; the
  // bindings install theirs at start-up
  // (Classes::installConfigurationBuilder). Set before the second stage and
  // never changed afterwards.
  struct Builder {
    // Binds the builder class and its members; false when one is missing.
    bool (*bind)(Context* ctx);
    // A new Java builder filled from the configuration.
    Returnable<Object> (*build)(Context* ctx, const Configuration& configuration);
  };
  static void installBuilder(const Builder& builder);

  // Binds the Java builder class (TC$B) and its 63 members; false when a
  // member is missing or no builder is installed. Run once by the layer's
  // second stage.
  bool initialize(Context* ctx);
  // A new Java builder filled from this configuration: the setters in a
  // fixed order, switches only when on. Only after a successful initialize.
  Returnable<Object> buildVMConfig(Context* ctx);

  // clang-format off
#define ZOR_CONFIGURATION_ACCESSORS(type, name, Name, defaultValue)              \
  _::ConfigurationRead<type> name() const { return name##_; }                    \
  void set##Name(_::ConfigurationRead<type> value) { name##_ = value; }
#define ZOR_CONFIGURATION_GETTER(type, name, defaultValue)                       \
  _::ConfigurationRead<type> name() const { return name##_; }
#define ZOR_CONFIGURATION_COLLECTION(type, name) type& name() { return name##_; }
  ZOR_CONFIGURATION_FIELDS(ZOR_CONFIGURATION_ACCESSORS, ZOR_CONFIGURATION_GETTER, ZOR_CONFIGURATION_COLLECTION)
#undef ZOR_CONFIGURATION_ACCESSORS
#undef ZOR_CONFIGURATION_GETTER
#undef ZOR_CONFIGURATION_COLLECTION
  // clang-format on

  // Also rewrites the frames package prefix: p + "/f/v2/".
  void setPackagePrefix(const std::string& value);
  // Also rewrites the boot class path: t + "/bootstrap/".
  void setAgentTempPath(const std::string& value);
  // Takes minutes; the field and its getter hold milliseconds.
  void setBlacklistStackHashTimeout(int32_t minutes);
  // Copy-assigns the four entry-point sets in this order; an argument that is
  // the configuration's own set is left as it is.
  void setPrioritizedEntryPoints(const StringSet& prioritizedClasses, const StringSet& prioritizedPackages,
                                 const StringSet& deprioritizedClasses,
                                 const StringSet& deprioritizedPackages);
  // The two fields other threads change after start-up.
  bool bootTime() const {
    return bootTime_.load();
  }
  void setBootTime(bool value) {
    bootTime_ = value;
  }
  bool isVmDeathStarted() const {
    return vmDeathStarted_.load();
  }
  // Set once at VM death; nothing sets it back.
  void setVmDeathStarted() {
    vmDeathStarted_ = true;
  }

 private:
  // clang-format off
#define ZOR_CONFIGURATION_VALUE_FIELD(type, name, Name, defaultValue) type name##_ = type(defaultValue);
#define ZOR_CONFIGURATION_READ_FIELD(type, name, defaultValue) type name##_ = type(defaultValue);
#define ZOR_CONFIGURATION_COLLECTION_FIELD(type, name) type name##_;
  ZOR_CONFIGURATION_FIELDS(ZOR_CONFIGURATION_VALUE_FIELD, ZOR_CONFIGURATION_READ_FIELD,
                           ZOR_CONFIGURATION_COLLECTION_FIELD)
#undef ZOR_CONFIGURATION_VALUE_FIELD
#undef ZOR_CONFIGURATION_READ_FIELD
#undef ZOR_CONFIGURATION_COLLECTION_FIELD
  // clang-format on
  std::atomic<bool> bootTime_{false};
  std::atomic<bool> vmDeathStarted_{false};
};

#undef ZOR_CONFIGURATION_FIELDS

}  // namespace Zor
