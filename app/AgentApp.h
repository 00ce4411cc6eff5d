#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include <Poco/AutoPtr.h>
#include <Poco/Event.h>

#include "app/AgentMessaging.h"
#include "app/AgentRegistration.h"
#include "app/SharedFolders.h"
#include "app/natives/NativeFeatures.h"
#include "app/tasks/AppCollectorTasks.h"
#include "config/SettingsApplication.h"
#include "config/SettingsReader.h"
#include "core/AgentIdentity.h"
#include "core/AgentLifecycle.h"
#include "core/AgentState.h"
#include "core/HibernateManager.h"
#include "core/TemporaryFilesManager.h"
#include "core/collector/AgentCom.h"
#include "core/worker/RUvo.h"
#include "hits/ContextCalculator.h"
#include "hits/HitHandler.h"
#include "hits/TinykeyManager.h"
#include "instrumentation/BasicInstrumenter.h"
#include "instrumentation/ClassLoadManager.h"
#include "jvm/Callbacks.h"
#include "platform/HostNameLookup.h"
#include "platform/LogMessage.h"
#include "platform/MirvaneAgentLogger.h"
#include "platform/StringHasher.h"
#include "platform/UniversalHasher.h"
#include "protocol/ComMessage.h"
#include "protocol/messages/Agent.pb.h"

namespace google {
namespace protobuf {
class Message;
}
}  // namespace google
namespace Poco {
class ConsoleChannel;
}
namespace Util {
class PAgentIdentifiers;
}
namespace Zor {
class Context;
class Thread;
}  // namespace Zor

class AgentCom;
class AgentExtension;
class AgentContextManager;
class AgentLogFaceManager;
class Amon;
class Diri;
class Dozed;
class Tlpk;
class Dazorir;
class DiagVerboseLogger;
class AgentReqInvManager;
class ClassLoadManager;
class ClassLoaderPatcher;
class DuzaraCensorManager;
class FilterManager;
class FilteredHitsManager;
class HitStatsCollector;
class HitStatsSources;
class HitV5Sender;
class IgnoredExceptionsManager;
class JavaIntrinsicManager;
class AgentSettings;
class AgentSettingsManager;
class HitManager;
class ManagerLinks;
class MetricManager;
class MetricRequests;
class PrioritizedEntryPointsManager;
class RecordingStateManager;
class Roz;
class SnapshotProcessingManager;
class SourceAttach;
class Zazovizo;
class Zozezuz;

// The agent application: the one object per process that owns the agent's
// managers and builds each with the parts it uses (its settings reader, the
// collector link, its identity and life-cycle state, the retransformation
// queue, hibernation). The JVM's entries, which carry no context, reach it
// as AgentApp::app.
// AgentCallbacks::load builds it and runs initialize() inside Agent_OnLoad;
// the JVM event handlers then drive its state.
//
// It sits above every manager it owns. The constructor builds those that
// need no settings (class loading and the intrinsic JDK classes, filters,
// ignored exceptions, data redaction, the recording state, hit capture and
// the hit sender, the statistics, metrics and log sites, the feature
// instrumenters, the agent contexts and the JVM facts), links them to each
// other and to the lower layers' hooks, and the destructor undoes the links.
// initialize() builds the rest as the start-up reaches them: the settings
// levels and their manager, the capture engine, the collector connection
// and the entry points.
//
// Its definitions are kept by subject: AgentApp.cpp (the object, its
// identity and state), AgentAppManagers.cpp (construction, the managers and
// their links), AgentAppStartup.cpp (initialize()), AgentAppLifeCycle.cpp
// (the VM's events, VM death), AgentAppMessages.cpp (diagnostics and
// settings updates).
class AgentApp final : public ApplicationServices,
                       public AgentIdentity,
                       public AgentLifecycle,
                       public Zor::LoaderIdentifier,
                       public Zor::HashCallback {
 public:
  using ReplyCallback = ComMessage::Callback;

  // Set by AgentCallbacks::load right after construction (and by the
  // constructor, for the tests that build the object alone); null before
  // and after a failed load.
  static std::atomic<AgentApp*> app;
  // The application for the agent's own threads, whose every step reads it:
  // throws std::logic_error when there is none, which ends the step's guard.
  static AgentApp& running();

  explicit AgentApp(AgentExtension* extension = nullptr);
  ~AgentApp() override;
  AgentApp(const AgentApp&) = delete;
  AgentApp& operator=(const AgentApp&) = delete;

  // ---- ApplicationServices, LoaderIdentifier, HashCallback ----
  MirvaneLogger& getLogger() override { return logger_; }
  int operator()(Zor::Loader& loader) override;
  uint64_t hash(const std::string& text) override;

  // ---- Start-up ----
  // The start-up sequence; false when it left the agent dormant.
  bool initialize();
  bool initializeSettings();
  // The defaults, backend and local levels and the manager over them, not
  // yet loaded.
  void buildSettingsLevels();
  // Reseeds the universal hasher from the settings; only while no other
  // thread hashes (right after the settings load).
  void seedUniversalHasher();
  void initLogToConsole();
  // False (after the standard-error line) on Java 11+ without both
  // "-Xshare:off" and "-XX:-UseTypeSpeculation".
  static bool prerequisiteFlagsDisabled();
  static bool prerequisiteFlagsDisabled(int javaMajor, bool shareOff, bool noTypeSpeculation);
  std::string findAgentName();
  static std::string getRunningMode();
  void uninitialize();
  void uninitializeAgentCom();
  // Steps of initialize(), and of the Java side's set-up at VM init
  // (Metrics, LogSites), that a test replaces (AgentAppTestPeer), to plant a
  // failure or to pass a step that needs a started JVM or a collector; a
  // step left alone runs for real.
  enum class StartupStep {
    EnableTools,
    EntryPoints,
    Filters,
    DataRedaction,
    Communication,
    Metrics,
    LogSites,
    Count
  };
  // The Java-side managers' set-up in initJavaInternalUtil (Zozezuz, the
  // metric manager, the agent context, the log face): the failure text of
  // the first that failed, empty when all succeeded; a test replaces the
  // answer.
  using JavaSideSetup = std::function<std::string(Zor::Context*)>;
  // The set-up used when no test replaced it.
  std::string javaSideFailure(Zor::Context* ctx);

  // ---- State ----
  void setState(AgentState::Type newState) override;
  int state() const { return state_.load(); }
  bool vmDeathStarted() const override { return state_.load() == AgentState::VmDeath; }
  std::shared_timed_mutex& stateShiftLock() { return stateLock_; }
  void setClassInFilterFound(bool force);
  void settingsInitialized();
  bool isAgentValid() const override { return agentValid_.load(); }

  // ---- VM life cycle ----
  void vmStarted();
  void vmLoaded(Zor::Context* ctx);
  bool initializeJavaClasses(Zor::Context* ctx);
  bool initJavaInternalUtil(Zor::Context* ctx);
  bool threadStart(Zor::Thread& thread, bool isMain);
  void threadEnd(Zor::Thread& thread);
  bool updateFilters(Zor::Context* ctx);
  void updateAgentJvmInfo(Zor::Context* ctx);
  std::string getProperty(Zor::Context* ctx, const char* name);
  // The local host's name: the early native lookup's answer when it holds
  // for the JVM's resolver, else the JDK's.
  std::string localHostName(Zor::Context* ctx);
  void garbageCollectionStarted();
  void garbageCollectionFinished();
  void vmDeath(Zor::Context* ctx);
  // How long VM death waited for the collector, and whether it then
  // cancelled a transfer under way.
  struct ExitWait {
    std::chrono::steady_clock::duration waited{};
    int64_t graceSeconds = 0;
    bool cancelled = false;
  };
  // VM death, once the collector link closed: the user line on the hits the
  // process accepted and never delivered, if any. `wait`: null when there
  // was no collector link to wait for.
  void reportUndeliveredHits(bool registered, const ExitWait* wait);
  // That line: how many, why, the collector's last trouble ("" for none)
  // and what the exit waited.
  static std::string undeliveredHitsLine(long long hits, bool registered, const std::string& lastTrouble,
                                         const ExitWait* wait);
  void cleanup();
  // One agent thread's start and end reports (watchdog, sender, worker).
  void workThreadStarted() override;
  void workThreadFinished() override;

  // ---- Mode flags ----
  bool isVmStarted() const override { return vmStarted_.load(); }
  bool isVmLive() const { return vmLive_.load(); }
  bool isBootFinished() const override { return !bootMode_.load(); }
  void bootModeFinished(bool finished) override { bootMode_.store(!finished); }
  bool avoidingExceptionHandlingFinished() const override { return exceptionAvoidanceFinished_.load(); }
  void disableExceptionHandlingFinished() override { exceptionAvoidanceFinished_.store(true); }

  // ---- Registration and what the collector knows of the agent ----
  AgentRegistration& registration() { return registration_; }
  void fillAgentIdentifiers(Util::PAgentIdentifiers* identifiers) const override;
  // Whether user code (a class of the filters) was seen since the filters
  // last changed.
  bool classInFilterFound() const;
  // The JVM's facts collected at the main thread's start (machine and host
  // name, working directory, Java version and home); false before.
  bool fillJvmInfo(Agent::PUpdateAgentGeneralInfo& info) const;

  // ---- Accessors ----
  // The settings in force: the defaults layer until the start-up builds the
  // manager. Every manager that reads a setting is built with the reader.
  AgentSettings* settings() const { return &settingsReader_.get(); }
  const SettingsReader& settingsReader() const { return settingsReader_; }
  AgentSettingsManager* settingsManager() const { return settingsManager_.get(); }
  AgentExtension* extension() const { return extension_; }
  const StringHasher& universalHasher() const { return UniversalHasher::get(); }
  std::string agentName() const override;
  std::string deploymentName() const override;
  std::string envId() const override;
  std::string executionId() const;
  int pid() const { return pid_; }
  int deploymentId() const override { return deploymentId_.load(); }
  int serviceUniqueKey() const override { return serviceUniqueKey_.load(); }
  void setDeploymentId(int id) { deploymentId_.store(id); }
  void setServiceUniqueKey(int key) { serviceUniqueKey_.store(key); }
  int64_t startTime() const { return startTime_; }
  std::string hostName() const override;
  std::string machineName() const;
  // 0: Java (1 would be the .NET flavour).
  int platformType() const override { return 0; }
  bool isApprovedApp() const { return true; }
  PrioritizedEntryPointsManager* prioritizedEntryPointsManager() const { return entryPoints_.get(); }

  // ---- Diagnostics and settings ----
  // "I: <collections>, T: <micros> us" since the previous call.
  std::string gcStatsString();
  void logCpuUsage();
  void printProcessMemoryStats();
  void printProcessMemoryMaps();
  void diagnose(Zor::Context* ctx);
  // The collector changed the agent settings.
  void onSettingsUpdated();

  // ---- JVM layer's instrumentation questions ----
  // Bits of the features (the values of getAgentInstrumentations).
  enum Feature { DIRI = 0x01, DOZED = 0x02, TLPK = 0x04, ZOZEZUZ = 0x08, AMON = 0x10 };
  // The bits of the features whose instrumenters want the class; 0 with the
  // capture engine off or its instrumentation switched off.
  int getAgentInstrumentations(const std::string& className);

  // The messages to the collector and the log batches.
  AgentMessaging& messaging() { return messaging_; }

  AgentCom* agentCom() const { return agentCom_.get(); }
  // What a collector connection of this application is built with.
  AgentCom::Wiring collectorWiring();
  // What the retransformation manager of this application is built with
  // (tests build their own over it).
  RUvo::Wiring ruvoWiring();
  // What the feature instrumenters and the class-load manager are built
  // with.
  BasicInstrumenter::Wiring featureWiring();
  ClassLoadManager::Wiring classLoadWiring();
  HibernateManager& hibernateManager() { return hibernateManager_; }
  // The verbose diagnostics files: off unless initialize() switched them on.
  DiagVerboseLogger& diagVerboseLogger() { return *diagVerboseLogger_; }
  RUvo& getRUvo() { return ruvo_; }
  AppCollectorTasks& collectorTasks() { return collectorTasks_; }
  // The capture engine's settings (null before initialize() made them).
  Roz* roz() const { return roz_.get(); }
  TemporaryFilesManager& temporaryFilesManager() { return temporaryFilesManager_; }
  // The source-repository references of code locations.
  SourceAttach& sourceAttach() { return *sourceAttach_; }
  // Closes the agent log file channel of the connection (before the log
  // files are removed at VM death).
  void clearStartupChannel();
  // The feature objects behind the natives of the agent's Java side.
  NativeFeatures& features() { return features_; }
  Rovuda& rovuda() { return features_.rovuda(); }
  // The error-response capture, the logging context marker and the
  // web-application name.
  Dozed& dozed() { return *dozed_; }
  Tlpk& tlpk() { return *tlpk_; }
  Amon& amon() { return *amon_; }
  // The log-event capture.
  Diri& diri() { return *diri_; }
  LiveDebuggingManager& liveDebugging() { return features_.liveDebugging(); }
  // What the natives of MH declare goes to the metric registry, or to the
  // recorder a test put in its place (only while no native runs).
  MetricRequests& metricRequests();

  // ---- Managers of the layers below ----
  JavaIntrinsicManager& intrinsics() { return *intrinsics_; }
  ClassLoadManager& classLoadManager() { return *classLoad_; }
  FilterManager& filterManager() { return *filters_; }
  FilteredHitsManager& filteredHitsManager() { return *filteredHits_; }
  DuzaraCensorManager& dataRedaction() { return *redaction_; }
  IgnoredExceptionsManager& ignoredExceptions() { return *ignoredExceptions_; }
  RecordingStateManager& recordingStateManager() { return *recordingState_; }
  HitStatsCollector& hitStats() { return *hitStats_; }
  HitV5Sender& hitSender() { return *hitSender_; }
  // Sends the queued hits and the statistics; the worker's and VM death's.
  void sendHitsAndStats(Zor::Context* ctx);
  // Once the collector accepted the registration: what ended processes left
  // in the shared folders is settled (SharedFolders::sweepOnce), their hits
  // for this collector going with the next send. Then, not at the first
  // send: a short JVM's first send is VM death's, after its agent log
  // stopped, and the lines saying what was sent, left or removed were lost.
  // A registration accepted during VM death leaves it to VM death, which
  // settles before its agent log stops, and only when it sends.
  void settleEndedProcesses();
  HitManager& hitManager() { return *hitManager_; }
  // The managers and the settings reader every hit handler is built with
  // (tests may replace a part before the hits they make).
  HitHandler::Wiring& hitWiring();
  AgentLogFaceManager& logFaceManager() { return *logFace_; }
  // The JVM metrics report and the per-hit JVM snapshot.
  Dazorir& cyclops() { return *cyclops_; }
  Zazovizo& zazovizo() { return *zazovizo_; }
  // The recent log messages of a hit's thread.
  Zozezuz& zozezuz() { return *zozezuz_; }

  // How long the main thread's start waits for the registration.
  static constexpr long REGISTRATION_WAIT_MS = AgentRegistration::REGISTRATION_WAIT_MS;
  // How long VM death waits for the state lock.
  static constexpr long VM_DEATH_LOCK_MS = 100;
  // The agent threads that report their end: watchdog, sender, worker. VM
  // death waits only for those that were started: a thread that never ran
  // cannot report, and waiting for it would hold every exit for the whole
  // waiting period.
  static constexpr int WORKER_THREADS_COUNT = 3;
  static constexpr long WORKERS_WAITING_PERIOD_S = 2;

 private:
  // What only tests set or read: tests/app/AgentAppTestPeer.h.
  friend class AgentAppTestPeer;

  // The JDK properties that give it a resolver other than the system's.
  static constexpr char HOSTS_FILE_PROPERTY[] = "jdk.net.hosts.file";
  static constexpr char PREFER_IPV4_PROPERTY[] = "java.net.preferIPv4Stack";

  // The notice the settings bookkeeping gives once the mandatory settings
  // are in place.
  class ConfigServices : public SettingsApplication {
   public:
    explicit ConfigServices(AgentApp& owner) : owner_(owner) {}
    void settingsInitialized() override { owner_.settingsInitialized(); }

   private:
    AgentApp& owner_;
  };

  // Called with the user-code lock held.
  void startValidAgent();
  // The short-link prefix and the capture engine's switch, for the Java side.
  void pushJavaSettings(Zor::Context* ctx);
  bool failStartup();
  // The same after `reason` in the agent log and as a user error line.
  bool failStartup(const std::string& reason);
  bool runStartupStep(StartupStep step, const std::function<bool()>& real);
  // The managers of the layers below and their links to the lower layers'
  // hooks (constructor); the links undone (destructor).
  void buildManagers();
  void unlinkManagers();
  // The log-event capture's links to the class loads and the log sites.
  void linkDiri();
  // The Java side's rewrites and class-load links of the feature
  // instrumenters (log events, error responses, logging context marker,
  // web-application name).
  void linkFeatureHooks();
  void failJavaSide(const std::string& text);

  Poco::Logger& startupLogger_;
  MirvaneAgentLogger logger_;
  int pid_ = -1;
  mutable std::mutex identityLock_;
  std::string agentName_;
  std::string deploymentName_;
  std::string executionId_;
  std::string envId_;
  std::atomic<int> serviceUniqueKey_{-1};
  std::atomic<int> deploymentId_{-1};
  Poco::AutoPtr<Poco::ConsoleChannel> consoleChannel_;

  // The managers of the layers below, in the order they are built (each may
  // refer to those before it), and the links that answer a lower layer's
  // hook from them.
  std::unique_ptr<JavaIntrinsicManager> intrinsics_;
  std::unique_ptr<ClassLoadManager> classLoad_;
  std::unique_ptr<ClassLoaderPatcher> loaderPatcher_;
  std::unique_ptr<FilterManager> filters_;
  std::unique_ptr<FilteredHitsManager> filteredHits_;
  std::unique_ptr<DuzaraCensorManager> redaction_;
  std::unique_ptr<IgnoredExceptionsManager> ignoredExceptions_;
  std::unique_ptr<RecordingStateManager> recordingState_;
  std::unique_ptr<HitStatsCollector> hitStats_;
  std::unique_ptr<AgentReqInvManager> reqInv_;
  std::unique_ptr<MetricManager> metrics_;
  std::unique_ptr<AgentLogFaceManager> logFace_;
  std::unique_ptr<Diri> diri_;
  std::unique_ptr<Zozezuz> zozezuz_;
  std::unique_ptr<Dozed> dozed_;
  std::unique_ptr<Tlpk> tlpk_;
  std::unique_ptr<Amon> amon_;
  std::unique_ptr<HitStatsSources> statsSources_;
  std::unique_ptr<HitV5Sender> hitSender_;
  std::unique_ptr<HitManager> hitManager_;
  std::unique_ptr<AgentContextManager> contexts_;
  std::unique_ptr<Dazorir> cyclops_;
  std::unique_ptr<Zazovizo> zazovizo_;
  std::unique_ptr<ManagerLinks> links_;
  std::unique_ptr<MetricRequests> metricRequestsForTests_;
  std::unique_ptr<Roz> roz_;
  std::unique_ptr<AgentSettings> defaults_;
  std::unique_ptr<AgentSettings> levels_[3];
  SettingsReader settingsReader_{defaults_.get()};
  // Whether this application reseeded the universal hasher.
  bool reseeded_ = false;
  std::unique_ptr<AgentSettingsManager> settingsManager_;
  std::unique_ptr<PrioritizedEntryPointsManager> entryPoints_;
  // The hits' view of entryPoints_, and their short links' maker.
  ContextCalculator::ManagerEntryPoints contextEntryPoints_{entryPoints_};
  TinykeyManager tinykeys_{*this, settingsReader_};
  std::unique_ptr<DiagVerboseLogger> diagVerboseLogger_;
  std::unique_ptr<SnapshotProcessingManager> snapshotProcessing_;
  std::unique_ptr<SourceAttach> sourceAttach_;
  HibernateManager hibernateManager_{
      HibernateManager::Parts{&ruvo_, &agentCom_, [this](Zor::Context* ctx) { diagnose(ctx); }}};
  RUvo ruvo_;
  AppCollectorTasks collectorTasks_;
  TemporaryFilesManager temporaryFilesManager_{[this] { return registration_.agentRegistered(); },
                                               [this] { clearStartupChannel(); }};
  NativeFeatures features_{hibernateManager_, messaging_};
  SharedFolders sharedFolders_{logger_};

  mutable std::mutex userCodeLock_;
  bool classInFilterFound_ = false;
  std::atomic<bool> agentValid_{false};
  std::atomic<int> javaSideState_{0};
  std::atomic<int> state_{AgentState::Initial};
  std::shared_timed_mutex stateLock_;
  std::unique_lock<std::shared_timed_mutex> vmDeathLock_{stateLock_, std::defer_lock};
  mutable std::mutex finishedLock_;
  std::condition_variable finishedChanged_;
  int startedThreads_ = 0;
  int finishedThreads_ = 0;
  std::unique_ptr<AgentCom> agentCom_;
  AgentMessaging messaging_{agentCom_, settingsReader_};
  AgentRegistration registration_{*this};
  mutable std::mutex jvmInfoLock_;
  std::string machineName_;
  std::string javaVersion_;
  std::string javaHome_;
  std::string hostName_;
  std::string workingDirectory_;
  HostNameLookup hostNameLookup_;
  AgentExtension* extension_;
  std::atomic<bool> bootMode_{true};
  std::atomic<bool> exceptionAvoidanceFinished_{false};
  std::atomic<bool> vmStarted_{false};
  std::atomic<bool> vmLive_{false};
  std::atomic<bool> jvmInfoCollected_{false};
  // Set once the JVM information fields are filled.
  std::atomic<bool> jvmInfoReady_{false};
  int64_t startTime_ = 0;
  int64_t gcStart_ = 0;
  std::atomic<int64_t> gcCount_{0};
  std::atomic<int64_t> gcTotal_{0};
  std::atomic<bool> settingsInitialized_{false};
  ConfigServices configServices_{*this};
  std::function<bool()> replacedSteps_[static_cast<int>(StartupStep::Count)];
  JavaSideSetup javaSideSetup_;
};
