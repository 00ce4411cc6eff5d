// The start-up sequence inside Agent_OnLoad: the settings, the checks that
// may leave the agent dormant, the JVM layer's configuration and the
// connection; and its undoing.
#include "app/AgentApp.h"

#include <filesystem>
#include <iostream>
#include <system_error>

#include <Poco/ConsoleChannel.h>
#include <Poco/Logger.h>
#include <Poco/String.h>

#include "classfile/Class.h"
#include "config/AgentConfigurations.h"
#include "config/AgentOptions.h"
#include "config/AgentOptionsCheck.h"
#include "config/AgentPaths.h"
#include "config/AgentSettings.h"
#include "config/AgentSettingsManager.h"
#include "config/EnvPaths.h"
#include "config/hits/PrioritizedEntryPointsManager.h"
#include "config/hits/SnapshotProcessingManager.h"
#include "config/java/JVMOptions.h"
#include "config/roz/Roz.h"
#include "core/AgentExtension.h"
#include "core/SourceAttach.h"
#include "core/collector/AgentCom.h"
#include "core/collector/PeriodicPoller.h"
#include "features/Diri.h"
#include "features/Zozezuz.h"
#include "hits/DuzaraCensorManager.h"
#include "hits/encoders/CartMonitor.h"
#include "hits/encoders/FilteredClassFields.h"
#include "instrumentation/ArenaAllocatorUtil.h"
#include "instrumentation/ClassLoadManager.h"
#include "instrumentation/MethodCache.h"
#include "instrumentation/RozLiteClassRewriter.h"
#include "jvm/Configuration.h"
#include "jvm/Events.h"
#include "jvm/JVMDetector.h"
#include "jvm/RozLiteInstrumentor.h"
#include "jvm/TimeDebugger.h"
#include "jvm/VMInstance.h"
#include "jvm/classes/DiagVerboseLogger.h"
#include "platform/FileSystemUtil.h"
#include "platform/JavaUtil.h"
#include "platform/Murmur3StringHash.h"
#include "platform/ProcessImpl.h"
#include "platform/TimerUtil.h"
#include "platform/UserLogger.h"
#include "protocol/messages/Agent.pb.h"
#include "stats/FilterManager.h"
#include "stats/IgnoredExceptionsManager.h"

namespace fs = std::filesystem;

bool AgentApp::initializeSettings() {
  UserLogger::info("Initialize settings.");
  buildSettingsLevels();
  if (settingsManager_->load()) {
    // Now that every setting is declared, each key is known or not.
    for (const std::string& line : AgentOptionsCheck::warnings(AgentOptions::items())) UserLogger::warn(line);
    // Before anything hashes: no agent thread runs yet and no class has
    // been seen.
    seedUniversalHasher();
    initLogToConsole();
    return true;
  }
  UserLogger::error("Failed to load settings. Dormant.");
  return false;
}

void AgentApp::buildSettingsLevels() {
  levels_[0].reset(new AgentSettings(nullptr, 0));
  levels_[1].reset(new AgentSettings(levels_[0].get(), 1));
  levels_[2].reset(new AgentSettings(levels_[1].get(), 2));
  settingsManager_.reset(new AgentSettingsManager(levels_[2].get()));
  settingsReader_.set(settingsManager_.get());
}

void AgentApp::seedUniversalHasher() {
  UniversalHasher::reseed(settings()->universalHashSeed());
  reseeded_ = true;
}

void AgentApp::initLogToConsole() {
  if (!settings()->logToConsole()) return;
  consoleChannel_ = new Poco::ConsoleChannel(std::cout);
  Poco::Logger::root().setChannel(consoleChannel_);
  startupLogger_.setChannel(consoleChannel_);
  AgentPaths::writeLogMessages();
}

bool AgentApp::prerequisiteFlagsDisabled(int javaMajor, bool shareOff, bool noTypeSpeculation) {
  if (javaMajor <= 10) return true;
  if (shareOff && noTypeSpeculation) return true;
  std::cerr << "Varneth Agent does not support Class Data Sharing and Type Speculation. Please run with both "
               "flags: "
            << "-XX:-UseTypeSpeculation -Xshare:off" << std::endl;
  return false;
}

bool AgentApp::prerequisiteFlagsDisabled() {
  const int major = JVMDetector::majorVersion();
  if (major <= 10) return prerequisiteFlagsDisabled(major, false, false);
  // The JVM's own flags decide: launchers pass options their own way
  // (JDK_JAVA_OPTIONS, @argfiles, javac's -J), and a later option can undo an
  // earlier one on the command line.
  return prerequisiteFlagsDisabled(major, JVMOptions::jvmFlagOff("UseSharedSpaces", "-Xshare:off"),
                                   JVMOptions::jvmFlagOff("UseTypeSpeculation", "-XX:-UseTypeSpeculation"));
}

std::string AgentApp::findAgentName() {
  std::string name = settings()->agentName();
  if (!name.empty()) return name;
  std::string mainClass = JVMOptions::mainClassName();
  if (!mainClass.empty()) return JavaUtil::toSimpleClassName(mainClass);
  return JVMOptions::mainJarName();
}

std::string AgentApp::getRunningMode() {
  return AgentSettingsServices::rozEnabled() ? "Roz" : "Classic";
}

bool AgentApp::runStartupStep(StartupStep step, const std::function<bool()>& real) {
  const std::function<bool()>& replaced = replacedSteps_[static_cast<int>(step)];
  return replaced ? replaced() : real();
}

bool AgentApp::failStartup() {
  setState(AgentState::Dormant);
  return false;
}

bool AgentApp::failStartup(const std::string& reason) {
  // The agent log has it once (not as a user line too), and the user log
  // says it as the error that it is.
  logger_.errorsAlsoToUserLog(false);
  logger_.error(reason);
  UserLogger::error(reason);
  return failStartup();
}

bool AgentApp::initialize() {
  Zor::TimeDebugger timing("AgentApp::initialize");
  UserLogger::info("Initialize agent.");
  // Whatever the start-up logs as an error reaches the user log too, until
  // it ends: the lines that name a malformed file and its section are the
  // reason when the agent goes dormant.
  struct ErrorsToUserLog {
    explicit ErrorsToUserLog(MirvaneAgentLogger& l) : logger(l) { logger.errorsAlsoToUserLog(true); }
    ~ErrorsToUserLog() { logger.errorsAlsoToUserLog(false); }
    MirvaneAgentLogger& logger;
  } errorsToUserLog(logger_);
  // Read by the class-file load hook, which the JVM layer's event
  // initializers enable further down.
  Zor::ClassRewriter::install(&RozLiteClassRewriter::instance());
  // Poll replies are parsed into an arena whose blocks come from the
  // class-bytes allocator.
  PeriodicPoller::useArena(ArenaAllocatorUtil::allocArena());
  // Roz's settings must be declared before the loaders fill the registry.
  if (!roz_) roz_.reset(new Roz());
  // Registers the method caches with the JVM layer's method storage.
  MethodCache::initialize();
  if (!initializeSettings()) return failStartup();
  AgentSettings& s = *settings();
  bootMode_.store(!s.disableBootTime());
  filters_->setUnbannedSettings(s.unbannedPackages(), s.unbanProxies());
  ignoredExceptions_->addIgnoredExceptionsFromArgs();
  if (!s.ignorePrerequisiteFlags() && !prerequisiteFlagsDisabled()) return failStartup();

  if (s.token().empty()) {
    if (!s.organizationId().empty() && !s.accountId().empty() && !s.projectId().empty()) {
      UserLogger::warn(
          "Identifying the agent by organization, account and project ids is deprecated; set an agent token "
          "(kavrin.quenta.token) instead.");
    } else {
      UserLogger::error(
          "Varneth Agent cannot start without an agent token (kavrin.quenta.token) or an organization id, an "
          "account id and a project id.");
      return failStartup();
    }
  }
  {
    std::lock_guard<std::mutex> lock(identityLock_);
    agentName_ = Poco::trim(findAgentName());
    envId_ = s.envId();
    deploymentName_ = s.deploymentName();
    executionId_ = s.executionId();
    if (agentName_.empty() || envId_.empty() || deploymentName_.empty()) {
      UserLogger::error(
          "Varneth Agent cannot start without specifying an application name, an environment id and an "
          "artifact "
          "version.");
      // Released before setState, which logs.
    }
  }
  if (agentName().empty() || envId().empty() || deploymentName().empty()) return failStartup();

  pid_ = ZizoDude::ProcessImpl::id();
  if (!agentCom_) agentCom_.reset(new AgentCom(pid_, collectorWiring()));
  if (!s.logToConsole()) {
    if (!agentCom_->initializeLogger(startupLogger_)) {
      // No agent log to write it to.
      UserLogger::error("Failed to open the agent log in the folder " + AgentPaths::loggingDir() +
                        ". Dormant.");
      return failStartup();
    }
    logger_.information("Logger initialized.");
  }
  const std::string urlProblem = AgentConfigurations::collectorUrlProblem();
  if (!urlProblem.empty()) return failStartup(urlProblem);
  const std::string urlWarning = AgentConfigurations::collectorUrlWarning();
  if (!urlWarning.empty()) UserLogger::warn(urlWarning);
  if (!s.useSslVerification()) {
    UserLogger::warn(
        "TLS verification is off (ssl.verification): the agent takes any certificate from any collector, so "
        "anyone on the way to it can read and change what the agent sends, the token included. To trust your "
        "own certificate authority instead, name its file in CURL_CA_BUNDLE or SSL_CERT_FILE.");
  }

  Zor::VM::Instance* vm = Zor::VM::Instance::inst();
  vm->enableLiveDebuggingCapabilities();
  // Nothing of the agent reads compiled code: with the events on, HotSpot
  // builds an address map for every method it compiles and queues an event
  // to its service thread (2,800 of them while javac compiles 57 files).
  Zor::CompilationEvents::disable();
  if (AgentSettingsServices::rozEnabled()) {
    Zor::ExceptionThrownEvents::disable();
  } else {
    // Only the capture engine rewrites classes: without it the JVMTI
    // exception event reports throws, and inserted throw hooks would report
    // them again and shift the recorded instruction indexes.
    Zor::RozLiteInstrumentor::instance()->stopRewriting();
    if (!s.isExceptionCallbackEnabled()) Zor::ExceptionThrownEvents::disable();
    if (s.isLocalCapabilityEnabled()) vm->enableAdvancedDebugging();
  }
  vm->registerHashCallback(this);
  if (!runStartupStep(StartupStep::EnableTools, [vm] { return vm->enableTools(); })) {
    return failStartup("Failed to initialize agent. Dormant.");
  }
  entryPoints_.reset(new PrioritizedEntryPointsManager());
  if (!runStartupStep(StartupStep::EntryPoints, [this] {
        return entryPoints_->load(*settings(), *Zor::VM::Instance::inst()->config());
      })) {
    return failStartup("Failed to load entry points settings. Dormant.");
  }
  if (!runStartupStep(StartupStep::Filters, [this] { return filters_->load(); })) {
    return failStartup("Failed to load filters. Dormant.");
  }
  if (!runStartupStep(StartupStep::DataRedaction, [this] {
        redaction_->hideSecrets(AgentConfigurations::secretValues());
        return redaction_->load();
      })) {
    return failStartup("Failed to load data redaction settings. Dormant.");
  }
  if (s.supportedLoggerFrameworksEnabled()) {
    logger_.information("Support specific logger frameworks enabled");
    diri_->instrumentClassesFromListOnly(s.supportedLoggerFrameworks());
    zozezuz_->restrictToFrameworks(s.supportedLoggerFrameworks());
  }
  if (AgentSettingsServices::rozEnabled()) vm->enableExperimentalMode(filters_.get(), this);

  const std::string rtSup = AgentPaths::rtSupPath();
  if (rtSup.empty() || !FileSystemUtil::canRead(rtSup)) {
    return failStartup("Problem loading " + rtSup + ". It is either inaccessible or missing. Dormant.");
  }

  const EnvPaths* user = AgentPaths::userEnv();
  const fs::path cache = user != nullptr ? user->cache() : fs::path();
  const fs::path classesDir = cache / "classes" / std::to_string(pid_);
  const fs::path bootstrapDir = cache / "classes" / "bootstrap";
  if (!cache.empty()) {
    std::error_code error;
    // The class folder's lock comes first: a clean-up of another process
    // never takes a folder whose lock is held for its removal.
    FileSystemUtil::createPrivateFolders(cache / "classes", error);
    error.clear();
  }
  // Before the first message file: the files of the id are this process's
  // from here on.
  sharedFolders_.start(SharedFolders::identityOf(s), cache.empty() ? "" : (cache / "classes").string(), pid_);
  messaging_.setRetainedNotes(sharedFolders_.messages());
  if (!cache.empty()) {
    std::error_code error;
    FileSystemUtil::createPrivateFolders(classesDir, error);
    if (error) {
      logger_.error("Failed to create directories for classes at: " + classesDir.string() + ": " +
                    error.message());
    }
    error.clear();
    FileSystemUtil::createPrivateFolders(bootstrapDir, error);
    if (error) {
      logger_.error("Failed to create directories for bootstrap at: " + bootstrapDir.string() + ": " +
                    error.message());
    }
  }

  Zor::Configuration* config = vm->config();
  config->setJarPath(rtSup);
  config->setPackagePrefix("com/dunmere/lorvik/agent/a/zor");
  config->setFilteredPackage("com/dunmere/lorvik/agent");
  config->setCachePath(cache.string());
  config->setSharedBootClasspath(bootstrapDir.string());
  config->setAgentTempPath(classesDir.string());
  config->setZozezuzMessagesCount(s.zozezuzMessagesCount());
  config->setZozezuzMinLogLevel(s.zozezuzMinLogLevel());
  config->setBootTime(bootMode_.load());
  if (AgentSettingsServices::rozEnabled())
    roz_->init(classesDir.string(), *Zor::VM::Instance::inst()->config(), *settings());
  vm->setZorCodeSettings();

  logger_.information("Agent Mode: " + getRunningMode());
  logger_.information("Agent Snapshot Version: V5");
  if (!runStartupStep(StartupStep::Communication, [this] { return agentCom_->initialize(); })) {
    return failStartup("Failure to initialize service communications. Dormant.");
  }
  // The snapshot's field filters, then the recording budget's limits.
  FilteredClassFields::initialize();
  CartMonitor::initialize(*settings());
  if (extension_ != nullptr) extension_->onPostInitialization();
  // Nothing loads a class while the JVM is still in its OnLoad phase, and
  // the watchdog started above hibernates (closing the class-bytes files)
  // only once the VM is initialised: the class-load side opens its files
  // here, after the last step that can make the agent dormant.
  classLoad_->initLogging();
  // The registration carries the host name; found now, off the main
  // thread's path, it is ready long before the worker collects it at VM
  // init. What the command line says of the JDK's resolver; the JVM's own
  // properties are checked again when the answer is used.
  hostNameLookup_.start({JVMOptions::hasJvmProperty(HOSTS_FILE_PROPERTY),
                         Poco::icompare(JVMOptions::jvmProperty(PREFER_IPV4_PROPERTY, ""), "true") == 0});
  if (diagVerboseLogger_->init())
    logger_.information("DVL: Verbose diagnostics logger initialized successfully.");
  // The class-bytes store, opened with its batch name.
  classLoad_->initClassSender(std::to_string(pid_) + "_" +
                              std::to_string(ZizoDude::TimerUtil::epochTimeMicros()));
  snapshotProcessing_->initSnapshotDurationThreshold();
  sourceAttach_->init();
  return true;
}

void AgentApp::uninitialize() {
  try {
    logger_.debug("Agent uninitializing");
  } catch (...) {
  }
  uninitializeAgentCom();
  try {
    logger_.debug("Agent uninitialization complete");
  } catch (...) {
  }
}

void AgentApp::uninitializeAgentCom() {
  if (!agentCom_) return;
  try {
    logger_.debug("About to kill ACOM");
  } catch (...) {
  }
  agentCom_->closeAgentComGracefully(false);
}
