#pragma once

// The agent's native record for one loaded class, kept in the class's
// native storage slot and reached through
// Zor::TypedStorage<ClassCache, Zor::Class, false>. Identity and filter
// answers are computed once when the record is built; the state word
// (ClassStates) is how the class-load manager, the retransformation queue,
// the loader patcher, the bytecode inspector and the features coordinate.
//
// Concurrency: the state word, the list heads, breakpointsVersion and
// patchId change only through atomic instructions; bit 26 of the state word
// is a spin lock (3 ms sleeps) that serialises all instrumentation of one
// class; identity and filter answers are written once before the record is
// published by the storage layer.

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "instrumentation/ClassStates.h"
#include "instrumentation/InstrumentationSegments.h"
#include "instrumentation/MethodCache.h"
#include "platform/SharedInvalidPtr.h"
#include "protocol/messages/LiveDebugging.pb.h"

namespace Zor {
class Class;
class Method;
}  // namespace Zor
class ClassLoadManager;
class ClassBytesDataPtr;

// The order of breakpoint sets: by id, then file, line, enabled and maximum
// hit count, so that a breakpoint the collector sends again with any of
// these changed counts as a new one. The condition takes no part.
struct LDCompare {
  bool operator()(const LiveDebugging::PBreakpoint& a, const LiveDebugging::PBreakpoint& b) const {
    if (a.id() != b.id()) return a.id() < b.id();
    if (a.file_path() != b.file_path()) return a.file_path() < b.file_path();
    if (a.line_number() != b.line_number()) return a.line_number() < b.line_number();
    if (a.enabled() != b.enabled()) return a.enabled() < b.enabled();
    return a.max_hit_count() < b.max_hit_count();
  }
};

class ClassCache {
 public:
  using BreakpointSet = std::set<LiveDebugging::PBreakpoint, LDCompare>;
  using BreakpointMapping = std::map<std::pair<std::string, std::string>, std::set<int>>;

  explicit ClassCache(Zor::Class& cls);
  // A record from identity values alone (the class-key data of a class that
  // is gone, tests).
  ClassCache(int loaderIndex, const std::string& name);
  ClassCache(const ClassCache&) = delete;
  ClassCache& operator=(const ClassCache&) = delete;
  ~ClassCache();

  // Registers the storage callbacks with the class storage once; purged
  // caches are reported to manager (may be null: nothing is told).
  static void initialize(ClassLoadManager* manager);
  static void invalidateCache() { _cacheValidityTime.fetch_add(1); }
  static int32_t cacheValidityTime() { return _cacheValidityTime.load(); }

  // "<name>@<loaderIndex>@".
  static std::string makeStorageKey(const std::string& name, int loaderIndex);
  // The key data: the name bytes followed by the loader index (4 bytes,
  // native order). A buffer smaller than needed is replaced by a new one of
  // exactly that size (the old one stays the caller's). Returns the size.
  static int storageNamedKeyData(const std::string& name, int loaderIndex, unsigned char** buffer,
                                 int* capacity);
  // The storage callbacks.
  static std::string storageKeyOf(Zor::Class& cls, void* existing);
  static int storageKeyData(Zor::Class& cls, void* existing, unsigned char** buffer, int* capacity);
  static void purgeCache(void* cache);

  // ---- State word ----
  uint32_t states() const { return state.load(); }
  bool hasState(ClassStates::Value v) const { return (state.load() & ClassStates::mask(v)) != 0; }
  // The previous value of the bit.
  bool setState(ClassStates::Value v) {
    return (state.fetch_or(ClassStates::mask(v)) & ClassStates::mask(v)) != 0;
  }
  bool clearState(ClassStates::Value v) {
    return (state.fetch_and(~ClassStates::mask(v)) & ClassStates::mask(v)) != 0;
  }
  bool hasFeatureBits() const { return (state.load() & ClassStates::kFeatureMask) != 0; }

  // ---- Method lists (lock-free pushes; nothing is ever removed) ----
  void addMethod(MethodCache* method);
  void addContextMethod(MethodCache* method);
  void addReqInvMethod(MethodCache* method);
  void addLogFaceMethod(MethodCache* method);
  bool addOptimizeMethod(MethodCache* method);
  // The cache on the request-invocation list with this name and descriptor
  // (the method's id, taken by an earlier version of its code), or null.
  MethodCache* reqInvMethod(const char* name, const char* desc) const;

  // ---- Instrumentation lock ----
  // Waits for the lock, stamps the start time and raises the patch id;
  // returns the start time of the previous scope (0 when none).
  int64_t lockInstrumentation();
  void instrumentationStart();
  void unlockInstrumentation();
  void applyPendingInstrumentations(Zor::Class& cls);

  bool inTimedCachelessMode() const;
  bool inTimedCachelessMode(long long nowMillis) const;
  void enableTimedCachelessMode();
  void enableTimedCachelessMode(long long nowMillis) { cachelessModeStart = nowMillis; }

  ClassBytesDataPtr getClassBytes();
  // The original method cache of the method's name and descriptor (the
  // first cache an instrumentation scope handed segments to), or null.
  MethodCache* original(Zor::Method& method);
  MethodCache* original(const std::string& nameAndDesc);
  // Adds a key to the originals map when the map exists and lacks the key.
  bool addOriginal(const std::string& nameAndDesc, MethodCache* cache);
  // Takes ownership of map when the class has none yet; false otherwise
  // (the caller keeps it).
  bool adoptOriginals(std::map<std::string, MethodCache*>* map);
  void setBreakpoints(BreakpointSet& breakpoints, BreakpointMapping& mapping);
  // The class is user code the hits look at: in the filter, not excluded,
  // not banned.
  bool relevant() const { return inFilter && !exFilter && !banned; }

  // ---- Fields (in this order) ----
  int32_t loaderIndex;
  std::string name;
  std::string storageKey;
  uint64_t nameHash;
  bool inFilter = false;
  bool exFilter = false;
  bool banned = false;
  uint16_t censor = 0;
  std::atomic<uint32_t> state{0};
  std::atomic<MethodCache*> methods{nullptr};
  std::atomic<MethodCache*> contextMethods{nullptr};
  std::atomic<MethodCache*> reqInvMethods{nullptr};
  std::atomic<MethodCache*> logFaceMethods{nullptr};
  std::atomic<MethodCache*> optimizeMethods{nullptr};
  // Held while a method of the class takes its request-invocation id: the
  // look-up of an earlier version's id and the push of a new one are one
  // step, so two versions of one method never take two ids.
  std::mutex reqInvLock;
  // Segments are pending: set when an instrumentation scope ends with some
  // left; read without the lock by readers of the class's method caches.
  std::atomic<bool> hasPendingInstrumentations{false};
  int64_t cachelessModeStart = 0;
  // Segments reported by instrumentation passes and not yet handed to the
  // method caches (changed only under the instrumentation lock).
  InstrumentationSegments pendingSegments;
  // Name + descriptor -> original method cache; null until the first scope
  // hands one over, then owned here. Method caches are built (and look
  // their original up) on any thread while a scope may add to the map, so
  // the map has a lock of its own besides the instrumentation lock.
  std::map<std::string, MethodCache*>* originals = nullptr;
  std::mutex originalsLock;
  SharedInvalidPtr<BreakpointSet> breakpoints;
  SharedInvalidPtr<BreakpointMapping> breakpointsMapping;
  std::atomic<int32_t> breakpointsVersion{0};
  std::atomic<int32_t> patchId{1};
  int64_t instrumentationStartMillis = 0;
  int32_t intrinsicType = 0;

  static constexpr long long CACHELESS_MODE_MS = 2000;
  // The class name in the key of a null class.
  static constexpr const char* INVALID_NAME = "#INVALID#";
  static constexpr useconds_t LOCK_SLEEP_US = 3000;

  // The application's 64-bit universal hash of an internal class name.
  static uint64_t hashName(const std::string& name);

 private:
  static bool push(std::atomic<MethodCache*>& head, std::atomic<MethodCache*> MethodCache::*link,
                   MethodCache* method);

  static std::atomic<int32_t> _cacheValidityTime;
};
