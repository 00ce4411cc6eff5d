#pragma once

// The agent's native record of one JVM method, kept in the method's native
// storage slot and reached through Zor::TypedStorage<MethodCache,
// Zor::Method, true> (MethodCache::Handle). Created on first use through
// the storage, destroyed when the storage layer purges the method's storage
// with its class.
//
// Names, hashes and the method key are computed once at creation, so the
// hit path reads them without asking the JVM. Everything several threads
// change is changed atomically:
//  - one-time marks (context hashes, request-invocation id, log-site mark)
//    by compare-and-swap from their initial value;
//  - the finally segments and swallow locations are computed once, by the
//    thread that swaps the pointer from null to kComputing; others wait in
//    3 ms sleeps until the array is published (a failed scan publishes the
//    shared empty array, which is never freed);
//  - the instrumentation segments live in a SharedInvalidPtr, published
//    once per segments version;
//  - the five list links hold invalid() until the owner's list push claims
//    them, so a method is listed at most once per list.

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "instrumentation/GrowableLocationsMap.h"
#include "jvm/Storage.h"
#include "platform/SharedInvalidPtr.h"

namespace Zor {
class Method;
class StackFrame;
}  // namespace Zor
class ClassCache;
struct LogFaceData;

// The instrumentation segments of one method version: word 0 the segment
// count n, then n pairs (start, end) of instruction positions in the
// running code, end exclusive, ordered by start.
using MethodInstSegments = std::vector<uint16_t>;

class MethodCache {
 public:
  using Handle = Zor::TypedStorage<MethodCache, Zor::Method, true>;
  using Segments = SharedInvalidPtr<MethodInstSegments>;

  // A marker address that is never a real method cache (and never built as
  // one, which would recurse into its own links).
  static MethodCache* invalid() {
    alignas(8) static char marker[8];
    return reinterpret_cast<MethodCache*>(marker);
  }

  // True, with the process-wide failed-storage line, when `cache` (the
  // storage of `method`) holds no method cache.
  static bool missing(const Handle& cache, Zor::Method& method);

  // Built by the storage layer for the method whose slot was empty.
  explicit MethodCache(Zor::Method& method);
  // A record from identity values alone (a method known by name, tests).
  // owner may be null; the owner's original of name + desc is shared as
  // for a method, else name and desc are copied (null gives "").
  MethodCache(ClassCache* owner, const char* name, const char* desc, long long methodKey);
  MethodCache(const MethodCache&) = delete;
  MethodCache& operator=(const MethodCache&) = delete;
  ~MethodCache();

  // ---- Registration with the method storage (once, at start-up) ----
  static void initialize();
  static void purgingCache(void* cache);
  static void purgeCache(void* cache);
  // "<class key>@<name>@<descriptor>@" (class key as ClassCache builds it).
  static std::string storageKey(Zor::Method& method, void* existing);
  static void createHeadStorage(Zor::Method& method);
  // The declaring class's cache, created in its storage when missing; null
  // (with an error line) when the declaring class is null.
  static ClassCache* getOwner(Zor::Method& method);
  // The declaring class's storage; null (with an error line) when the
  // declaring class is null.
  static Zor::LocalStorageProxy headObj(Zor::Method& method);

  // ---- Lazily computed arrays ----
  // Compute once; a thread that loses the race returns at once.
  void initFinallySegments(Zor::Method& method);
  void initSwallowLocations(Zor::Method& method);
  // The published array (count first), or null while not computed yet.
  const uint16_t* finallySegments() const { return published(finallySegments_); }
  const uint16_t* swallowLocations() const { return published(swallowLocations_); }
  // initFinallySegments / initSwallowLocations, then waits (3 ms sleeps)
  // until the array is published. Never null.
  const uint16_t* awaitFinallySegments(Zor::Method& method);
  const uint16_t* awaitSwallowLocations(Zor::Method& method);
  // The shared array of one word 0 that failed scans publish.
  static const uint16_t* emptyArray();
  // The scanners behind the two arrays: FinallySegmenter::createSegments
  // and SwallowLocator::createLocations unless replaced (tests count their
  // calls); null restores the default.
  using Scanner = bool (*)(Zor::Method&, std::vector<unsigned short>&);
  static void installScanners(Scanner finally, Scanner swallow);

  // ---- Original instruction indexes (memo of the recording-location
  // calculator; see GrowableLocationsMap) ----
  // -1 when no index can be given, -2 inside inserted code.
  int getOriginalInstructionIndex(Zor::StackFrame& frame, bool flag);
  // 0xFFFD when no index can be given, 0xFFFE inside inserted code.
  uint16_t getOriginalInstructionIndex16(Zor::StackFrame& frame, bool flag);
  GrowableLocationsMap& locations() { return locations_; }
  // The calculator's parsed-instruction key; -1 when nothing is memorised.
  int32_t parsedInstructionKey() const { return parsedInstruction_.load(std::memory_order_relaxed); }
  void setParsedInstructionKey(int32_t key) { parsedInstruction_.store(key, std::memory_order_relaxed); }

  // ---- Instrumentation segments ----
  // Stores a copy of p (count, then pairs; null: no segments) under the
  // current segments version; refused with a warning when that version
  // already has segments.
  void setInstrumentationSegments(const uint16_t* p);
  // The segments now published (a null handle when none were ever set).
  Segments::Scoped instrumentationSegments() const { return segments_.obj(); }
  // Whether the published segments name at least one segment.
  bool hasInstrumentationSegments() const;
  // Hands the class's pending segments to the caches of its new code
  // before this cache is read.
  void applyInstrumentations(Zor::Method& method);
  int32_t segmentsVersion() const { return segmentsVersion_.load(); }

  // ---- Marks ----
  void initContext(Zor::Method& method, int64_t hash);
  void initWeakContext(Zor::Method& method, int64_t hash);
  // Marks of the original (or of this cache when there is none).
  int64_t contextHash() const;
  int64_t weakContextHash() const;
  // Assigns the next id of *counter (at most max); false when this call
  // assigned none. A method whose earlier version of code took an id (it is
  // on the owner's list) gets that id again, and false: nothing new to
  // count.
  bool setReqInvId(std::atomic<int32_t>* counter, int max);
  int32_t reqInvId() const { return reqInvId_.load(); }
  // Pushes the cache onto the owner's log-site list once; false without
  // an owner.
  bool markLogFace();
  bool logFace() const { return logFace_.load() != 0; }
  void addLogFaceData(LogFaceData* data);
  LogFaceData* logFaceData() const { return logFaceData_.load(); }

  // ---- List links (the class cache's pushes set them) ----
  void setNextMethod(MethodCache* m) { nextMethod.store(m); }
  void setNextContextMethod(MethodCache* m) { nextContextMethod.store(m); }
  void setNextReqInvMethod(MethodCache* m) { nextReqInvMethod.store(m); }
  // The next (older) entry of the owner's request-invocation list.
  MethodCache* nextReqInv() const { return nextReqInvMethod.load(); }
  void setNextLogFaceMethod(MethodCache* m) { nextLogFaceMethod.store(m); }
  void setNextOptimizeMethod(MethodCache* m) { nextOptimizeMethod.store(m); }

  // The method's code changed: forget the memo of original indexes and the
  // parsed-instruction key, and take segments again.
  void invalidate();
  static void invalidateCache() { _cacheValidityTime.fetch_add(1); }
  static int32_t cacheValidityTime() { return _cacheValidityTime.load(); }

  // Held by a run-time instrumentation of this method (spin lock, 3 ms).
  void lockInstrumentation();
  void unlockInstrumentation() { instrumentationState_.store(0, std::memory_order_release); }

  // ---- What a frame of this method is to the relevant-frame search ----
  // Learnt from the JVM once and kept for the method's life: whether the
  // method is native, and whether its declaring class is a class loader.
  // kOther promises only that neither holds and that owner() is the
  // class's record; whether the frame is relevant is read from the
  // owner's filter answers at every ask, never kept here.
  enum class FrameKind : uint8_t { kUnknown, kNative, kLoader, kOther };
  FrameKind frameKind() const { return frameKind_.load(std::memory_order_acquire); }
  void setFrameKind(FrameKind kind) { frameKind_.store(kind, std::memory_order_release); }

  // ---- Identity ----
  ClassCache* owner() const { return owner_; }
  MethodCache* originalCache() const { return original_; }
  const char* name() const { return name_; }
  const char* desc() const { return desc_; }
  uint64_t nameHash() const { return nameHash_; }
  uint64_t descHash() const { return descHash_; }
  long long methodKey() const { return methodKey_; }
  long long creationTime() const { return creationTime_; }

  // The marker of an array being computed (only bit 63 set).
  static uint16_t* computing() { return reinterpret_cast<uint16_t*>(uintptr_t{1} << 63); }
  static constexpr useconds_t SLEEP_US = 3000;

 private:
  void init(const char* name, const char* desc, long long methodKey);
  void setIdentity(const char* name, const char* desc);
  struct Scanners;
  static Scanners& scanners();
  // wordsPerEntry: the words each counted entry takes after the count.
  void computeOnce(std::atomic<uint16_t*>& slot, bool& owned, Scanner scanner, int wordsPerEntry,
                   Zor::Method& method);
  static const uint16_t* published(const std::atomic<uint16_t*>& slot) {
    uint16_t* p = slot.load(std::memory_order_acquire);
    return p == computing() ? nullptr : p;
  }
  static const uint16_t* await(const std::atomic<uint16_t*>& slot);
  MethodCache* marksHolder() { return original_ != nullptr ? original_ : this; }
  const MethodCache* marksHolder() const { return original_ != nullptr ? original_ : this; }

  static std::atomic<int32_t> _cacheValidityTime;

  // ---- Fields (in this order) ----
  ClassCache* owner_ = nullptr;
  MethodCache* original_ = nullptr;
  const char* name_ = "";
  const char* desc_ = "";
  uint64_t nameHash_ = 0;
  uint64_t descHash_ = 0;
  long long methodKey_ = 0;
  Segments segments_;
  std::atomic<int32_t> segmentsVersion_{0};
  std::atomic<uint16_t*> finallySegments_{nullptr};
  bool finallySegmentsOwned_ = false;
  std::atomic<uint16_t*> swallowLocations_{nullptr};
  bool swallowLocationsOwned_ = false;
  GrowableLocationsMap locations_;
  std::atomic<int32_t> parsedInstruction_{-1};
  std::atomic<int64_t> contextHash_{0};
  std::atomic<int64_t> weakContextHash_{0};
  std::atomic<int32_t> reqInvId_{0};
  std::atomic<int32_t> logFace_{0};

 public:
  std::atomic<MethodCache*> nextMethod{invalid()};
  std::atomic<MethodCache*> nextContextMethod{invalid()};
  std::atomic<MethodCache*> nextReqInvMethod{invalid()};
  std::atomic<MethodCache*> nextOptimizeMethod{invalid()};
  std::atomic<MethodCache*> nextLogFaceMethod{invalid()};

 private:
  std::atomic<LogFaceData*> logFaceData_{nullptr};
  std::atomic<int32_t> instrumentationState_{0};
  std::atomic<FrameKind> frameKind_{FrameKind::kUnknown};
  long long creationTime_ = 0;
  // Whether name_ and desc_ are this cache's own copies.
  bool ownsNames_ = false;
};
