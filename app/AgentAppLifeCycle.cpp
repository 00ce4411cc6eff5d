// The VM's life cycle as the application follows it: VM start and init,
// the Java side's set-up, thread start and end, the JVM facts, garbage
// collections, VM death and the agent threads' end reports.
#include "app/AgentApp.h"

#include <Poco/Logger.h>
#include <Poco/String.h>

#include "app/AgentProfiler.h"
#include "classfile/Arena.h"
#include "config/AgentSettings.h"
#include "config/java/JavaInternalUtil.h"
#include "config/roz/Roz.h"
#include "config/roz/RozHitStatsManager.h"
#include "core/AgentExtension.h"
#include "core/collector/AgentCom.h"
#include "features/AgentLogFaceManager.h"
#include "features/Zozezuz.h"
#include "hits/AgentContextManager.h"
#include "hits/HitManager.h"
#include "hits/HitV5Sender.h"
#include "instrumentation/ClassLoadManager.h"
#include "jvm/ClassBytes.h"
#include "jvm/Configuration.h"
#include "jvm/ContextState.h"
#include "jvm/JVMDetector.h"
#include "jvm/Jni.h"
#include "jvm/Method.h"
#include "jvm/ScopedExecution.h"
#include "jvm/String.h"
#include "jvm/Thread.h"
#include "jvm/VMInstance.h"
#include "jvm/classes/AgentClasses.h"
#include "jvm/classes/DiagVerboseLogger.h"
#include "jvm/classes/VMClassesInitializer.h"
#include "platform/TimerUtil.h"
#include "platform/UserLogger.h"
#include "protocol/messages/Agent.pb.h"
#include "protocol/transport/CollectorTrouble.h"
#include "stats/MetricManager.h"

namespace {

const char kJavaClassesProblem[] = "Problem with rt_sup. Can't initialize vm classes. Dormant.";

// The Java side's per-thread mark that keeps the agent's own Java code out
// of exception capture while native code calls into it.
class ScopedRTSupExPrevention {
 public:
  explicit ScopedRTSupExPrevention(Zor::Thread& thread) : thread_(thread) { set(true); }
  ~ScopedRTSupExPrevention() { set(false); }

 private:
  void set(bool value) {
    Zor::Context* ctx = thread_.context();
    if (ctx == nullptr || ctx->jni() == nullptr || thread_.reference() == nullptr) return;
    jclass threadClass = Zor::Jni::classOf(ctx->jni(), thread_.reference());
    if (threadClass == nullptr) {
      ctx->clearException();
      return;
    }
    jfieldID field = Zor::Jni::fieldId(ctx->jni(), threadClass, "pRET$", "Z");
    if (field == nullptr) {
      ctx->clearException();
    } else {
      Zor::Jni::setBooleanField(ctx->jni(), thread_.reference(), field, value ? JNI_TRUE : JNI_FALSE);
    }
    Zor::ContextUtil::release(ctx, threadClass);
  }
  Zor::Thread& thread_;
};

// Calls a bound static void method taking one thread.
void callThreadHook(Zor::Thread& thread, Zor::Classes::RozGlobalPool::MethodIndex position) {
  namespace C = Zor::Classes;
  if (!C::RozGlobalPool::_initialized) return;
  auto* method = static_cast<Zor::StaticVoidMethod*>(C::RozGlobalPool::methods[position]);
  Zor::Context* ctx = thread.context();
  ScopedRTSupExPrevention mark(thread);
  (*method)(ctx, thread.reference());
  if (ctx->hasException()) ctx->clearException();
}

}  // namespace

void AgentApp::vmStarted() {
  Zor::VM::Instance::inst()->togglePerformanceSlowDowns(false);
  vmStarted_.store(true);
}

void AgentApp::vmLoaded(Zor::Context* ctx) {
  if (!initializeJavaClasses(ctx)) return;
  hitManager_->preInit(ctx, recordingState_.get());
  // The hit manager's Java side comes with hit capture; it answers success.
  pushJavaSettings(ctx);
  initJavaInternalUtil(ctx);
}

bool AgentApp::initializeJavaClasses(Zor::Context* ctx) {
  bool ok = Zor::VMClassesInitializer::init(ctx);
  if (!ok) {
    logger_.error(kJavaClassesProblem);
    UserLogger::error(kJavaClassesProblem);
    messaging_.logToService(kJavaClassesProblem);
    setState(AgentState::Dormant);
  }
  return ok;
}

void AgentApp::failJavaSide(const std::string& text) {
  logger_.error(text);
  UserLogger::error(text);
  messaging_.logToService(text);
  setState(AgentState::Dormant);
}

bool AgentApp::initJavaInternalUtil(Zor::Context* ctx) {
  int expected = 0;
  if (!javaSideState_.compare_exchange_strong(expected, 2)) return expected == 1;
  const std::string failure = javaSideSetup_ ? javaSideSetup_(ctx) : javaSideFailure(ctx);
  if (!failure.empty()) {
    // The state stays "started": a later call answers false at once.
    failJavaSide(failure);
    return false;
  }
  javaSideState_.store(1);
  return true;
}

std::string AgentApp::javaSideFailure(Zor::Context* ctx) {
  AgentSettings* s = settings();
  if (s != nullptr && s->keepZozezuzEnabled() && !zozezuz_->init()) {
    Zor::ContextState::clearError(ctx);
    return "Problem with rt_sup. Zozezuz problem. Dormant.";
  }
  if (!runStartupStep(StartupStep::Metrics, [this, ctx] {
        return metrics_->init(ctx, platformType() == 0 && settings()->useHeapMetrics());
      })) {
    Zor::ContextState::clearError(ctx);
    return "Metric manager problem. Dormant.";
  }
  if (s != nullptr && s->keepLogFaceEnabled() &&
      !runStartupStep(StartupStep::LogSites, [this, ctx] { return logFace_->init(ctx); })) {
    Zor::ContextState::clearError(ctx);
    return "Problem with rt_sup. Agent logface problem. Dormant.";
  }
  if (s != nullptr && s->keepAgentContextEnabled() && !contexts_->init(ctx)) {
    Zor::ContextState::clearError(ctx);
    return "Problem with rt_sup. Agent context problem. Dormant.";
  }
  return std::string();
}

bool AgentApp::threadStart(Zor::Thread& thread, bool isMain) {
  namespace C = Zor::Classes;
  if (AgentSettingsServices::rozEnabled() && !Zor::ScopedExecution::isNativeThread())
    callThreadHook(thread, Zor::Classes::RozGlobalPool::kThreadStarted);
  if (!isMain) return true;
  if (state_.load() == AgentState::Dormant) return false;
  vmLive_.store(true);
  Zor::Context* ctx = thread.context();
  // The registration waited for below would begin only at the watchdog's
  // first connection attempt, a second after Agent_OnLoad: the application
  // waited out most of that second. Asked for at once, after the JVM facts
  // the registration carries were collected. The worker thread collects
  // them, and the main thread re-evaluates the filters meanwhile; it waits
  // for the registration below in any case. The host name is the native
  // lookup's, started at agent load, unless the JDK's resolver differs from
  // the system's or the lookup has not finished: the JDK's name service then
  // answers (InetAddress loads and initialises some forty classes, 39
  // million instructions on hello world under JDK 17 and 206 million under
  // JDK 25, and its resolver may wait on DNS).
  const auto collectAndConnect = [this](Zor::Context* c) {
    updateAgentJvmInfo(c);
    if (agentCom_ && !registration_.agentRegistered()) agentCom_->tryEstablishConnectionNow();
  };
  // The start-up report is for the agent log alone: the worker thread writes
  // it after the JVM facts, so the application does not wait for its Java
  // calls (the operating system's bean loads and initialises about thirty
  // JDK classes, measured at about 110 ms of the main thread on javac).
  ruvo_.start();
  if (!ruvo_.worker().post("JVM INFO", collectAndConnect)) collectAndConnect(ctx);
  // Log-only, and its operating-system section alone initialises hundreds
  // of JDK classes: written once the application's start-up is over, and a
  // short program's exit does not wait for it unless it started.
  if (!ruvo_.worker().post(
          "STARTUP REPORT", [](Zor::Context* c) { AgentProfiler::logAgentProfiling(c); },
          RUvoThread::Kind::LogOnly))
    AgentProfiler::logAgentProfiling(ctx);
  updateFilters(ctx);
  registration_.waitForRegistration();
  return true;
}

void AgentApp::threadEnd(Zor::Thread& thread) {
  if (AgentSettingsServices::rozEnabled()) callThreadHook(thread, Zor::Classes::RozGlobalPool::kThreadEnded);
}

bool AgentApp::updateFilters(Zor::Context* ctx) {
  if (state_.load() == AgentState::Dormant) return false;
  if (!isVmLive()) return true;
  {
    std::lock_guard<std::mutex> lock(userCodeLock_);
    classInFilterFound_ = false;
    agentValid_.store(false);
  }
  Zor::ScopedExecution scope("AA-UF", ctx, false);
  if (scope.valid()) {
    classLoad_->fullOnLoadPrepareCycle(scope.context(), true);
    if (classLoad_->seenClassInFilter()) setClassInFilterFound(true);
  }
  return true;
}

void AgentApp::updateAgentJvmInfo(Zor::Context* ctx) {
  bool expected = false;
  if (!jvmInfoCollected_.compare_exchange_strong(expected, true)) return;
  std::string version = getProperty(ctx, "java.version");
  Zor::Configuration* config = Zor::VM::Instance::inst()->config();
  config->setRuntimeVersion(version);
  config->setRuntimeMajorVersion(JVMDetector::getMajorVersion(version));
  std::string home = getProperty(ctx, "java.home");
  std::string host = localHostName(ctx);
  std::string workingDir = JavaInternalUtil::getWorkingDirectory(ctx);
  std::string machine = settings()->machineName();
  std::unique_lock<std::mutex> lock(jvmInfoLock_);
  javaVersion_ = version;
  javaHome_ = home;
  hostName_ = host;
  workingDirectory_ = workingDir;
  machineName_ = machine.empty() ? host : machine;
  lock.unlock();
  jvmInfoReady_.store(true);
  registration_.jvmInfoCollected();
}

std::string AgentApp::localHostName(Zor::Context* ctx) {
  const HostNameLookup::Resolver resolver{
      !getProperty(ctx, HOSTS_FILE_PROPERTY).empty(),
      Poco::icompare(getProperty(ctx, PREFER_IPV4_PROPERTY), "true") == 0};
  std::string host;
  if (hostNameLookup_.answer(resolver, host)) {
    logger_.information("Host name: from the native lookup");
    return host;
  }
  logger_.information("Host name: from the JDK");
  return JavaInternalUtil::getHostName(ctx);
}

bool AgentApp::fillJvmInfo(Agent::PUpdateAgentGeneralInfo& info) const {
  if (!jvmInfoReady_.load()) return false;
  std::lock_guard<std::mutex> lock(jvmInfoLock_);
  info.set_working_dir(workingDirectory_);
  info.set_jvm_version(javaVersion_);
  info.set_jvm_home(javaHome_);
  info.set_machine_name(machineName_);
  info.set_host_name(hostName_);
  return true;
}

std::string AgentApp::getProperty(Zor::Context* ctx, const char* name) {
  namespace C = Zor::Classes;
  if (ctx == nullptr || ctx->jni() == nullptr || !C::System::_initialized) return std::string();
  Zor::String key(ctx, name);
  if (static_cast<void*>(key) == nullptr) {
    ctx->clearException();
    return std::string();
  }
  auto& property =
      *static_cast<Zor::StaticTypeMethod<Zor::String>*>(C::System::methods[C::System::kGetProperty]);
  Zor::String value(property(ctx, static_cast<jobject>(static_cast<void*>(key))));
  if (ctx->hasException() || value == Zor::Null) {
    ctx->clearException();
    return std::string();
  }
  const char* text = value.c_str();
  return text != nullptr ? std::string(text) : std::string();
}

void AgentApp::garbageCollectionStarted() {
  gcStart_ = ZizoDude::TimerUtil::epochTimeMicros();
}

void AgentApp::garbageCollectionFinished() {
  gcCount_.fetch_add(1);
  gcTotal_.fetch_add(ZizoDude::TimerUtil::epochTimeMicros() - gcStart_);
}

void AgentApp::vmDeath(Zor::Context* ctx) {
  Zor::VM::Instance::inst()->config()->setVmDeathStarted();
  setState(AgentState::VmDeath);
  // Claimed for good: from now on every handler's and native's shared
  // try-lock fails and they skip their work while the process exits.
  if (!vmDeathLock_.owns_lock() && !vmDeathLock_.try_lock_for(std::chrono::milliseconds(VM_DEATH_LOCK_MS))) {
    logger_.warning("VM Death: Failed to acquire the lock, exiting anyway.");
  }
  // Flag only: the worker ends at its next stop check, within 50 ms.
  ruvo_.stop();
  if (agentCom_) {
    const auto waitStart = std::chrono::steady_clock::now();
    // The worker's last iteration may hold VM death up to the grace time.
    const auto graceEnd = agentCom_->graceDeadline();
    auto drainEnd = graceEnd;
    bool registered = registration_.agentRegistered();
    if (!registered && hitSender_->undeliveredHits() > 0) {
      // A short program can end before its registration did (a slow
      // collector, a large redaction set to apply): the hits it holds wait
      // for it, within the grace time.
      logger_.information("VM Death: waiting for the registration to send " +
                          std::to_string(hitSender_->undeliveredHits()) + " held hits");
      registered = registration_.waitForRegistrationUntil(graceEnd);
    }
    if (registered) {
      // A registration accepted during VM death left the ended processes'
      // files to it: settled here, while the agent log still takes the
      // line that says what was sent again, left or removed.
      settleEndedProcesses();
      // What the worker's iteration under way still queues (class bytes,
      // hits) is sent too: the sender drains only after the worker ended,
      // which it does at its next stop check.
      ruvo_.waitForWorkerEnd(graceEnd);
      // The class bytes still waiting are not written out: the classes
      // file is unlinked a few steps below, and a hit sent meanwhile reads
      // them from memory, where the store serves them first. Writing them
      // cost a short program's exit a write per class and, as their pages
      // went back, an unmap per 64 KiB page, each one stopping every core
      // that runs a thread of the JVM (hello world: ~45 unmaps, 100-350 ms
      // of the exit on a loaded machine).
      agentCom_->blockForwardChannelTransfer(true);
      agentCom_->reportUnacknowledgedLogMessages();
      if (extension_ != nullptr) extension_->resetHitCounts();
      // The capture engine's last counts, for the last statistics report.
      if (AgentSettingsServices::rozEnabled() && roz_ && roz_->hitStatsManager() != nullptr) {
        roz_->hitStatsManager()->resetHitCounts(ctx);
      }
      // The final flush: the hits accepted since the worker's last sending
      // and the last statistics; the worker no longer runs to send them.
      sendHitsAndStats(ctx);
      // The queue's own grace time counts from here. On a loaded machine
      // the worker's iteration used up the whole first one: the sender was
      // stopped in the middle of the class bytes' transfer and the hits
      // queued behind them, accepted before VM death, were never sent.
      // VM death waits two grace times at most; an idle queue ends the wait.
      drainEnd = agentCom_->graceDeadline();
    }
    ExitWait wait;
    wait.cancelled = agentCom_->closeAgentComGracefully(drainEnd);
    wait.waited = std::chrono::steady_clock::now() - waitStart;
    wait.graceSeconds = agentCom_->shutdownSleep();
    reportUndeliveredHits(registered, &wait);
  } else {
    reportUndeliveredHits(false, nullptr);
  }
  // What was not sent by now never will be (the sender stops after the
  // transfer under way, which has its file open already). Request bodies
  // hold application data: none stays in the temporary folder.
  const int unsent = ComMessage::removeAllFiles();
  if (unsent > 0)
    logger_.information("VM Death: removed " + std::to_string(unsent) + " message files never sent");
  classLoad_->clearDiskUsage();
  sharedFolders_.release();
  temporaryFilesManager_.performRemoval();
  std::unique_lock<std::mutex> guard(finishedLock_);
  const bool workersEnded = finishedChanged_.wait_for(guard, std::chrono::seconds(WORKERS_WAITING_PERIOD_S),
                                                      [&] { return finishedThreads_ >= startedThreads_; });
  if (!workersEnded) logger_.warning("Work of worker threads was interrupted");
  guard.unlock();
  // The verbose diagnostics queued since the worker's last flush (every
  // fifth round) are written here: the process exits without the
  // application's end, so they would be lost. Only once the worker, which
  // writes them while it runs, has ended.
  if (workersEnded) diagVerboseLogger_->flush();
  // No class is rewritten from now on: the memory kept for the next class
  // models and written classes goes back.
  RUD::Arena::releaseKept();
  Zor::ClassBytes::releaseSpares();
  // The JVM leaves its live phase when this event returns: a dormancy after
  // it (the library's unload) must not ask the worker, which is ending, for
  // a hibernation it will never run.
  vmLive_.store(false);
  logger_.information("VM Death finished");
}

void AgentApp::reportUndeliveredHits(bool registered, const ExitWait* wait) {
  const long long undelivered = hitSender_->undeliveredHits();
  if (undelivered <= 0) return;
  std::string text = undeliveredHitsLine(undelivered, registered, CollectorTrouble::lastCause(), wait);
  // The folder's fault was told when it came; this is the line a person
  // reads about lost hits at the exit, so it names the fault again.
  const std::string folderFault = ComMessage::folderFault();
  if (!folderFault.empty()) {
    text += " Message files could not be written in the temporary folder " + folderFault +
            "; requests were kept in memory.";
  }
  logger_.warning("VM Death: " + text);
  UserLogger::error(text);
}

std::string AgentApp::undeliveredHitsLine(long long hits, bool registered, const std::string& lastTrouble,
                                          const ExitWait* wait) {
  std::string text = (hits == 1 ? "1 hit was" : std::to_string(hits) + " hits were") + " not delivered: " +
                     (registered ? "the collector did not take them before the JVM exited"
                                 : "the JVM exited before the collector accepted the agent's registration");
  if (!lastTrouble.empty()) text += " (last trouble: " + lastTrouble + ")";
  text += ".";
  if (wait == nullptr) return text;
  // What the exit did, measured: a grace time names what it waits at most,
  // which the registration's wait and a transfer's cancel can pass.
  const long long tenths = std::chrono::duration_cast<std::chrono::milliseconds>(wait->waited).count() / 100;
  text += " The exit waited " + std::to_string(tenths / 10) + "." + std::to_string(tenths % 10) +
          " s for the collector (shutdown.gracetime=" + std::to_string(wait->graceSeconds) + ")";
  if (wait->cancelled) text += " and cancelled the transfer under way";
  return text + ".";
}

void AgentApp::cleanup() {
  setState(AgentState::Dormant);
}

void AgentApp::workThreadStarted() {
  std::lock_guard<std::mutex> guard(finishedLock_);
  if (startedThreads_ < WORKER_THREADS_COUNT) ++startedThreads_;
}

void AgentApp::workThreadFinished() {
  {
    std::lock_guard<std::mutex> guard(finishedLock_);
    ++finishedThreads_;
  }
  finishedChanged_.notify_all();
}
