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

namespace Zor {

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

  const std::string& jarPath() const { return jarPath_; }
  void setJarPath(const std::string& value) { jarPath_ = value; }
  const std::string& packagePrefix() const { return packagePrefix_; }
  // Also rewrites the frames package prefix: p + "/f/v2/".
  void setPackagePrefix(const std::string& value);
  const std::string& filteredPackage() const { return filteredPackage_; }
  void setFilteredPackage(const std::string& value) { filteredPackage_ = value; }
  const std::string& cachePath() const { return cachePath_; }
  void setCachePath(const std::string& value) { cachePath_ = value; }
  const std::string& agentTempPath() const { return agentTempPath_; }
  // Also rewrites the boot class path: t + "/bootstrap/".
  void setAgentTempPath(const std::string& value);
  bool logFrameIds() const { return logFrameIds_; }
  void setLogFrameIds(bool value) { logFrameIds_ = value; }
  bool logFrameLocals() const { return logFrameLocals_; }
  void setLogFrameLocals(bool value) { logFrameLocals_ = value; }
  bool logAllocationStats() const { return logAllocationStats_; }
  void setLogAllocationStats(bool value) { logAllocationStats_ = value; }
  bool logFrameStats() const { return logFrameStats_; }
  void setLogFrameStats(bool value) { logFrameStats_ = value; }
  StringSet& experimentalPackagesToBan() { return experimentalPackagesToBan_; }
  StringSet& experimentalClassesToBan() { return experimentalClassesToBan_; }
  StringSet& experimentalClassesToLog() { return experimentalClassesToLog_; }
  StringSet& experimentalClassesToWrite() { return experimentalClassesToWrite_; }
  StringSet& experimental3rdPartyPackages() { return experimental3rdPartyPackages_; }
  StringSet& experimental3rdPartyClasses() { return experimental3rdPartyClasses_; }
  const std::string& pathToWriteExperimentalClasses() const { return pathToWriteExperimentalClasses_; }
  void setPathToWriteExperimentalClasses(const std::string& value) {
    pathToWriteExperimentalClasses_ = value;
  }
  int32_t smallMethodsMaxSize() const { return smallMethodsMaxSize_; }
  void setSmallMethodsMaxSize(int32_t value) { smallMethodsMaxSize_ = value; }
  MethodMap& methodsToPrint() { return methodsToPrint_; }
  MethodMap& experimentalHitlessLocations() { return experimentalHitlessLocations_; }
  int32_t dedupStackDepth() const { return dedupStackDepth_; }
  void setDedupStackDepth(int32_t value) { dedupStackDepth_ = value; }
  bool perfMode() const { return perfMode_; }
  void setPerfMode(bool value) { perfMode_ = value; }
  int32_t threadMemMode() const { return threadMemMode_; }
  void setThreadMemMode(int32_t value) { threadMemMode_ = value; }
  bool disableInstructionIndexInst() const { return disableInstructionIndexInst_; }
  void setDisableInstructionIndexInst(bool value) { disableInstructionIndexInst_ = value; }
  const std::string& runtimeVersion() const { return runtimeVersion_; }
  void setRuntimeVersion(const std::string& value) { runtimeVersion_ = value; }
  int32_t runtimeMajorVersion() const { return runtimeMajorVersion_; }
  void setRuntimeMajorVersion(int32_t value) { runtimeMajorVersion_ = value; }
  bool disableInst() const { return disableInst_; }
  void setDisableInst(bool value) { disableInst_ = value; }
  bool disableExCallback() const { return disableExCallback_; }
  void setDisableExCallback(bool value) { disableExCallback_ = value; }
  bool disableExCallbackInst() const { return disableExCallbackInst_; }
  void setDisableExCallbackInst(bool value) { disableExCallbackInst_ = value; }
  bool disableLocals() const { return disableLocals_; }
  void setDisableLocals(bool value) { disableLocals_ = value; }
  bool disableRuntimeInst() const { return disableRuntimeInst_; }
  void setDisableRuntimeInst(bool value) { disableRuntimeInst_ = value; }
  bool periodicLog() const { return periodicLog_; }
  void setPeriodicLog(bool value) { periodicLog_ = value; }
  bool cache3rdPartyClasses() const { return cache3rdPartyClasses_; }
  void setCache3rdPartyClasses(bool value) { cache3rdPartyClasses_ = value; }
  bool disablePendingExceptions() const { return disablePendingExceptions_; }
  void setDisablePendingExceptions(bool value) { disablePendingExceptions_ = value; }
  bool disableClassLoaderExceptions() const { return disableClassLoaderExceptions_; }
  void setDisableClassLoaderExceptions(bool value) { disableClassLoaderExceptions_ = value; }
  bool debugInstrumentation() const { return debugInstrumentation_; }
  void setDebugInstrumentation(bool value) { debugInstrumentation_ = value; }
  bool printInstrumentationException() const { return printInstrumentationException_; }
  void setPrintInstrumentationException(bool value) { printInstrumentationException_ = value; }
  void setPrintStatsManager(bool value) { printStatsManager_ = value; }
  bool verboseInst() const { return verboseInst_; }
  void setVerboseInst(bool value) { verboseInst_ = value; }
  void setFixFrameThreshold(int32_t value) { fixFrameThreshold_ = value; }
  int32_t numOfFrameObjectLocals() const { return numOfFrameObjectLocals_; }
  void setNumOfFrameObjectLocals(int32_t value) { numOfFrameObjectLocals_ = value; }
  int32_t numOfFrameIntLocals() const { return numOfFrameIntLocals_; }
  void setNumOfFrameIntLocals(int32_t value) { numOfFrameIntLocals_ = value; }
  int32_t numOfFrameLongLocals() const { return numOfFrameLongLocals_; }
  void setNumOfFrameLongLocals(int32_t value) { numOfFrameLongLocals_ = value; }
  int32_t numOfFrameFloatLocals() const { return numOfFrameFloatLocals_; }
  void setNumOfFrameFloatLocals(int32_t value) { numOfFrameFloatLocals_ = value; }
  int32_t numOfFrameDoubleLocals() const { return numOfFrameDoubleLocals_; }
  void setNumOfFrameDoubleLocals(int32_t value) { numOfFrameDoubleLocals_ = value; }
  int32_t numOfLeafFrameObjectLocals() const { return numOfLeafFrameObjectLocals_; }
  void setNumOfLeafFrameObjectLocals(int32_t value) { numOfLeafFrameObjectLocals_ = value; }
  int32_t numOfLeafFrameIntLocals() const { return numOfLeafFrameIntLocals_; }
  void setNumOfLeafFrameIntLocals(int32_t value) { numOfLeafFrameIntLocals_ = value; }
  int32_t numOfLeafFrameLongLocals() const { return numOfLeafFrameLongLocals_; }
  void setNumOfLeafFrameLongLocals(int32_t value) { numOfLeafFrameLongLocals_ = value; }
  int32_t numOfLeafFrameFloatLocals() const { return numOfLeafFrameFloatLocals_; }
  void setNumOfLeafFrameFloatLocals(int32_t value) { numOfLeafFrameFloatLocals_ = value; }
  int32_t numOfLeafFrameDoubleLocals() const { return numOfLeafFrameDoubleLocals_; }
  void setNumOfLeafFrameDoubleLocals(int32_t value) { numOfLeafFrameDoubleLocals_ = value; }
  const std::string& bootClasspath() const { return bootClasspath_; }
  const std::string& sharedBootClasspath() const { return sharedBootClasspath_; }
  void setSharedBootClasspath(const std::string& value) { sharedBootClasspath_ = value; }
  bool bootTime() const { return bootTime_.load(); }
  void setBootTime(bool value) { bootTime_ = value; }
  bool useJavaAllocator() const { return useJavaAllocator_; }
  void setUseJavaAllocator(bool value) { useJavaAllocator_ = value; }
  int32_t zozezuzMessagesCount() const { return zozezuzMessagesCount_; }
  void setZozezuzMessagesCount(int32_t value) { zozezuzMessagesCount_ = value; }
  int32_t zozezuzMinLogLevel() const { return zozezuzMinLogLevel_; }
  void setZozezuzMinLogLevel(int32_t value) { zozezuzMinLogLevel_ = value; }
  const std::string& prioritizedInfoString() const { return prioritizedInfoString_; }
  void setPrioritizedInfoString(const std::string& value) { prioritizedInfoString_ = value; }
  bool disableInstrumentationFailSafe() const { return disableInstrumentationFailSafe_; }
  void setDisableInstrumentationFailSafe(bool value) { disableInstrumentationFailSafe_ = value; }
  bool disableFfl() const { return disableFfl_; }
  void setDisableFfl(bool value) { disableFfl_ = value; }
  bool logDiagLogs() const { return logDiagLogs_; }
  void setLogDiagLogs(bool value) { logDiagLogs_ = value; }
  bool emptyFrames() const { return emptyFrames_; }
  void setEmptyFrames(bool value) { emptyFrames_ = value; }
  bool disableLeafFrames() const { return disableLeafFrames_; }
  void setDisableLeafFrames(bool value) { disableLeafFrames_ = value; }
  int32_t thirdSmallMethodsMaxSize() const { return thirdSmallMethodsMaxSize_; }
  void setThirdSmallMethodsMaxSize(int32_t value) { thirdSmallMethodsMaxSize_ = value; }
  int32_t throwableMaxNativeCount() const { return throwableMaxNativeCount_; }
  void setThrowableMaxNativeCount(int32_t value) { throwableMaxNativeCount_ = value; }
  int32_t thirdNoStoresMethodsMaxSize() const { return thirdNoStoresMethodsMaxSize_; }
  void setThirdNoStoresMethodsMaxSize(int32_t value) { thirdNoStoresMethodsMaxSize_ = value; }
  std::string disableMethodStoresOptimizations() const { return disableMethodStoresOptimizations_; }
  void setDisableMethodStoresOptimizations(const std::string& value) {
    disableMethodStoresOptimizations_ = value;
  }
  std::string disableClassStoresOptimizations() const { return disableClassStoresOptimizations_; }
  void setDisableClassStoresOptimizations(const std::string& value) {
    disableClassStoresOptimizations_ = value;
  }
  std::string disablePackageStoresOptimizations() const { return disablePackageStoresOptimizations_; }
  void setDisablePackageStoresOptimizations(const std::string& value) {
    disablePackageStoresOptimizations_ = value;
  }
  int32_t thirdThrowlessMethodsMaxSize() const { return thirdThrowlessMethodsMaxSize_; }
  void setThirdThrowlessMethodsMaxSize(int32_t value) { thirdThrowlessMethodsMaxSize_ = value; }
  std::string disableMethodThrowlessOptimizations() const { return disableMethodThrowlessOptimizations_; }
  void setDisableMethodThrowlessOptimizations(const std::string& value) {
    disableMethodThrowlessOptimizations_ = value;
  }
  std::string disableClassThrowlessOptimizations() const { return disableClassThrowlessOptimizations_; }
  void setDisableClassThrowlessOptimizations(const std::string& value) {
    disableClassThrowlessOptimizations_ = value;
  }
  std::string disablePackageThrowlessOptimizations() const { return disablePackageThrowlessOptimizations_; }
  void setDisablePackageThrowlessOptimizations(const std::string& value) {
    disablePackageThrowlessOptimizations_ = value;
  }
  int32_t blacklistStackHashTimeout() const { return blacklistStackHashTimeout_; }
  // Takes minutes; the field and its getter hold milliseconds.
  void setBlacklistStackHashTimeout(int32_t minutes);
  int32_t initialStackSize() const { return initialStackSize_; }
  void setInitialStackSize(int32_t value) { initialStackSize_ = value; }
  bool disableStackReallocation() const { return disableStackReallocation_; }
  void setDisableStackReallocation(bool value) { disableStackReallocation_ = value; }
  int32_t maxSnapshotsPerDay() const { return maxSnapshotsPerDay_; }
  void setMaxSnapshotsPerDay(int32_t value) { maxSnapshotsPerDay_ = value; }
  int32_t maxEncodersToUse() const { return maxEncodersToUse_; }
  void setMaxEncodersToUse(int32_t value) { maxEncodersToUse_ = value; }
  bool additionalThrottling() const { return additionalThrottling_; }
  void setAdditionalThrottling(bool value) { additionalThrottling_ = value; }
  bool isVmDeathStarted() const { return vmDeathStarted_.load(); }
  // Set once at VM death; nothing sets it back.
  void setVmDeathStarted() { vmDeathStarted_ = true; }
  void setIgnoredExceptionsInfoString(const std::string& value) { ignoredExceptionsInfoString_ = value; }
  StringSet& prioritizedEntryPointsClasses() { return prioritizedEntryPointsClasses_; }
  StringSet& prioritizedEntryPointsPackages() { return prioritizedEntryPointsPackages_; }
  StringSet& deprioritizedEntryPointsClasses() { return deprioritizedEntryPointsClasses_; }
  StringSet& deprioritizedEntryPointsPackages() { return deprioritizedEntryPointsPackages_; }
  // Copy-assigns the four entry-point sets in this order; an argument that is
  // the configuration's own set is left as it is.
  void setPrioritizedEntryPoints(const StringSet& prioritizedClasses, const StringSet& prioritizedPackages,
                                 const StringSet& deprioritizedClasses,
                                 const StringSet& deprioritizedPackages);

  // Read only by the builder handed to the Java side.
  int32_t tsfValue() const { return tsfValue_; }
  bool printStatsManager() const { return printStatsManager_; }
  int32_t fixFrameThreshold() const { return fixFrameThreshold_; }
  const std::string& ignoredExceptionsInfoString() const { return ignoredExceptionsInfoString_; }
  const std::string& framesPackagePrefix() const { return framesPackagePrefix_; }

 private:
  std::string jarPath_;
  std::string packagePrefix_;
  std::string filteredPackage_;
  std::string cachePath_;
  std::string agentTempPath_;
  bool logFrameIds_{false};
  bool logFrameLocals_{false};
  bool logAllocationStats_{false};
  bool logFrameStats_{false};
  StringSet experimentalPackagesToBan_;
  StringSet experimentalClassesToBan_;
  StringSet experimentalClassesToLog_;
  StringSet experimentalClassesToWrite_;
  StringSet experimental3rdPartyPackages_;
  StringSet experimental3rdPartyClasses_;
  std::string pathToWriteExperimentalClasses_;
  int32_t smallMethodsMaxSize_{0};
  MethodMap methodsToPrint_;
  MethodMap experimentalHitlessLocations_;
  int32_t dedupStackDepth_{-1};
  bool perfMode_{false};
  int32_t threadMemMode_{0};
  bool disableInstructionIndexInst_{false};
  std::string runtimeVersion_;
  int32_t runtimeMajorVersion_{-1};
  bool disableInst_{false};
  bool disableExCallback_{false};
  bool disableExCallbackInst_{false};
  bool disableLocals_{false};
  bool disableRuntimeInst_{false};
  bool periodicLog_{false};
  bool cache3rdPartyClasses_{false};
  bool disablePendingExceptions_{false};
  bool disableClassLoaderExceptions_{false};
  bool debugInstrumentation_{false};
  bool printInstrumentationException_{false};
  bool printStatsManager_{false};
  bool verboseInst_{false};
  int32_t fixFrameThreshold_{-1};
  int32_t tsfValue_{1};
  int32_t numOfFrameObjectLocals_{6};
  int32_t numOfFrameIntLocals_{6};
  int32_t numOfFrameLongLocals_{0};
  int32_t numOfFrameFloatLocals_{0};
  int32_t numOfFrameDoubleLocals_{0};
  int32_t numOfLeafFrameObjectLocals_{4};
  int32_t numOfLeafFrameIntLocals_{8};
  int32_t numOfLeafFrameLongLocals_{4};
  int32_t numOfLeafFrameFloatLocals_{4};
  int32_t numOfLeafFrameDoubleLocals_{4};
  std::string bootClasspath_;
  std::string sharedBootClasspath_;
  std::string framesPackagePrefix_;
  std::atomic<bool> bootTime_{false};
  bool useJavaAllocator_{false};
  int32_t zozezuzMessagesCount_{-1};
  int32_t zozezuzMinLogLevel_{0};
  std::string prioritizedInfoString_;
  bool disableInstrumentationFailSafe_{false};
  bool disableFfl_{false};
  bool logDiagLogs_{false};
  bool emptyFrames_{false};
  bool disableLeafFrames_{false};
  int32_t thirdSmallMethodsMaxSize_{0};
  int32_t throwableMaxNativeCount_{-1};
  int32_t thirdNoStoresMethodsMaxSize_{-1};
  std::string disableMethodStoresOptimizations_;
  std::string disableClassStoresOptimizations_;
  std::string disablePackageStoresOptimizations_;
  int32_t thirdThrowlessMethodsMaxSize_{-1};
  std::string disableMethodThrowlessOptimizations_;
  std::string disableClassThrowlessOptimizations_;
  std::string disablePackageThrowlessOptimizations_;
  int32_t blacklistStackHashTimeout_{1800000};
  int32_t initialStackSize_{1024};
  bool disableStackReallocation_{false};
  int32_t maxSnapshotsPerDay_{6};
  int32_t maxEncodersToUse_{5};
  bool additionalThrottling_{true};
  std::atomic<bool> vmDeathStarted_{false};
  std::string ignoredExceptionsInfoString_;
  StringSet prioritizedEntryPointsClasses_;
  StringSet prioritizedEntryPointsPackages_;
  StringSet deprioritizedEntryPointsClasses_;
  StringSet deprioritizedEntryPointsPackages_;
};

}  // namespace Zor
