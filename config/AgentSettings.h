#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>

namespace App {
class PAgentSettings;
}
class IPCLock;

// The agent's own typed settings, in layers: an accessor asks the layer it is
// called on and, where that layer has nothing to say, its parent, up to the
// defaults layer. Readers on any thread use no lock: every value is a relaxed
// atomic, and texts are immutable shared records swapped whole, so a text a
// reader took stays valid after the sender thread replaces it.
class AgentSettings {
 public:
  // Settings of boolean type, in one array; the accessor decides the rule.
  enum Flag {
    LOCAL_CAPABILITY,
    EXCEPTION_CALLBACK,
    HANDLING_EXCEPTION_CALLBACK,
    DOUBLE_AGENT,
    DIRI,
    ZOZEZUZ,
    RUVO,
    CL_PATCHER,
    REQ_INV,
    PENDING_HIT,
    DOZED,
    ROVUDA,
    AGENT_CONTEXT,
    LOG_TO_CONSOLE,
    HANDLING_FINALLY,
    HANDLING_SWALLOW,
    VOID_WALK,
    EXTRA_RETRANSFORM_LOGS,
    ONE_HIT_PER_REQUEST,
    TLPK,
    PREVENT_MPA_REXFORM,
    PREVENT_INDY_REXFORM,
    ZAZOVIZO,
    LOG_FACE,
    ETL,
    DIRI_TINY_LINKS,
    CONTEXT_CALCULATION,
    CONTEXT_DEBUGGING,
    VERBOSE_CLASS_LOADING,
    AMON,
    DISABLE_BOOT_TIME,
    ALLOW_DEBUGGING,
    EXTRA_STATS_LOGS,
    CONTEXT_STATS,
    LOADER_LIMITED_INST,
    EXPERIMENTAL_JAVA,
    DIAGNOSTICS,
    PER_TRANSACTION_LOGS,
    DEBUG_COMPILE_STATS,
    LOG_THREADS,
    DELETE_ABANDONED_CLSF,
    SUPPORTED_LOGGER_FRAMEWORKS_ENABLED,
    TIMERS_MODE,
    FAST_CLASS_CACHE,
    DEBUG_LDE,
    UNBAN_PROXIES,
    IGNORE_PREREQUISITE_FLAGS,
    USE_HEAP_METRICS,
    VERBOSE_DIAG,
    LDE_LOG_LOCALS,
    DISABLE_3RD_PARTY_II,
    SSL_VERIFICATION,
    LOG_USER_LOGS,
    FLAG_COUNT
  };
  // Integer settings (32- and 64-bit, all kept as 64-bit).
  enum Number {
    MAX_STRING_ENCODING_SIZE,
    MAX_ARRAY_ENCODING_SIZE,
    MAX_HANDLED_STACK_DEPTH,
    DIRI_MIN_LOG_LEVEL,
    ZOZEZUZ_MESSAGES_COUNT,
    ZOZEZUZ_MESSAGE_MAX_LENGTH,
    ZOZEZUZ_MIN_LOG_LEVEL,
    MAX_LOG_FACE_ID,
    MIN_TIME_BETWEEN_NATIVE_DIRI,
    MIN_TIME_BETWEEN_LOG_FLUSHES,
    MIN_MESSAGES_PER_BATCH,
    EXTERNAL_LOG_BATCH_SIZE,
    EX_THROTTLING_MILLIS,
    BOOT_TIME_MILLIS,
    DISABLE_HANDLING_EXCEPTION_MILLIS,
    MAX_ENCODERS_TO_USE,
    FAST_EX_THROW_TIME_FRAME_SECS,
    MAX_RECURSION_DEPTH,
    DIAGNOSTICS_INTERVAL,
    HIBERNATE_INTERVAL,
    HIBERNATE_RUVO_INTERVAL,
    NO_BOOT_TIME_ETL_MILLIS,
    STATS_INTERVAL,
    CYCLOPS_INTERVAL,
    MAX_SNAPSHOTS_PER_DAY,
    LOG_LIMIT,
    HASH_SEED,
    NUMBER_COUNT
  };
  enum Text {
    SHORT_URL_PREFIX,
    OPTIMIZE_METHODS,
    OPTIMIZE_PACKAGES,
    ORGANIZATION_ID,
    ACCOUNT_ID,
    PROJECT_ID,
    TOKEN,
    AGENT_NAME,
    SOURCE_PATH,
    SYMBOLS_PATH,
    HYBRID_SOURCE_PATH,
    MACHINE_NAME,
    DEPLOYMENT_NAME,
    DISASM,
    BP_LOG_PATH,
    EX_METRIX_BP_LOG_PATH,
    ENV_ID,
    EXECUTION_ID,
    UNBANNED_PACKAGES,
    TEXT_COUNT
  };
  enum List {
    SUPPORTED_LOGGER_FRAMEWORKS,
    PRIORITIZED_CLASSES,
    PRIORITIZED_PACKAGES,
    DEPRIORITIZED_CLASSES,
    DEPRIORITIZED_PACKAGES,
    LIST_COUNT
  };

  using TextSet = std::set<std::string>;

  AgentSettings(AgentSettings* parent, int id);
  AgentSettings(const AgentSettings& other);
  AgentSettings& operator=(const AgentSettings&) = delete;
  virtual ~AgentSettings();

  int getId() const { return id_; }

  bool isLocalCapabilityEnabled() const { return nearest(LOCAL_CAPABILITY); }
  bool isExceptionCallbackEnabled() const { return nearest(EXCEPTION_CALLBACK); }
  bool keepHandlingExceptionCallback() const { return nearest(HANDLING_EXCEPTION_CALLBACK); }
  bool keepHandlingDoubleAgent() const { return nearest(DOUBLE_AGENT); }
  bool keepDiriEnabled() const { return nearest(DIRI); }
  bool keepZozezuzEnabled() const { return nearest(ZOZEZUZ); }
  bool keepRUvoEnabled() const { return nearest(RUVO); }
  bool keepCLPatcherEnabled() const { return nearest(CL_PATCHER); }
  bool keepReqInvEnabled() const { return nearest(REQ_INV); }
  bool keepPendingHitEnabled() const { return nearest(PENDING_HIT); }
  bool keepDozedEnabled() const { return nearest(DOZED); }
  bool keepRovudaEnabled() const { return nearest(ROVUDA); }
  bool keepAgentContextEnabled() const { return nearest(AGENT_CONTEXT); }
  bool logToConsole() const { return nearest(LOG_TO_CONSOLE); }
  bool keepHandlingFinallyEnabled() const { return nearest(HANDLING_FINALLY); }
  bool keepHandlingSwallowEnabled() const { return allLayers(HANDLING_SWALLOW); }
  bool keepVoidWalkEnabled() const { return nearest(VOID_WALK); }
  bool extraRetransformLogs() const { return nearest(EXTRA_RETRANSFORM_LOGS); }
  bool oneHitPerRequest() const { return nearest(ONE_HIT_PER_REQUEST); }
  bool keepTlpkEnabled() const { return nearest(TLPK); }
  bool preventMethodParamAnnotationRexform() const { return nearest(PREVENT_MPA_REXFORM); }
  bool preventInvokeDynamicRexform() const { return nearest(PREVENT_INDY_REXFORM); }
  bool keepZazovizoEnabled() const { return nearest(ZAZOVIZO); }
  bool keepLogFaceEnabled() const { return nearest(LOG_FACE); }
  bool keepEtlEnabled() const { return nearest(ETL); }
  bool keepDiriTinyLinksEnabled() const { return nearest(DIRI_TINY_LINKS); }
  bool keepContextCalculation() const { return nearest(CONTEXT_CALCULATION); }
  bool contextDebuggingEnabled() const { return own(CONTEXT_DEBUGGING); }
  bool verboseClassLoading() const { return own(VERBOSE_CLASS_LOADING); }
  bool keepAmonEnabled() const { return allLayers(AMON); }
  int32_t maxStringEncodingSize() const { return static_cast<int32_t>(nearest(MAX_STRING_ENCODING_SIZE)); }
  int32_t maxArrayEncodingSize() const { return static_cast<int32_t>(nearest(MAX_ARRAY_ENCODING_SIZE)); }
  int32_t maxHandledStackDepth() const { return static_cast<int32_t>(nearest(MAX_HANDLED_STACK_DEPTH)); }
  int32_t diriMinLogLevel() const { return static_cast<int32_t>(nearest(DIRI_MIN_LOG_LEVEL)); }
  int32_t zozezuzMessagesCount() const { return static_cast<int32_t>(nearest(ZOZEZUZ_MESSAGES_COUNT)); }
  int32_t zozezuzMessageMaxLength() const {
    return static_cast<int32_t>(nearest(ZOZEZUZ_MESSAGE_MAX_LENGTH));
  }
  int32_t zozezuzMinLogLevel() const { return static_cast<int32_t>(firstNonZero(ZOZEZUZ_MIN_LOG_LEVEL, 0)); }
  int32_t maxLogFaceId() const { return static_cast<int32_t>(nearest(MAX_LOG_FACE_ID)); }
  int32_t minTimeBetweenNativeDiri() const {
    return static_cast<int32_t>(nearest(MIN_TIME_BETWEEN_NATIVE_DIRI));
  }
  int64_t minTimeBetweenLogFlushes() const { return nearest(MIN_TIME_BETWEEN_LOG_FLUSHES); }
  int32_t minMessagesPerBatch() const { return static_cast<int32_t>(nearest(MIN_MESSAGES_PER_BATCH)); }
  int32_t externalLogBatchSize() const {
    return static_cast<int32_t>(firstNonZero(EXTERNAL_LOG_BATCH_SIZE, 20));
  }
  std::string shortUrlPrefix() const { return nearest(SHORT_URL_PREFIX); }
  std::string optimizeMethods() const { return nearest(OPTIMIZE_METHODS); }
  std::string optimizePackages() const { return nearest(OPTIMIZE_PACKAGES); }
  double exThrottlingRatio() const;
  int32_t exThrottlingMillis() const { return static_cast<int32_t>(nearest(EX_THROTTLING_MILLIS)); }
  bool disableBootTime() const { return anyLayer(DISABLE_BOOT_TIME); }
  int64_t bootTimeMillis() const { return nearest(BOOT_TIME_MILLIS); }
  bool allowDebbuging() const { return anyLayer(ALLOW_DEBUGGING); }
  int64_t disableHandlingExceptionMillis() const {
    return firstNonZero(DISABLE_HANDLING_EXCEPTION_MILLIS, 0);
  }
  int32_t maxEncodersToUse() const { return static_cast<int32_t>(nearest(MAX_ENCODERS_TO_USE)); }
  int64_t fastExThrowTimeFrameSecs() const { return firstNonZero(FAST_EX_THROW_TIME_FRAME_SECS, 0); }
  int32_t maxRecursionDepth() const { return static_cast<int32_t>(nearest(MAX_RECURSION_DEPTH)); }
  bool extraStatsLogs() const { return anyLayer(EXTRA_STATS_LOGS); }
  std::string organizationId() const { return own(ORGANIZATION_ID); }
  std::string accountId() const { return own(ACCOUNT_ID); }
  std::string projectId() const { return own(PROJECT_ID); }
  std::string token() const { return own(TOKEN); }
  std::string agentName() const { return own(AGENT_NAME); }
  std::string sourcePath() const { return own(SOURCE_PATH); }
  std::string symbolsPath() const { return own(SYMBOLS_PATH); }
  std::string hybridSourcePath() const { return own(HYBRID_SOURCE_PATH); }
  std::string machineName() const { return own(MACHINE_NAME); }
  std::string deploymentName() const { return own(DEPLOYMENT_NAME); }
  std::string disasm() const { return own(DISASM); }
  std::string bpLogPath() const { return own(BP_LOG_PATH); }
  std::string exMetrixBpLogPath() const { return own(EX_METRIX_BP_LOG_PATH); }
  std::string envId() const { return own(ENV_ID); }
  std::string executionId() const { return firstNonEmpty(EXECUTION_ID); }
  bool contextStatsEnabled() const { return allLayers(CONTEXT_STATS); }
  bool loaderLimitedInst() const { return own(LOADER_LIMITED_INST); }
  bool experimentalJavaEnabled() const { return anyLayer(EXPERIMENTAL_JAVA); }
  bool diagnosticsEnabled() const { return allLayers(DIAGNOSTICS); }
  int64_t diagnosticsInterval() const { return static_cast<int32_t>(nearest(DIAGNOSTICS_INTERVAL)); }
  int64_t hibernateInterval() const { return nearest(HIBERNATE_INTERVAL); }
  int64_t hibernateRuvoInterval() const { return nearest(HIBERNATE_RUVO_INTERVAL); }
  int64_t noBootTimeEtlMillis() const { return firstNonZero(NO_BOOT_TIME_ETL_MILLIS, 0); }
  int32_t statsInterval() const { return static_cast<int32_t>(nearest(STATS_INTERVAL)); }
  bool perTransactionLogs() const { return allLayers(PER_TRANSACTION_LOGS); }
  bool debugCompileStats() const { return anyLayer(DEBUG_COMPILE_STATS); }
  bool logThreads() const { return anyLayer(LOG_THREADS); }
  bool deleteAbandonedClsf() const { return allLayers(DELETE_ABANDONED_CLSF); }
  bool supportedLoggerFrameworksEnabled() const { return anyLayer(SUPPORTED_LOGGER_FRAMEWORKS_ENABLED); }
  const TextSet& supportedLoggerFrameworks() const { return firstNonEmpty(SUPPORTED_LOGGER_FRAMEWORKS); }
  int32_t cyclopsInterval() const { return static_cast<int32_t>(firstNotDefault(CYCLOPS_INTERVAL, 60)); }
  bool timersMode() const { return anyLayer(TIMERS_MODE); }
  bool fastClassCache() const { return allLayers(FAST_CLASS_CACHE); }
  bool debugLde() const { return anyLayer(DEBUG_LDE); }
  std::string unbannedPackages() const { return firstNonEmpty(UNBANNED_PACKAGES); }
  bool unbanProxies() const { return anyLayer(UNBAN_PROXIES); }
  const TextSet& prioritizedClasses() const { return firstNonEmpty(PRIORITIZED_CLASSES); }
  const TextSet& prioritizedPackages() const { return firstNonEmpty(PRIORITIZED_PACKAGES); }
  const TextSet& deprioritizedClasses() const { return firstNonEmpty(DEPRIORITIZED_CLASSES); }
  const TextSet& deprioritizedPackages() const { return firstNonEmpty(DEPRIORITIZED_PACKAGES); }
  bool ignorePrerequisiteFlags() const { return anyLayer(IGNORE_PREREQUISITE_FLAGS); }
  bool useHeapMetrics() const { return anyLayer(USE_HEAP_METRICS); }
  bool verboseDiag() const { return anyLayer(VERBOSE_DIAG); }
  bool ldeLogLocals() const { return anyLayer(LDE_LOG_LOCALS); }
  bool disable3rdPartyIICalculation() const { return anyLayer(DISABLE_3RD_PARTY_II); }
  int32_t maxSnapshotsPerDay() const {
    return static_cast<int32_t>(firstNotDefault(MAX_SNAPSHOTS_PER_DAY, 6));
  }
  // On unless a layer says otherwise: the nearest layer that was given the
  // key decides, so an explicit false turns peer verification off.
  bool useSslVerification() const { return nearest(SSL_VERIFICATION); }
  int32_t logLimit() const { return static_cast<int32_t>(firstNonZero(LOG_LIMIT, 2097152)); }
  bool logUserLogs() const { return anyLayer(LOG_USER_LOGS); }
  // The seed of the agent-wide string hasher; tiny keys and the Java side's
  // hashes only match other agents' with the same seed.
  int32_t universalHashSeed() const { return static_cast<int32_t>(firstNonZero(HASH_SEED, 0x2F0A5C37)); }

  // Called by the watchdog thread on the local layer to pause and resume
  // exception handling.
  void setHandlingExceptionCallback(bool value) { setFlag(HANDLING_EXCEPTION_CALLBACK, value); }
  void enableHeapMetrics() { setFlag(USE_HEAP_METRICS, true); }

  // Fills this layer from the configuration map, in its key order.
  void init();
  // Applies one configuration key to this layer; keys it does not know are
  // ignored.
  void parseArgument(const std::string& key, const std::string& value);
  // Applies the collector's agent settings to this layer and writes them to
  // the settings file. An empty message changes nothing.
  void fillFromProto(const App::PAgentSettings& settings);
  void save(const App::PAgentSettings& settings);
  AgentSettings* findSettingsById(int id);

  static void fillSetFromPropertyValue(const std::string& value, TextSet& set, bool internalNames);
  // Whether the key acts by its presence alone, whatever its value.
  static bool isPresenceKey(const std::string& key);
  // "1h", "2m", "5s" or plain milliseconds; only the last character is
  // examined.
  static int64_t strToMillis(const std::string& text);
  static void generateLock();

  // The process-wide optimized-mode flag, which makes later concurrency
  // levels ignored. For a process that builds its configuration again.
  static void resetOptimizedMode();

  // Moves on after every change to the values of any layer (made, copied,
  // filled, parsed or set), once the change is stored: a reader that keeps
  // what it derived from the settings reads them again when it moved.
  static uint64_t changeCount() { return changes_.load(std::memory_order_acquire); }

  const std::string& settingsFilePath() const { return settingsFilePath_; }
  bool logFaceForced() const { return logFaceForced_.load(std::memory_order_relaxed); }
  bool etlForced() const { return etlForced_.load(std::memory_order_relaxed); }

 private:
  using SharedText = std::shared_ptr<const std::string>;

  bool flagValue(Flag f) const { return flags_[f].load(std::memory_order_relaxed); }
  bool flagSet(Flag f) const { return flagSet_[f].load(std::memory_order_relaxed); }
  bool nearest(Flag f) const;
  bool allLayers(Flag f) const;
  bool anyLayer(Flag f) const;
  bool own(Flag f) const { return flagValue(f); }
  int64_t number(Number n) const { return numbers_[n].load(std::memory_order_relaxed); }
  int64_t nearest(Number n) const;
  int64_t firstNonZero(Number n, int64_t fallback) const;
  int64_t firstNotDefault(Number n, int64_t defaultValue) const;
  SharedText text(Text t) const { return std::atomic_load(&texts_[t]); }
  std::string nearest(Text t) const;
  std::string own(Text t) const { return *text(t); }
  std::string firstNonEmpty(Text t) const;
  const TextSet& firstNonEmpty(List l) const;

  static void changed() { changes_.fetch_add(1, std::memory_order_acq_rel); }
  void setFlag(Flag f, bool value);
  void setNumber(Number n, int64_t value);
  void setText(Text t, const std::string& value);
  void setDefaults();
  bool applyPresenceKey(const std::string& key);
  // Whether the key acts by its presence; applied to `into` when given.
  static bool presenceKey(const std::string& key, AgentSettings* into);
  bool applyValueKey(const std::string& key, const std::string& value);
  void applyMinLogLevel(const std::string& value);
  void applyLoggerFrameworks(const std::string& value);
  void deriveShortUrlPrefix();
  void forceEtl(bool on);
  void killContextCalculation();
  void setIfPositive(Number n, int64_t value);
  void setAtLeastOne(Number n, int64_t value, int64_t replacement);
  void setRatio(const std::string& value);
  void setThrottleFrame(const std::string& value);
  static void generateLockFor(const std::string& path);
  static std::string settingsPath();

  int id_;
  AgentSettings* parent_;
  std::atomic<bool> flags_[FLAG_COUNT];
  std::atomic<bool> flagSet_[FLAG_COUNT];
  std::atomic<int64_t> numbers_[NUMBER_COUNT];
  std::atomic<bool> numberSet_[NUMBER_COUNT];
  std::atomic<double> exThrottlingRatio_;
  std::atomic<bool> exThrottlingRatioSet_;
  SharedText texts_[TEXT_COUNT];
  std::atomic<bool> textSet_[TEXT_COUNT];
  // Sets change only while the local layer is filled at load, before any
  // reader exists.
  TextSet lists_[LIST_COUNT];
  std::atomic<bool> logFaceForced_;
  std::atomic<bool> etlForced_;
  std::string settingsFilePath_;

  static std::atomic<bool> optimizedModeSpecified_;
  static std::atomic<uint64_t> changes_;
};

// Services that other parts of the agent provide: the registry value
// "roz-enabled" (false until the capture engine declares it), the
// logger-framework table (LoggerFrameworks), and, in its least form, the
// platform type (0, a JVM). Tests and the application replace them.
struct AgentSettingsServices {
  static bool (*rozEnabled)();
  static int (*platformType)();
  // Lower-case provider name to that provider's logger class names.
  static const std::map<std::string, std::set<std::string>>* (*loggerFrameworks)();
  // The backend environment's "conf" folder; empty before the environments
  // exist (then nothing is written).
  static std::string (*backendConfigDir)();
};
