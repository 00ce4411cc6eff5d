/*
 * Holds the current breakpoint list and brings loaded classes in line with it. updateBreakpoints
 * swaps in a new list and raises a pending flag, transformPending later walks the loaded classes,
 * and handleNewClass treats a single class. Both roads end in setClassBreakpoints, which stores
 * the class's share in its ClassCache, registers visitorFactory for the methods concerned and then
 * retransforms. During the transform the factory reads that cache back and notes the ids as
 * applied, and sendAppliedBreakpointAcks reports them until a reply names them. Separate locks
 * cover the list, the class changes and the applied ids.
 */
#include "features/LiveDebuggingManager.h"

#include <vector>

#include "classfile/Code.h"
#include "config/SettingsUpdateHelper.h"
#include "features/LiveDebuggingInstrumentor.h"
#include "features/LiveDebuggingJavaClassGenerator.h"
#include "features/LiveDebuggingVisitor.h"
#include "hits/LiveDebuggingHandler.h"
#include "instrumentation/AODIManager.h"
#include "jvm/Class.h"
#include "jvm/Loader.h"
#include "jvm/Method.h"
#include "jvm/Storage.h"
#include "jvm/classes/DiagLogger.h"
#include "platform/ApplicationServices.h"
#include "platform/MirvaneLogger.h"
#include "protocol/CollectorRestApi.h"
#include "protocol/messages/Settings.pb.h"

// The way back to the manager for the static callbacks, visitorFactory and
// sendAppliedBreakpointsCallback, which are passed as plain functions and carry no manager. It
// does not own what it points to.
std::atomic<LiveDebuggingManager*> LiveDebuggingManager::installed_{nullptr};

namespace {

using ClassStorage = Zor::TypedStorage<ClassCache, Zor::Class, false>;

MirvaneLogger& ldLog() {
  return ApplicationServices::logger();
}

// A loaded class of the JVM as a breakpoint target.
class JvmBreakpointTarget : public BreakpointTarget {
 public:
  explicit JvmBreakpointTarget(Zor::Class& cls) : cls_(cls) {}

  const std::string& internalName() override { return cls_.internalName(); }
  ClassCache* cache(bool create) override {
    // An opened storage is kept for later calls. It is replaced only when it held no record and
    // the caller now wants one created, so a lookup with create false does not stop a later
    // creation.
    if (storage_ == nullptr || (storage_->get() == nullptr && create)) {
      storage_.reset(new ClassStorage(create ? cls_.storage() : cls_.constStorage()));
    }
    return storage_->get();
  }
  void walkMethods(const MethodStep& step) override {
    for (Zor::Method& method : cls_.methods()) {
      const char* name = method.name();
      const char* descriptor = method.desc();
      // A method whose name or descriptor cannot be had is passed over and the walk goes on,
      // whereas a step that returns false ends the walk.
      if (name == nullptr || descriptor == nullptr) continue;
      if (!step(name, descriptor, [&method](int line) { return method.hasLineNumber(line); })) return;
    }
  }
  bool retransform() override { return cls_.retransform(); }

 private:
  Zor::Class& cls_;
  std::unique_ptr<ClassStorage> storage_;
};

std::string breakpointsText(const google::protobuf::RepeatedPtrField<LiveDebugging::PBreakpoint>& list) {
  std::string text = "[ ";
  for (const LiveDebugging::PBreakpoint& b : list) {
    // A condition shows only as present (1) or absent (0); its text stays out of the log.
    text += " { ID: " + std::to_string(b.id()) + " Path: " + b.file_path() +
            " Line number: " + std::to_string(b.line_number()) + " Enabled: " + (b.enabled() ? "1" : "0") +
            " Max hit count: " + std::to_string(b.max_hit_count()) +
            " Condition: " + (b.has_condition() ? "1" : "0") + " }";
  }
  return text + " ]";
}

// Compares by LDCompare alone: two breakpoints count as the same when neither sorts before the
// other, so a difference that LDCompare ignores causes no retransformation. Both sets are sorted
// by the same rule, so walking them in pairs is enough, and the size check keeps y from running
// past its end.
bool sameBreakpoints(const ClassCache::BreakpointSet& a, const ClassCache::BreakpointSet& b) {
  if (a.size() != b.size()) return false;
  LDCompare less;
  for (auto x = a.begin(), y = b.begin(); x != a.end(); ++x, ++y) {
    if (less(*x, *y) || less(*y, *x)) return false;
  }
  return true;
}

}  // namespace

LiveDebuggingManager::LiveDebuggingManager() : breakpoints_(std::make_shared<const BreakpointSet>()) {}

LiveDebuggingManager::~LiveDebuggingManager() {
  // compare_exchange_strong overwrites its first argument on failure, hence the local copy. The
  // pointer is cleared only if it still names this manager, so destroying an old manager after a
  // new one was installed leaves the new one in place.
  LiveDebuggingManager* self = this;
  installed_.compare_exchange_strong(self, nullptr);
}

void LiveDebuggingManager::install(LiveDebuggingManager* manager) {
  installed_.store(manager);
}

LiveDebuggingManager* LiveDebuggingManager::installed() {
  return installed_.load();
}

AODIManager& LiveDebuggingManager::registry() const {
  return registry_ != nullptr ? *registry_ : *AODIManager::instance();
}

LiveDebuggingJavaClassGenerator& LiveDebuggingManager::generator() const {
  return generator_ != nullptr ? *generator_ : LiveDebuggingJavaClassGenerator::instance();
}

// The lock covers just the copy of the pointer. A published list is const and is replaced whole,
// so a reader can go through its snapshot without the lock, and the old list lives until its last
// reader lets go.
std::shared_ptr<const LiveDebuggingManager::BreakpointSet> LiveDebuggingManager::currentBreakpoints() const {
  std::shared_lock<std::shared_mutex> lock(breakpointsLock_);
  return breakpoints_;
}

LiveDebuggingManager::BreakpointSet LiveDebuggingManager::breakpoints() const {
  return *currentBreakpoints();
}

std::set<int> LiveDebuggingManager::appliedIds() const {
  std::shared_lock<std::shared_mutex> lock(appliedLock_);
  return appliedIds_;
}

// ---------------------------------------------------------------- lists

void LiveDebuggingManager::updateBreakpoints(const AppSettings::PApplicationSetting& setting) {
  // Carries nothing but the breakpoints, so that a change elsewhere in the application's settings
  // does not count as a new list.
  AppSettings::PApplicationSetting message;
  *message.mutable_breakpoints() = setting.breakpoints();
  // A setting without breakpoints says nothing about them: the list stays.
  if (message.ByteSizeLong() == 0) return;
  // A false answer leaves both the list and the pending flag as they were.
  if (!SettingsUpdateHelper::settingUpdated<AppSettings::PApplicationSetting>(
          SettingsUpdateHelper::LIVE_DEBUGGING, message)) {
    return;
  }
  ldLog().information("Live Debugging: Received new breakpoint settings. Updating breakpoints.");
  ldLog().information("Live Debugging: Breakpoints info: " + breakpointsText(message.breakpoints()));
  // Built before the lock is taken, so readers wait only for the pointer swap.
  auto list = std::make_shared<BreakpointSet>(message.breakpoints().begin(), message.breakpoints().end());
  std::unique_lock<std::shared_mutex> lock(breakpointsLock_);
  breakpoints_ = std::move(list);
  // Raised after the new list is in place: whoever takes the flag then reads this list or a later
  // one.
  breakpointsPending_.store(true);
}

void LiveDebuggingManager::handleNewClass(Zor::Class& cls) {
  // Most runs have no breakpoints: the class is not looked at.
  if (currentBreakpoints()->empty()) return;
  JvmBreakpointTarget target(cls);
  handleNewTarget(target);
}

void LiveDebuggingManager::handleNewTarget(BreakpointTarget& cls) {
  // An empty list can end the work for a new class, but transformPending has no such shortcut:
  // after the list was emptied, its walk must still clear the classes that hold breakpoints.
  if (currentBreakpoints()->empty()) return;
  setClassBreakpoints(cls);
}

void LiveDebuggingManager::transformPending(Zor::Context* ctx) {
  // Without a context the flag stays raised, so a later call can still do the walk. It is only
  // read here; the overload below lowers it.
  if (ctx == nullptr || !breakpointsPending_.load()) return;
  transformPending([ctx](const std::function<void(BreakpointTarget&)>& each) {
    Zor::LoadedClasses loaded(ctx);
    for (Zor::Class& cls : loaded) {
      JvmBreakpointTarget target(cls);
      each(target);
    }
  });
}

void LiveDebuggingManager::transformPending(const ClassWalk& classes) {
  // Lowered before the walk, not after it: a list that arrives while classes are being walked
  // raises the flag again and gets a walk of its own. The exchange also lets just one of several
  // callers take the work.
  if (!breakpointsPending_.exchange(false)) return;
  classes([this](BreakpointTarget& cls) { setClassBreakpoints(cls); });
}

// ---------------------------------------------------------------- one class

LiveDebuggingManager::BreakpointMapping LiveDebuggingManager::getBreakpointsMapping(ClassCache& cache) {
  // Returns a copy, which stays usable after setBreakpoints replaces the cached mapping; a class
  // without a mapping gives an empty one.
  auto mapping = cache.breakpointsMapping.obj();
  return mapping.valid() ? *mapping.operator->() : BreakpointMapping();
}

// The mapping's key is a method's name and descriptor, so ("run", "()V") with breakpoints 3 and 5
// makes one registration, not two. Unregistering passes the same key and the same function.
void LiveDebuggingManager::registerBreakpoints(const std::string& className,
                                               const BreakpointMapping& mapping) {
  for (const auto& entry : mapping) {
    registry().registerVisitorFactory(className, entry.first.first, entry.first.second, &visitorFactory);
  }
}

void LiveDebuggingManager::unregisterBreakpoints(const std::string& className,
                                                 const BreakpointMapping& mapping) {
  for (const auto& entry : mapping) {
    registry().unregisterVisitorFactory(className, entry.first.first, entry.first.second, &visitorFactory);
  }
}

// Compares what the current list wants for the class with what its cache holds, and acts only on a
// difference: clear, set for the first time, or replace. An unchanged class is not retransformed,
// which keeps a walk over all loaded classes cheap.
void LiveDebuggingManager::setClassBreakpoints(BreakpointTarget& cls) {
  // One snapshot serves both the name check and the method match, so a list swapped in meanwhile
  // cannot make them disagree.
  const std::shared_ptr<const BreakpointSet> all = currentBreakpoints();
  const std::string& className = cls.internalName();
  // A class that no breakpoint names and that holds none has nothing to
  // change: it is not given a native record for that (the worker walks
  // every loaded class).
  const bool named = BreakpointsUtil::anyMatchingClass(*all, className);
  ClassCache* cache = cls.cache(named);
  if (cache == nullptr) {
    if (named)
      ldLog().information("Live Debugging::updateClassCache Unable to retrieve classStorage for: " +
                          className);
    return;
  }
  // Decided under applyLock_ but acted on after its release. By then the registry and the cache
  // are both up to date, which the transform needs because visitorFactory reads them.
  bool retransform = false;
  {
    // Makes the comparison with the stored set and the change that follows one step, since a class
    // can be reached by its own load and by the pending walk at the same time.
    std::lock_guard<std::mutex> lock(applyLock_);
    auto stored = cache->breakpoints.obj();
    const bool holdsSet = stored.valid();
    if (!named && !holdsSet) return;
    BreakpointSet classSet;
    BreakpointMapping classMapping;
    // A matching name is not enough: the class must also yield a method for a breakpoint. For an
    // unnamed class the methods are not walked at all.
    const bool placed = named && BreakpointsUtil::hasPotentialBreakpoints(cls, *all, classSet, classMapping);
    if (!placed) {
      if (holdsSet) {
        // The cached mapping is the record of which methods were registered, so it has to be read
        // before setBreakpoints overwrites it. With the factory unregistered, the retransformation
        // builds the methods without breakpoint code.
        unregisterBreakpoints(className, getBreakpointsMapping(*cache));
        BreakpointSet none;
        BreakpointMapping noMapping;
        cache->setBreakpoints(none, noMapping);
        retransform = true;
      }
    } else if (!holdsSet) {
      registerBreakpoints(className, classMapping);
      cache->setBreakpoints(classSet, classMapping);
      retransform = true;
    } else if (!sameBreakpoints(*stored.operator->(), classSet)) {
      // The old registrations go first. A method found in both mappings has the same key and
      // function in each, so removing last could take the new registration away.
      unregisterBreakpoints(className, getBreakpointsMapping(*cache));
      registerBreakpoints(className, classMapping);
      cache->setBreakpoints(classSet, classMapping);
      retransform = true;
    }
  }
  // Its result does not matter here: a class the JVM cannot retransform
  // keeps its code, and its ids are never reported as applied.
  if (retransform) cls.retransform();
}

// ---------------------------------------------------------------- visitors

RUD::CodeVisitor* LiveDebuggingManager::visitorFactory(RUD::CodeVisitor& next, RUD::Code& code,
                                                       Zor::Class& cls, int, const std::string& className,
                                                       const std::string& methodName,
                                                       const std::string& methodDesc) {
  LiveDebuggingManager* manager = installed();
  if (manager == nullptr) return nullptr;
  if (code.lineNumbers.size() == 0) {
    ldLog().information("Live Debugging: No line numbers for " + className + " " + methodName + methodDesc);
    return nullptr;
  }
  // Without a JVM class there is no storage to open; visitorFor gets a null cache, logs that and
  // makes no visitor.
  if (cls == Zor::Null) return manager->visitorFor(next, code, nullptr, className, methodName, methodDesc);
  // Stays alive until visitorFor returns, which covers each use of the cache pointer taken from
  // it.
  ClassStorage storage(cls.storage());
  return manager->visitorFor(next, code, storage.get(), className, methodName, methodDesc);
}

// Narrows the class's breakpoints to those of one method and makes the visitor that inserts them.
// Null means that nothing is inserted, and each such exit logs its reason first.
RUD::CodeVisitor* LiveDebuggingManager::visitorFor(RUD::CodeVisitor& next, RUD::Code& code, ClassCache* cache,
                                                   const std::string& className,
                                                   const std::string& methodName,
                                                   const std::string& methodDesc) {
  const std::string where = className + " " + methodName + methodDesc;
  if (code.lineNumbers.size() == 0) {
    ldLog().information("Live Debugging: No line numbers for " + where);
    return nullptr;
  }
  if (cache == nullptr) {
    ldLog().information("Live Debugging: Unable to retrieve classStorage for: " + className);
    return nullptr;
  }
  auto mapping = cache->breakpointsMapping.obj();
  if (!mapping.valid()) {
    ldLog().warning("Live Debugging: invalid breakpoints mapping for " + where);
    return nullptr;
  }
  auto entry = mapping->find(std::make_pair(methodName, methodDesc));
  if (entry == mapping->end()) {
    ldLog().warning("Live Debugging: No breakpoints mapping for " + where);
    return nullptr;
  }
  auto stored = cache->breakpoints.obj();
  if (!stored.valid()) {
    ldLog().warning("Live Debugging: invalid breakpoints set for " + where);
    return nullptr;
  }
  // The mapping gives the method's ids and the stored set gives the full breakpoints, so an id
  // counts only when both have it. With 3, 5 and 8 stored for the class and 5 and 8 mapped to this
  // method, the visitor gets 5 and 8.
  BreakpointSet collected;
  for (const LiveDebugging::PBreakpoint& breakpoint : *stored.operator->()) {
    if (entry->second.count(breakpoint.id()) != 0) collected.insert(breakpoint);
  }
  if (collected.empty()) {
    ldLog().information("Live Debugging: No breakpoints for " + where);
    return nullptr;
  }
  markAsApplied(collected);
  // The caller receives the new visitor as a raw pointer. The generator is the manager's own or
  // the process's, and is not handed over with it.
  return new LiveDebuggingVisitor(next, LiveDebuggingInstrumentor::getBreakpointLabels(code, collected),
                                  generator());
}

// Repeated transforms add an id once while it waits. An id already acknowledged enters again when
// its method is transformed again, and so is reported again.
void LiveDebuggingManager::markAsApplied(const BreakpointSet& breakpoints) {
  std::unique_lock<std::shared_mutex> lock(appliedLock_);
  for (const LiveDebugging::PBreakpoint& breakpoint : breakpoints) appliedIds_.insert(breakpoint.id());
}

// ---------------------------------------------------------------- acknowledgements

void LiveDebuggingManager::sendAppliedBreakpointAcks() {
  // Held until sender_ returns, so the reply must not be handled inside that call on this thread:
  // appliedBreakpointAcksSent takes the same lock exclusively.
  std::shared_lock<std::shared_mutex> lock(appliedLock_);
  if (appliedIds_.empty()) return;
  LiveDebugging::PBreakpointAppliedAck ack;
  // Sending removes nothing, so each call carries all ids still waiting. If 4 and 9 go out and the
  // reply names 4, the next call sends 9 alone.
  for (int id : appliedIds_) ack.add_breakpointids(id);
  if (sender_) sender_(ack, CollectorRestApi::LIVE_DBG_APPLIED_ACK, &sendAppliedBreakpointsCallback);
}

void LiveDebuggingManager::sendAppliedBreakpointsCallback(const ComMessage& reply) {
  if (reply.error() != 0) {
    ldLog().error("Failed to send breakpoint ack: " + reply.errorDescription());
    return;
  }
  // A body that came with an HTTP error is no acknowledgement: the ids
  // stay and go out again.
  if (reply.httpStatus() >= 400) {
    ldLog().error("Failed to send breakpoint ack: " + std::to_string(reply.httpStatus()));
    return;
  }
  const auto response = reply.toProto<LiveDebugging::PBreakpointAppliedAckResponse>();
  // Looked up when the reply arrives, because the manager that sent the ids may be gone by then;
  // without one the reply is dropped.
  LiveDebuggingManager* manager = installed();
  if (manager != nullptr) manager->appliedBreakpointAcksSent(response);
}

void LiveDebuggingManager::appliedBreakpointAcksSent(
    const LiveDebugging::PBreakpointAppliedAckResponse& response) {
  std::unique_lock<std::shared_mutex> lock(appliedLock_);
  // Erases what the response names, not what was sent: ids applied in the meantime stay, and an
  // unknown id changes nothing.
  for (int id : response.breakpointids()) appliedIds_.erase(id);
}

// ---------------------------------------------------------------- hits

bool LiveDebuggingManager::handleNewBreakpoint(Zor::Thread& thread, int breakpointId, int hitCount) {
  // Declared before the handler that is given it, so it is destroyed after the handler.
  DiagLogger trace;
  trace << "Handling Breakpoint: ";
  LiveDebuggingHandler handler(HitHandler::Wiring::orNone(wiring_), thread, breakpointId, hitCount, trace);
  bool recorded = false;
  try {
    recorded = handler.work();
  } catch (...) {
    // The hit's slot must not stay taken by a hit that never finishes.
    handler.cleanup(true, false);
    // Passed on after the cleanup, so the caller sees the original exception and the error line
    // below is not written for it.
    throw;
  }
  if (!recorded)
    ldLog().error("Live Debugging: Failed to handle breakpoint: " + std::to_string(breakpointId));
  return recorded;
}
