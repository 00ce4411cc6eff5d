#include "hits/HitHandler.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "config/AgentSettings.h"
#include "config/GlobalSettings.h"
#include "config/hits/SnapshotProcessingManager.h"
#include "config/roz/Roz.h"
#include "config/roz/RozHitStatsManager.h"
#include "core/MirvaneThreadLocalStorage.h"
#include "hits/ActiveV5Hit.h"
#include "hits/AgentContextManager.h"
#include "hits/ClassCacheRead.h"
#include "hits/ClassChecksumCache.h"
#include "hits/ContextCalculator.h"
#include "hits/HitManager.h"
#include "hits/HitRequestServices.h"
#include "hits/HitV5Details.h"
#include "hits/PendingHitHandler.h"
#include "hits/RecordingLocationCalculator.h"
#include "hits/RecordingStateManager.h"
#include "hits/RequestKeyValidator.h"
#include "hits/TinykeyManager.h"
#include "instrumentation/ClassBytesAllocator.h"
#include "instrumentation/ClassCache.h"
#include "instrumentation/ClassLoadManager.h"
#include "instrumentation/MethodCache.h"
#include "jvm/Class.h"
#include "jvm/Configuration.h"
#include "jvm/ContextState.h"
#include "jvm/Jni.h"
#include "jvm/Method.h"
#include "jvm/Stack.h"
#include "jvm/Thread.h"
#include "jvm/ThrowReportEpoch.h"
#include "jvm/VMInstance.h"
#include "jvm/classes/DiagLogger.h"
#include "jvm/classes/JdkClasses.h"
#include "platform/ApplicationServices.h"
#include "platform/ChecksumCreator.h"
#include "platform/MirvaneLogger.h"
#include "platform/TimerUtil.h"
#include "protocol/messages/HitV5.pb.h"

namespace {

using ClassStorage = Zor::TypedStorage<ClassCache, Zor::Class, false>;

std::atomic<bool> missingStackForTests{false};

// Per thread: when the too-deep line was last written (0: not since the
// last shallow stack more than 20 s later).
thread_local int64_t _lastLogTime = 0;

// The method's class signature ("Lp/Q;"), empty when unknown.
std::string signatureOf(Zor::Class& cls) {
  const char* sig = cls.name();
  return sig != nullptr ? sig : "";
}

std::string text(const char* value) {
  return value != nullptr ? value : "";
}

}  // namespace

ClassChecksumCache& HitHandler::classChecksums() {
  static ClassChecksumCache checksums;
  return checksums;
}

// --------------------------------------------------------------- wiring

namespace {

// The switches that come from the settings layers alone; the others keep
// their defaults.
HitHandler::Switches settingsSwitches(const AgentSettings& settings) {
  HitHandler::Switches s(EncoderSettings::fromSettings(settings));
  s.maxStackDepth = settings.maxHandledStackDepth();
  s.contextCalculation = settings.keepContextCalculation();
  s.oneHitPerRequest = settings.oneHitPerRequest();
  s.pendingHits = settings.keepPendingHitEnabled();
  s.zozezuz = settings.keepZozezuzEnabled();
  s.zazovizo = settings.keepZazovizoEnabled();
  s.handleFinally = settings.keepHandlingFinallyEnabled();
  s.handleSwallow = settings.keepHandlingSwallowEnabled();
  s.etl = settings.keepEtlEnabled();
  s.maxSlots = settings.maxEncodersToUse();
  return s;
}

// The capture engine's switches, the platform and the JVM layer's
// configuration, read into s.
void readOtherSwitches(HitHandler::Switches& s) {
  if (Roz::ENABLED >= 0) s.engineOn = GlobalSettings::find<bool>(Roz::ENABLED);
  if (Roz::DEDUP_STACK >= 0) s.dedupStack = GlobalSettings::find<int>(Roz::DEDUP_STACK);
  s.platformType = AgentSettingsServices::platformType();
  Zor::VM::Instance* vm = Zor::VM::Instance::inst();
  Zor::Configuration* config = vm != nullptr ? vm->config() : nullptr;
  s.pendingExceptionsDisabled = config != nullptr && config->disablePendingExceptions();
  s.encoding.readOthers();
}

// What a thread last took from the settings layers. Constant-initialized
// and trivially destroyed: no guard on the hit path, nothing to run at the
// thread's end.
struct KeptSwitches {
  const AgentSettings* settings = nullptr;
  uint64_t changes = 0;
  std::optional<HitHandler::Switches> switches;
};
thread_local KeptSwitches keptSwitches;

}  // namespace

HitHandler::Switches HitHandler::Switches::read(const AgentSettings* settings) {
  Switches s = settings != nullptr ? settingsSwitches(*settings) : Switches();
  readOtherSwitches(s);
  return s;
}

HitHandler::Switches HitHandler::Switches::readKept(const AgentSettings* settings) {
  if (settings == nullptr) return read(nullptr);
  KeptSwitches& kept = keptSwitches;
  // Read before the settings: a change stored meanwhile moves the count
  // past the one kept, and the next hit reads again.
  const uint64_t changes = AgentSettings::changeCount();
  if (!kept.switches.has_value() || kept.settings != settings || kept.changes != changes) {
    kept.switches.emplace(settingsSwitches(*settings));
    kept.settings = settings;
    kept.changes = changes;
  }
  Switches s = *kept.switches;
  readOtherSwitches(s);
  return s;
}

HitHandler::Switches HitHandler::Wiring::readSwitches() const {
  return switches ? switches() : Switches::read(nullptr);
}

const HitHandler::Wiring& HitHandler::Wiring::none() {
  static const Wiring nothing;
  return nothing;
}

RecordingLocationCalculator& HitHandler::Wiring::locationCalculator() const {
  if (recordingState != nullptr) return recordingState->locationCalculator();
  static RecordingLocationCalculator calculator;
  return calculator;
}

int64_t HitHandler::Wiring::now() const {
  return clock ? clock() : ZizoDude::TimerUtil::epochTimeMillis();
}

HitRequestServices& HitHandler::Wiring::requestServices() const {
  return requests != nullptr ? *requests : LeastHitRequestServices::instance();
}

RozHitStatsManager* HitHandler::Wiring::rozHitStats() const {
  return rozStats ? rozStats() : nullptr;
}

void HitHandler::setMissingStackForTests(bool missing) {
  missingStackForTests.store(missing);
}

ScopedHitLock::~ScopedHitLock() {
  if (taken_ && manager_ != nullptr) manager_->hitUnlock();
}

// ---------------------------------------------------------- construction

namespace {
const HitHandler::Wiring& noWiring() {
  static const HitHandler::Wiring none;
  return none;
}
Zor::Thread& noThread() {
  static Zor::Thread none(nullptr, nullptr, false);
  return none;
}
DiagLogger& noTrace() {
  static DiagLogger none;
  return none;
}
}  // namespace

HitHandler::HitHandler(const Wiring& wiring, int requestType, Zor::Thread& thread, DiagLogger& trace,
                       long long startTime, bool locationFlagA, bool locationFlagB)
    : wiring_(&wiring),
      thread_(&thread),
      requestType_(requestType),
      trace_(&trace),
      locationFlagA_(locationFlagA),
      locationFlagB_(locationFlagB),
      startTime_(startTime) {}

HitHandler::HitHandler(const Key::PRequestKeyV5& key)
    : HitHandler(noWiring(), 0, noThread(), noTrace(), 0, false, false) {
  requestKey_.CopyFrom(key);
}

HitHandler::HitHandler() : HitHandler(noWiring(), 0, noThread(), noTrace(), 0, false, false) {}

HitHandler::~HitHandler() = default;

std::unique_ptr<Zor::SharedMethod> HitHandler::takeLocationMethod() {
  return std::move(locationMethod_);
}

// -------------------------------------------------------------- sequence

bool HitHandler::work() {
  RecordingStateManager* state = wiring().recordingState;
  const bool locked = state == nullptr || state->hitLock();
  ScopedHitLock lock(state, locked && state != nullptr);
  trace() << "work: ";
  workSwitches_ = wiring().readSwitches();
  switchesRead_ = true;
  const Switches& s = workSwitches_;
  if (!locked) {
    trace() << "exited (1): hit lock failed to acquire";
    if (s.platformType == 1 || s.engineOn) {
      ApplicationServices::logger().information("HitHandler: hit lock failed to acquire");
    }
    return false;
  }
  if (isStackTooDeep()) {
    trace() << "exited (2): stack too deep";
    return false;
  }
  // The stack's shape, read before anything is decided from it: a throw
  // whose report is remembered needs none of the walks below unless its
  // key's budget admits a hit.
  ThrowReportMemo::Shape shape;
  Zor::ExFrameInfo shapeFrames[ThrowReportMemo::kMaxFrames];
  ThrowReportMemo* memo = nullptr;
  if (wiring().throwReports != nullptr && !missingStackForTests.load() && isFullyLoaded()) {
    Zor::Stack& early = thread().currentStack(MAX_STACK_FRAMES, 0);
    memo = early != Zor::Null ? reportMemo(s, early, shape, shapeFrames) : nullptr;
    ThrowReportMemo::Report report;
    if (memo != nullptr && memo->find(shape, report)) {
      trace() << "hit stack: " << early << ", remembered";
      return workRemembered(report, early);
    }
  }
  if (!preinit()) {
    trace() << "exited (3): preinit failed";
    ApplicationServices::logger().error("HitHandler::work - preinit failed");
    return false;
  }
  if (!isFullyLoaded()) {
    trace() << "exited (4): not fully loaded (Class loader classes not initialized)";
    return false;
  }
  Zor::Stack& stack =
      missingStackForTests.load() ? Zor::Stack::invalid : thread().currentStack(MAX_STACK_FRAMES, 0);
  if (stack == Zor::Null) {
    trace() << "exited (5): failed to get stack";
    ApplicationServices::logger().error("ERROR: HH: FALSE. Unable to retrieve stack trace.");
    return false;
  }
  trace() << "hit stack: " << stack;
  stopRemembered_ = false;
  if (!findFrames(stack)) {
    if (memo != nullptr && stopRemembered_) {
      ThrowReportMemo::Report stopped;
      stopped.outcome = stop_;
      memo->remember(shape, stopped);
    }
    return false;
  }
  if (!initRequestKey()) {
    trace() << ", exited (9): failed to init request key";
    return false;
  }
  requestKeyInitialized_ = true;
  // The report holds the key as the search made it, before the budget may
  // complete it; the key's statistics entry exists once init() counted it.
  ThrowReportMemo::Report report;
  const bool remember = memo != nullptr && keyedReport(report);
  traceRequestKey();
  timestamp_ = now();
  const bool admitted = init();
  if (remember) {
    report.statsOwner = &wiring().requestServices();
    report.statsEntry = report.statsOwner->statsEntry(report.key);
    const Key::PRequestKeyV5& completed = requestKey();
    if (completed.has_java_checksum()) report.classChecksum = completed.java_checksum().class_checksum();
    AgentContextManager* contexts = wiring().contexts;
    if (contexts != nullptr && report.contextMethod != nullptr &&
        contexts->knowsContext(report.contextHash)) {
      report.contextKnownBy = contexts;
    }
    memo->remember(shape, report);
  }
  if (!admitted) {
    trace() << ", exited (10): failed to init hit";
    return false;
  }
  return recordAdmitted();
}

ThrowReportMemo* HitHandler::reportMemo(const Switches& s, Zor::Stack& stack, ThrowReportMemo::Shape& shape,
                                        Zor::ExFrameInfo* frames) {
  ThrowReportMemo* memo = wiring().throwReports;
  if (memo == nullptr || s.platformType != 0) return nullptr;
  // The capture engine's deduplicating stack hash reads the thread's own
  // frame records, which are not the stack's methods and positions.
  if (s.engineOn && s.dedupStack != -1) return nullptr;
  Zor::ExFrameInfo catchFrame;
  if (!reportRemembered(catchFrame)) return nullptr;
  const int n = stack.size();
  if (n <= 0 || n > ThrowReportMemo::kMaxFrames) return nullptr;
  shape.epoch = ThrowReportEpoch::current();
  for (int i = 0; i < n; ++i) {
    frames[i] = stack.frameInfo(i);
    if (frames[i].method == nullptr) return nullptr;
  }
  shape.frames = frames;
  shape.count = n;
  shape.catchFrame = catchFrame;
  shape.depthOffset = thread().depthOffset();
  shape.switches = (s.contextCalculation ? 1u : 0u) | (s.engineOn ? 2u : 0u);
  return memo;
}

bool HitHandler::keyedReport(ThrowReportMemo::Report& report) const {
  if (!relevantClassKnown_ || !relevantMethod_) return false;
  report.outcome = ThrowReportMemo::Report::Outcome::kKeyed;
  report.key = requestKey();
  report.contextHash = contextHash_;
  report.firstUserFrame = firstUserFrame_;
  report.contextFrameIndex = contextFrameIndex_;
  report.baseFrameIndex = baseFrameIndex_;
  report.contextMethod = contextMethod_;
  report.relevantMethod = relevantMethod_->id();
  report.classLoaderIndex = relevantLoaderIndex_;
  report.classNameHash = relevantNameHash_;
  return true;
}

bool HitHandler::findFrames(Zor::Stack& stack) {
  if (!shouldProcessStack(stack)) {
    trace() << ", exited (6): no need to process stack";
    return false;
  }
  if (!preprocessStack(stack)) {
    trace() << ", exited (7): preprocess stack failed";
    return false;
  }
  if (!shouldProcess(stack)) {
    trace() << ", exited (8): process stack failed";
    RozHitStatsManager* roz = wiring().rozHitStats();
    if (workSwitches().engineOn && roz != nullptr)
      roz->addFilteredException(thread().context(), hitHashKey());
    return false;
  }
  if (firstUserFrame_ == -1 || contextFrameIndex_ == -1) {
    ApplicationServices::logger().error("Unexpected _firstUserFrame: " + std::to_string(firstUserFrame_) +
                                        " or _contextFrameIndex: " + std::to_string(contextFrameIndex_));
    return false;
  }
  if (!findBaseFrameIndex(stack)) {
    ApplicationServices::logger().error("Couldn't findBaseFrameIndex");
    return false;
  }
  return true;
}

bool HitHandler::workRemembered(ThrowReportMemo::Report& report, Zor::Stack& stack) {
  using Outcome = ThrowReportMemo::Report::Outcome;
  // The report outlives this call, not the handler: its checksum is lent
  // for the call only.
  struct LentChecksum {
    const std::string*& held;
    ~LentChecksum() { held = nullptr; }
  } lent{rememberedChecksum_};
  if (report.outcome != Outcome::kKeyed) {
    // What the search's end did, without the search.
    if (report.outcome == Outcome::kFiltered) {
      ApplicationServices::logger().warning("HitHandler::shouldProcess: FALSE. No in filter frame found.");
    }
    trace() << ", exited (8): process stack failed";
    RozHitStatsManager* roz = wiring().rozHitStats();
    if (workSwitches().engineOn && roz != nullptr)
      roz->addFilteredException(thread().context(), hitHashKey());
    return false;
  }
  // The report is work()'s own copy: its key moves into the request key
  // rather than being copied a second time (its strings cost ~680
  // instructions a remembered throw).
  requestKey().Swap(&report.key);
  // What the key said before initRequestKey() gives it its event again.
  const auto rememberedType = requestKey().event_type();
  const auto rememberedDescHash = requestKey().event_desc_hash();
  const auto rememberedStackHash = requestKey().stack_hash();
  contextHash_ = report.contextHash;
  firstUserFrame_ = report.firstUserFrame;
  contextFrameIndex_ = report.contextFrameIndex;
  baseFrameIndex_ = report.baseFrameIndex;
  relevantMethod_.reset(new Zor::SharedMethod(report.relevantMethod));
  relevantClassKnown_ = true;
  relevantLoaderIndex_ = report.classLoaderIndex;
  relevantNameHash_ = report.classNameHash;
  stackHashRemembered_ = true;
  if (!report.classChecksum.empty()) rememberedChecksum_ = &report.classChecksum;
  // The context goes to the context manager as the search gave it, unless
  // the manager knew it when the report was kept (its set's insert takes
  // the set's lock exclusively).
  AgentContextManager* contexts = wiring().contexts;
  if (contexts != nullptr && report.contextMethod != nullptr && report.contextKnownBy != contexts) {
    Zor::Method method(thread().context(), report.contextMethod);
    contexts->addContext(contextHash_, method);
  }
  if (!initRequestKey()) {
    trace() << ", exited (9): failed to init request key";
    return false;
  }
  requestKeyInitialized_ = true;
  // The key's statistics entry is the report's while initRequestKey() gave
  // the report's key again (the exception's class, which names the event,
  // is no part of the stack's shape).
  const Key::PRequestKeyV5& key = requestKey();
  if (report.statsOwner == &wiring().requestServices() && key.event_type() == rememberedType &&
      key.event_desc_hash() == rememberedDescHash && key.stack_hash() == rememberedStackHash) {
    statsEntry_ = report.statsEntry;
  }
  traceRequestKey();
  timestamp_ = now();
  if (!init()) {
    trace() << ", exited (10): failed to init hit";
    return false;
  }
  // Admitted: the hit's encoding needs what the walks find (the catch
  // site's kind, the methods, the user frames below the catch), so they run
  // now on the same stack, and must come to the remembered answer.
  if (!preinit() || !findFrames(stack) || contextHash_ != report.contextHash ||
      firstUserFrame_ != report.firstUserFrame || contextFrameIndex_ != report.contextFrameIndex ||
      baseFrameIndex_ != report.baseFrameIndex) {
    ApplicationServices::logger().error(
        "HitHandler::work - the remembered report of this stack no longer holds");
    ThrowReportMemo::forgetAll();
    cleanup(true, false);
    return false;
  }
  return recordAdmitted();
}

void HitHandler::traceRequestKey() {
  if (!trace().active()) return;
  const Key::PRequestKeyV5& key = requestKey();
  trace() << ", event type: " << static_cast<int>(key.event_type()) << ", at: " << key.class_name() << ". "
          << key.method_name() << key.method_desc() << ":" << key.instruction_index()
          << ", event desc hash: " << key.event_desc_hash() << ", simple stack hash: " << key.stack_hash()
          << ", hitHashKey: " << hitHashKey() << ", hitIndex: " << hitIndex();
}

bool HitHandler::recordAdmitted() {
  publishRequestKey();
  MirvaneThreadLocalStorage* storage = nullptr;
  MirvaneThreadLocalStorage::get(&storage, true);
  ActiveV5Hit* slot = storage != nullptr ? storage->_activeV5Hit : nullptr;
  if (slot == nullptr) {
    ApplicationServices::logger().error(
        "Unexpected state in HitHandler::work - threadStorage->_activeV5Hit is NULL. Should have been "
        "allocated "
        "in init");
    return false;
  }
  hitDetails_ = &slot->details;
  if (hitDetails_->hit() != nullptr) {
    ApplicationServices::logger().error(
        "Unexpected hitV5Details with previous allocated memory. Check for previous failures on the same "
        "thread");
    hitDetails_->cleanup();
  }
  hitDetails_->init();
  HitV5::PHitV5MetadataStack* metaStack =
      hitDetails_->hit()->mutable_public_metadata()->mutable_thread_list()->add_threads()->mutable_stack();
  metaStack->set_location_frame_index(firstUserFrame_);
  metaStack->set_context_frame_index(contextFrameIndex_);

  const auto started = std::chrono::steady_clock::now();
  const bool ok = doWork();
  const long long micros =
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - started)
          .count();
  ApplicationServices::logger().information("benchmark - HitHandler::doWork(microseconds) " +
                                            std::to_string(micros) + ", success: " + (ok ? "true" : "false"));
  if (!ok) {
    trace() << ", work finished: failed";
    cleanup(true, false);
    onFailure();
    return false;
  }
  trace() << ", work finished: success";
  postWork();
  const Evacuation r = prepareEvacuation();
  HitManager* hits = wiring().hitManager;
  if (r == Evacuation::Evacuate) {
    trace() << ", evacuating hit";
    if (hits != nullptr) hits->evacuateV5();
  } else if (r == Evacuation::Pending) {
    trace() << ", pending hit";
    if (hits != nullptr) hits->keepTrackOfPendingActiveV5Hit(slot);
  } else {
    trace() << ", evacuation failed";
  }
  cleanup(r == Evacuation::Failed, r == Evacuation::Pending);
  onSuccess();
  return true;
}

bool HitHandler::isStackTooDeep() {
  const Switches s = workSwitches();
  if (s.platformType == 1) return false;
  const int depth = s.maxStackDepth;
  // The hit's stack is read here, in the one call that also answers this
  // check: the check and the stack were two more walks of the whole Java
  // stack on every throw (a frame at the limit, then a count).
  int deep =
      missingStackForTests.load() ? -1 : thread().currentStack(MAX_STACK_FRAMES, 0, depth).hasFrameAt(depth);
  if (deep < 0) {
    Zor::Stack probe(thread().context(), thread(), 1, depth);
    deep = probe == Zor::Null ? 0 : 1;
  }
  if (deep == 0) {
    if (_lastLogTime != 0 && now() - _lastLogTime > TOO_DEEP_LOG_INTERVAL_MS) _lastLogTime = 0;
    return false;
  }
  if (_lastLogTime == 0) {
    _lastLogTime = now();
    ApplicationServices::logger().error(
        "ERROR: HH: FALSE. Stack is too deep to handle for thread (J: " + std::to_string(thread().id()) +
        ", T: " + std::to_string(static_cast<long>(syscall(SYS_gettid))) + ").");
  }
  return true;
}

bool HitHandler::init() {
  trace() << ", init: ";
  HitRequestServices& stats = wiring().requestServices();
  const Key::PRequestKeyV5& key = requestKey();
  if (!shouldSkipStatsCheck()) {
    int handledCount = -1;
    const long long address = hitHashKey();
    const bool counted = statsEntry_ != nullptr
                             ? stats.updateHitAt(statsEntry_, key, handledCount, contextHash_, address, this)
                             : stats.updateHit(key, handledCount, 0, contextHash_, address, this);
    if (!counted) {
      trace() << "request handled too many times";
      // The key's own field first: the link map's look-up takes its lock.
      if (!RequestKeyValidator::hasChecksum(key) && !TinykeyManager::isRequestKeyExists(key)) {
        makeCompleteRequestKey();
      }
      return false;
    }
  }
  firstHit_ = stats.setRequestFamiliar(key, true);
  if (workSwitches().oneHitPerRequest && !firstHit_) {
    if (!shouldSkipStatsCheck()) stats.revertHit(key, true);
    trace() << "only processing one hit per request and this is not the first hit";
    return false;
  }
  MirvaneThreadLocalStorage* storage = nullptr;
  MirvaneThreadLocalStorage::get(&storage, true);
  HitManager* hits = wiring().hitManager;
  if (storage != nullptr && storage->_activeV5Hit != nullptr) {
    ApplicationServices::logger().warning(
        "Unexpected state - _activeV5Hit is not NULL before calling allocateActiveV5Hit");
    if (hits != nullptr) hits->deleteAndFreeActiveV5Hit(storage->_activeV5Hit);
    storage->_activeV5Hit = nullptr;
  }
  ActiveV5Hit* slot =
      hits != nullptr && storage != nullptr ? hits->allocateActiveV5Hit(workSwitches().maxSlots) : nullptr;
  if (slot != nullptr) {
    storage->_activeV5Hit = slot;
    trace() << "first hit: " << (firstHit_ ? 1 : 0);
    return true;
  }
  if (firstHit_) {
    firstHit_ = false;
    if (!shouldSkipStatsCheck()) stats.revertHit(key, true);
    stats.setRequestFamiliar(key, false);
  }
  ApplicationServices::logger().warning(
      "HitHandler::init: Exception not handled, no LiveDataEncoder available.");
  trace() << "failed acquiring encoder";
  return false;
}

void HitHandler::publishRequestKey() {
  RozHitStatsManager* roz = wiring().rozHitStats();
  if (workSwitches().engineOn && roz != nullptr) roz->mapRequestKeyToHashKey(requestKey(), hitHashKey());
}

HitHandler::Evacuation HitHandler::prepareEvacuation() {
  trace() << ", evac: ";
  HitRequestServices& stats = wiring().requestServices();
  HitManager* hits = wiring().hitManager;
  const Switches s = workSwitches();
  if (s.pendingHits && shouldCreatePending()) {
    trace() << "suspend hit";
    PendingHitHandler::clear(wiring(), thread());
    PendingHitHandler* pending = createPending(requestKey(), firstHit_, timestamp_);
    if (pending == nullptr) return Evacuation::Failed;
    PendingHitHandler::put(pending);
    return Evacuation::Pending;
  }
  if (firstHit_ && locationMethod_) {
    Zor::Method method(thread().context(), *locationMethod_);
    locationMethod_.reset();
    stats.addRequest(requestKey(), method);
    if (hits != nullptr) hits->handleFirstHit(this, method);
  }
  prePrepareHit();
  if (hits != nullptr &&
      hits->prepareForV5Evacuation(requestKey(), timestamp_, wiring().deploymentNameNow())) {
    hitPrepared();
    return Evacuation::Evacuate;
  }
  trace() << "failed (couldn't prepare for v5 evacuation)";
  if (firstHit_) stats.setRequestFamiliar(requestKey(), false);
  return Evacuation::Failed;
}

void HitHandler::cleanup(bool failed, bool pending) {
  if (pending && !failed) return;
  MirvaneThreadLocalStorage* storage = nullptr;
  MirvaneThreadLocalStorage::get(&storage, true);
  HitManager* hits = wiring().hitManager;
  if (storage != nullptr && hits != nullptr) hits->deleteAndFreeActiveV5Hit(storage->_activeV5Hit);
  hitDetails_ = nullptr;
}

bool HitHandler::postWork() {
  if (hitDetails_ == nullptr || hitDetails_->hit() == nullptr) return true;
  const Switches s = workSwitches();
  HitV5::PHitV5PrivateAttachments* attachments = hitDetails_->hit()->mutable_private_attachments();
  if (s.zozezuz) zozezuzPostWork(attachments->mutable_zozezuz_snapshot());
  // The JVM snapshot: memory, collectors, process, environment, threads.
  if (s.zazovizo) {
    ZazovizoProto::PZazovizoSnapshot* snapshot = attachments->mutable_zazovizo_snapshot();
    if (wiring().zazovizo) wiring().zazovizo(thread().context(), snapshot);
  }
  return true;
}

void HitHandler::zozezuzPostWork(ZozezuzProto::PZozezuzSnapshot* snapshot) {
  if (wiring().zozezuz) wiring().zozezuz(thread().context(), snapshot);
}

bool HitHandler::shouldAbort() {
  SnapshotProcessingManager* limit = wiring().snapshotProcessing;
  if (limit != nullptr && limit->handleExceededDurationThreshold(thread(), startTime_)) {
    ApplicationServices::logger().error("ERROR: HitHandler::shouldAbort: TRUE: Duration exceeded threshold.");
    aborted_ = true;
    return true;
  }
  return aborted_;
}

long long HitHandler::hitHashKey() {
  namespace C = Zor::Classes;
  if (!C::Thread::_initialized || thread() == Zor::Null || C::Thread::fields.size() <= C::Thread::kHk)
    return 0;
  C::Thread view(thread());
  return view.hitHashKey().get();
}

int HitHandler::hitIndex() {
  namespace C = Zor::Classes;
  if (!C::Thread::_initialized || thread() == Zor::Null || C::Thread::fields.size() <= C::Thread::kHi)
    return 0;
  C::Thread view(thread());
  return view.hitIndex().get();
}

bool HitHandler::isFullyLoaded() {
  return static_cast<bool>(Zor::Classes::ClassLoader::_initialized);
}

bool HitHandler::checkClassLoader(Zor::Class& cls, bool& isLoader) {
  Zor::Class* loaderType = Zor::Classes::ClassLoader::type;
  if (loaderType == nullptr) return false;
  isLoader = loaderType->assignableFrom(cls);
  return !Zor::ContextState::clearError(cls.context());
}

// ------------------------------------------------ relevant frame and key

namespace {

using FrameKind = MethodCache::FrameKind;

// Keeps what the JVM answered for the method in its record, made now when
// the method has none yet. kOther is kept only when the record's owner is
// the class record the answer was read from: later searches read the
// filter answers through that owner.
void keepFrameKind(Zor::Method& method, MethodCache* found, FrameKind kind, const ClassCache* cls) {
  MethodCache::Handle made(found == nullptr ? method.storage() : Zor::LocalStorageProxy());
  MethodCache* record = found != nullptr ? found : made.get();
  if (record == nullptr || (kind == FrameKind::kOther && record->owner() != cls)) return;
  record->setFrameKind(kind);
}

// The frame's kind asked of the JVM, as the search always did (with its
// traces and log lines when the JVM fails), then kept for later searches.
// False ends the search with no hit.
bool askFrameKind(HitHandler& handler, DiagLogger& trace, Zor::Method& method, MethodCache* record,
                  FrameKind& kind, ClassCacheHandle& cache) {
  if (method.isNative()) {
    if (Zor::ContextState::clearError(method.context())) {
      trace << "error(1) query method info";
      ApplicationServices::logger().error("HitHandler::shouldProcess - context has error in method " +
                                          text(method.name()) + ", desc: " + text(method.desc()) +
                                          " aborting");
      return false;
    }
    kind = FrameKind::kNative;
    keepFrameKind(method, record, kind, nullptr);
    return true;
  }
  Zor::Class& cls = method.declaringClass();
  if (cls == Zor::Null) {
    trace << "error(2) query method class";
    ApplicationServices::logger().error(
        "HitHandler::shouldProcess - method declaring class is NULL, method name: +" + text(method.name()) +
        ", desc: " + text(method.desc()) + ", aborting");
    return false;
  }
  bool isLoader = false;
  if (!handler.checkClassLoader(cls, isLoader)) {
    trace << "error(3) unable to check for class loader";
    ApplicationServices::logger().error("ERROR: HH: FALSE. Unable to check for class loader.");
    return false;
  }
  if (isLoader) {
    kind = FrameKind::kLoader;
    keepFrameKind(method, record, kind, nullptr);
    return true;
  }
  cache = readClassCache(cls);
  if (cache.get() == nullptr) {
    trace << "error(5) failed getting storage of " << signatureOf(cls);
    return false;
  }
  kind = FrameKind::kOther;
  keepFrameKind(method, record, kind, cache.get());
  return true;
}

}  // namespace

bool HitHandler::shouldProcess(Zor::Stack& stack) {
  trace() << ", should process: ";
  for (auto it = stack.begin(); it != stack.end(); ++it) {
    Zor::StackFrame& frame = *it;
    Zor::Method& method = frame.method();
    // A method seen by an earlier search answers from its record, without
    // a JVM call; its first search asks the JVM and keeps the answer.
    MethodCache::Handle record(method.existingStorage());
    FrameKind kind = record != Zor::Null ? record->frameKind() : FrameKind::kUnknown;
    // The record held keeps its class's record too: the two are purged
    // only together, once neither is referenced.
    ClassCacheHandle asked;
    const ClassCache* cache = kind == FrameKind::kOther ? record->owner() : nullptr;
    if (kind == FrameKind::kUnknown) {
      if (!askFrameKind(*this, trace(), method, record.get(), kind, asked)) return false;
      cache = asked.get();
    }
    if (kind == FrameKind::kNative) continue;
    if (kind == FrameKind::kLoader) {
      trace() << "info(4) class loader is present on the stack";
      stop_ = ThrowReportMemo::Report::Outcome::kStopped;
      stopRemembered_ = true;
      return false;
    }
    if (!cache->relevant()) {
      if (abortShouldProcess(frame)) {
        trace() << "aborted(8)";
        stop_ = ThrowReportMemo::Report::Outcome::kStopped;
        stopRemembered_ = true;
        return false;
      }
      continue;
    }
    // The class name costs JVM calls: asked only for a trace that is written.
    if (trace().active()) trace() << "info(7) found relevant frame " << signatureOf(method.declaringClass());
    if (!initHitAttributes(stack, frame)) return false;
    relevantMethod_.reset(new Zor::SharedMethod(method.makeSharable()));
    relevantClassKnown_ = true;
    relevantLoaderIndex_ = cache->loaderIndex;
    relevantNameHash_ = cache->nameHash;
    foundRelevantFrame(frame);
    firstUserFrame_ = frame.depth();
    return true;
  }
  trace() << "exited(9) no in filter frame found";
  stop_ = ThrowReportMemo::Report::Outcome::kFiltered;
  stopRemembered_ = true;
  ApplicationServices::logger().warning("HitHandler::shouldProcess: FALSE. No in filter frame found.");
  return false;
}

bool HitHandler::initHitAttributes(Zor::Stack& stack, Zor::StackFrame& frame) {
  if (!wiring().locationCalculator().getRequestLocation(frame, requestKey(), locationFlagA_,
                                                        locationFlagB_)) {
    trace() << ", failed getting request location";
    ApplicationServices::logger().error("HitHandler::initHitAttributes: FALSE. Can't get request location.");
    return false;
  }
  locationMethod_.reset(new Zor::SharedMethod(frame.method().makeSharable()));
  const Switches s = workSwitches();
  requestKey().set_platform_type(static_cast<Platform::PPlatformType>(s.platformType));
  Zor::SharedMethod* contextMethod = nullptr;
  long long hash = 0;
  if (s.contextCalculation) {
    // Every frame above the relevant one is native (never a strong context)
    // or of a class that is not relevant (no context at all): the strong
    // passes need not judge them again.
    if (!ContextCalculator::getContextHash(stack, contextMethod, hash, true, &contextFrameIndex_,
                                           frame.depth())) {
      trace() << ", failed getting context hash";
      ApplicationServices::logger().error("HitHandler::initHitAttributes: FALSE. Can't get context hash.");
      return false;
    }
  } else {
    if (!ContextCalculator::getContextHash(frame, contextMethod, hash)) {
      trace() << ", failed getting context hash from frame";
      ApplicationServices::logger().error(
          "HitHandler::initHitAttributes: FALSE. Can't create context hash from frame.");
      return false;
    }
    contextFrameIndex_ = frame.depth();
  }
  std::unique_ptr<Zor::SharedMethod> owned(contextMethod);
  contextHash_ = hash;
  contextMethod_ = owned ? owned->id() : nullptr;
  AgentContextManager* contexts = wiring().contexts;
  if (contexts != nullptr && owned) {
    Zor::Method method(thread().context(), *owned);
    contexts->addContext(hash, method);
  }
  return true;
}

bool HitHandler::initRequestLocation(Zor::StackFrame& frame, bool flagA) {
  const bool ok = wiring().locationCalculator().getRequestLocation(frame, requestKey(), flagA, false);
  if (ok) {
    locationMethod_.reset(new Zor::SharedMethod(frame.method().makeSharable()));
    requestKey().set_platform_type(static_cast<Platform::PPlatformType>(workSwitches().platformType));
    contextHash_ = -1;
  }
  return ok;
}

bool HitHandler::findBaseFrameIndex(Zor::Stack& stack) {
  for (auto it = stack.rbegin(); it != stack.rend(); ++it) {
    if (isInFilterFrame(*it)) {
      baseFrameIndex_ = it.index();
      return true;
    }
  }
  ApplicationServices::logger().error("No _baseFrameIndex found");
  return false;
}

bool HitHandler::isInFilterFrame(Zor::StackFrame& frame) {
  Zor::Method& method = frame.method();
  Zor::Class& cls = method.declaringClass();
  if (cls == Zor::Null) {
    ApplicationServices::logger().error("ERROR: HH: Cannot acquire declaring clazz of frame.");
    return false;
  }
  ClassStorage cache(cls.storage());
  if (cache == Zor::Null) {
    Zor::Context* ctx = cls.context();
    const bool hadError = Zor::ContextState::hadError(ctx);
    const int code = Zor::ContextState::getErrorCode(ctx);
    ApplicationServices::logger().error(
        "ERROR: HH: Unable to retrieve class storage for potential BF: " + cls.internalName() +
        ", E: " + (hadError ? "true" : "false") + ", EC: " + std::to_string(code));
    return false;
  }
  return cache.get()->relevant();
}

// ------------------------------------------------------------ stack hash

int64_t HitHandler::createStackHash() {
  // The hash hangs on the key's location and the context alone, which a
  // remembered report gives as they were when it made this hash (the memo
  // is off while the deduplicating hash below is on).
  if (stackHashRemembered_) return requestKey().stack_hash();
  const Switches s = workSwitches();
  if (s.engineOn && s.dedupStack != -1) {
    return calculateLiteStackHash(thread(), s.dedupStack == 0 ? INT64_MAX : s.dedupStack);
  }
  return createMiniStackHash();
}

int64_t HitHandler::createMiniStackHash() {
  const Key::PRequestKeyV5& key = requestKey();
  // "class.methoddesc:index", made in one allocation: this runs on every
  // throw.
  const std::string index = std::to_string(key.instruction_index());
  std::string location;
  location.reserve(key.class_name().size() + key.method_name().size() + key.method_desc().size() +
                   index.size() + 2);
  location.append(key.class_name())
      .append(1, '.')
      .append(key.method_name())
      .append(key.method_desc())
      .append(1, ':')
      .append(index);
  return static_cast<int64_t>(ClassCache::hashName(location)) ^ contextHash_;
}

int64_t HitHandler::calculateLiteStackHash(Zor::Thread& thread, long long maxFrames) {
  namespace C = Zor::Classes;
  Zor::Context* ctx = thread.context();
  long long backup = 0;
  int sp = 0;
  jintArray arr = nullptr;
  bool readable = false;
  if (C::Thread::_initialized && thread != Zor::Null && ctx != nullptr && ctx->jni() != nullptr) {
    C::Thread view(thread);
    backup = static_cast<Zor::MemberLongField*>(C::Thread::fields[C::Thread::kSh])->get(view);
    sp = static_cast<Zor::MemberIntField*>(C::Thread::fields[C::Thread::kIsp])->get(view);
    arr = static_cast<jintArray>(Zor::ObjectFieldUtil::get(view, C::Thread::fields[C::Thread::kIs]->id()));
    readable = !Zor::ContextState::clearError(ctx) && arr != nullptr;
  }
  if (!readable) {
    if (arr != nullptr) Zor::ContextUtil::release(ctx, arr);
    ApplicationServices::logger().warning(
        "HitHandler: Failed to calculate context-based stack hash. Backup method is used (reason: couldn't "
        "get "
        "LTF array).");
    return backup;
  }
  JNIEnv* jni = ctx->jni();
  const int length = Zor::Jni::length(jni, arr);
  if (sp > length) sp = length - length % 2;
  int64_t h = 0;
  long long n = 0;
  Zor::Stack& stack = thread.currentStack(MAX_STACK_FRAMES, 0);
  for (auto it = stack.begin(); it != stack.end() && sp >= 2 && n < maxFrames; ++it) {
    Zor::Method& method = it->method();
    Zor::Class& cls = method.declaringClass();
    if (cls == Zor::Null) continue;
    const ClassCacheHandle cache = readClassCache(cls);
    if (cache.get() == nullptr) continue;
    if (!cache.get()->relevant()) continue;
    jint pair[2] = {0, 0};
    Zor::Jni::readRegion(jni, arr, sp - 2, 2, pair);
    if (Zor::ContextState::clearError(ctx)) break;
    if (method.frameIndex() + 1 != pair[0]) continue;
    long long c = 0;
    if (ContextCalculator::createContextHash(method, c)) {
      const uint64_t v = static_cast<uint32_t>(pair[1]);
      const uint64_t mixed = (v << 6) | static_cast<uint64_t>(n) | (static_cast<uint64_t>(c) << 38);
      h = static_cast<int64_t>((static_cast<uint64_t>(h) << 7) ^ static_cast<uint64_t>(h >> 57) ^ mixed);
      ++n;
    }
    sp -= 2;
  }
  Zor::Jni::deleteLocal(jni, arr);
  if (h == 0) {
    ApplicationServices::logger().warning(
        "HitHandler: Failed to calculate context-based stack hash. Backup method is used (reason: couldn't "
        "match "
        "frames).");
    return backup;
  }
  return h;
}

void HitHandler::makeCompleteRequestKey() {
  // The class is the one the relevant-frame search found (or the
  // remembered report names), so it needs no JVM call here; both are set
  // together.
  if (!relevantMethod_ || !relevantClassKnown_) return;
  if (workSwitches().platformType != 0) return;
  if (rememberedChecksum_ != nullptr) {
    requestKey().mutable_java_checksum()->set_class_checksum(*rememberedChecksum_);
    return;
  }
  const int32_t loaderIndex = relevantLoaderIndex_;
  const uint64_t nameHash = relevantNameHash_;
  std::string checksum;
  if (classChecksums().find(loaderIndex, nameHash, &checksum)) {
    requestKey().mutable_java_checksum()->set_class_checksum(std::move(checksum));
    return;
  }
  ClassBytesDataPtr bytes;
  ClassLoadManager* classLoad = wiring().classLoad;
  if (classLoad != nullptr) {
    bytes = classLoad->getClassBytes(loaderIndex, static_cast<long long>(nameHash));
  }
  if (bytes && bytes.length() > 0) {
    checksum =
        ChecksumCreator().createChecksum(reinterpret_cast<const char*>(bytes.bytes()), 0, bytes.length());
    classChecksums().put(loaderIndex, nameHash, checksum);
    requestKey().mutable_java_checksum()->set_class_checksum(checksum);
  } else {
    // Only this rare line names the class: it costs JVM calls.
    Zor::Method method(thread().context(), *relevantMethod_);
    ApplicationServices::logger().error("HitHandler::fillRequestKeyChecksum - no class bytes for " +
                                        method.declaringClass().internalName() + "::" + text(method.name()) +
                                        text(method.desc()));
  }
  // The holder's reference goes here; the buffer is freed with the last one.
  bytes.reset();
}
