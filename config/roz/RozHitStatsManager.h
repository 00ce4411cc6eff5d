#pragma once

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "config/hits/ExceptionContextKey.h"
#include "config/roz/FixedHashKeys.h"
#include "platform/ConcurrentMap.h"
#include "platform/ConcurrentSet.h"
#include "platform/LockFreeRWLock.h"
#include "protocol/RequestKeyComparator.h"
#include "protocol/messages/Key.pb.h"

namespace Zor {
class Context;
class Thread;
}  // namespace Zor

// The capture engine's hit counts, which its Java side keeps per hash key in
// every thread's tables, brought into the agent: collected from all live
// threads by one Java call every fifth worker iteration, taken from each
// ending thread into a lock-free table, and added up per hash key until the
// hit statistics take them for a report. It also hands the collector's
// snapshot resets to the Java side as hash keys, keeps the hash keys of hits
// the native hit path filtered out, and links tiny keys to Java-side hits.
class RozHitStatsManager {
 public:
  // The Java side: the agent's classes HS and TKM and the agent's fields of
  // java.lang.Thread. One seam, so the counting can be tested without a JVM.
  class JavaSide {
   public:
    // collect's answers besides a reply length.
    static constexpr long long kNoThreads = -2;
    static constexpr long long kNoReply = -1;

    virtual ~JavaSide() = default;
    // HS.rHC over an array of every live thread, with the hash keys that
    // takeKeys() hands out (called only once the thread array exists) as a
    // long array, null when there are none. keyArrayFailed: there were keys
    // and their array could not be made (the call went on without them).
    // Copies the reply's first min(length, capacity) elements into buffer.
    // Returns the reply's length, kNoThreads when the thread array could not
    // be made (nothing called), kNoReply for a null reply.
    virtual long long collect(Zor::Context* ctx, const std::function<std::vector<long long>()>& takeKeys,
                              bool& keyArrayFailed, int64_t* buffer, long long capacity) = 0;
    // The ending thread's two tables (hCT$, then sHS$) read pair by pair
    // through HS.gAR, each handed to `table` (a null table is skipped), with
    // the thread's table counters stepped around them.
    virtual void endedThreadTables(Zor::Thread& thread,
                                   const std::function<void(const int64_t* table, int length)>& table) = 0;
    // Copies the first min(length, capacity) elements of HS.gT; their count,
    // or -1 when the table cannot be read.
    virtual long long globalTable(Zor::Context* ctx, int64_t* buffer, long long capacity) = 0;
    // TKM.mHWNTK.
    virtual void markFilteredHashKey(Zor::Context* ctx, long long hashKey) = 0;
    // TKM.utl by hit index (hitIndex >= 0), else or when it answers false
    // TKM.aHTK by hash key, with pRET$ set around the calls; nothing when an
    // error is pending on the context.
    virtual void updatePendingTinyLink(Zor::Context* ctx, long long hashKey, int hitIndex,
                                       const signed char* tinyKey, int tinyKeySize) = 0;
    // TKM.fHTK with pRET$ set around it; nothing when an error is pending on
    // the context (it is cleared). True when the call ran and returned
    // normally.
    virtual bool fixateHashKey(Zor::Context* ctx, long long hashKey) = 0;
    // TKM.hkG, the generation of the Java table of hash keys, into
    // generation. False when it cannot be read (no binding, or an error
    // pending on the context, which fixateHashKey then meets): every key is
    // then handed over.
    virtual bool hashKeysGeneration(Zor::Context* ctx, long long& generation) {
      (void)ctx;
      (void)generation;
      return false;
    }
  };

  // With the JNI Java side; no tables until init().
  RozHitStatsManager();
  explicit RozHitStatsManager(std::unique_ptr<JavaSide> java);
  ~RozHitStatsManager();
  RozHitStatsManager(const RozHitStatsManager&) = delete;
  RozHitStatsManager& operator=(const RozHitStatsManager&) = delete;

  // The thread memory mode 0 to 3 sizes the tables (4096 buckets of 4
  // entries up to 32768 of 8); any other mode is warned about ("NHM: invalid
  // thread.mem.mode. Falling back to default.") and taken as 0.
  void init(int32_t threadMemMode);

  // Worker thread (the "NHS" task) and VM death: the counts of all live
  // threads and of the threads that ended since, added to the totals.
  void resetHitCounts(Zor::Context* ctx);
  // An ending thread: its tables into the ended-threads table.
  void addEndedThreadStats(Zor::Thread& thread);
  // The totals since the last call, exchanged with `counts` (pass it empty).
  void compileStats(std::map<ExceptionContextKey, long long>& counts);
  // Empties the totals.
  void resetStats();

  void addFilteredException(Zor::Context* ctx, long long hashKey);
  void printFilteredExceptionsStats(Zor::Context* ctx);

  // The collector asked to reset the key's snapshot state: its latest hash
  // key goes to the Java side with the next collection.
  void requestResetSnapshot(const Key::PRequestKeyV5& key);
  void mapRequestKeyToHashKey(const Key::PRequestKeyV5& key, long long hashKey);
  bool requestKeyToHitHash(const Key::PRequestKeyV5& key, long long* hashKey);

  // For the diagnostics line: buckets of the Java global table, and how many
  // are full and occupied (all bits set in both when the table is unread).
  void globalTableStats(Zor::Context* ctx, unsigned* total, unsigned* full, unsigned* occupied);

  // The tiny key (21 bytes) of the hit at hitIndex, else for the hash key.
  void updatePendingTinyLink(Zor::Context* ctx, long long hashKey, int hitIndex, const signed char* tinyKey);
  // A hit of the key was handled without a tiny key: TKM.fHTK, unless it was
  // already given the key since the Java table's generation last moved (it
  // would find the key handled and do nothing).
  void fixateHashKey(Zor::Context* ctx, long long hashKey);

  // Steps of resetHitCounts and addEndedThreadStats: the first `length`
  // elements of the reply buffer (element 0 the pair count, then the pairs)
  // and the drained ended-threads table into the totals; one thread table
  // of (hash key, count) pairs into the ended-threads table.
  void populateExceptionCountMap(long long length);
  void addEndedThreadStatsInternal(const int64_t* table, int length);

  bool initialized() const { return tableLongs_ > 0; }
  int32_t threadMemMode() const { return threadMemMode_; }
  int32_t numBuckets() const { return numBuckets_; }
  int32_t numEntries() const { return numEntries_; }
  int32_t tableLongs() const { return tableLongs_; }
  // Pending snapshot resets, for tests and diagnostics.
  int pendingSnapshotResets() const { return pendingSnapshotResets_.size(); }

  // The size of a tiny key handed to updatePendingTinyLink.
  static constexpr int kTinyKeySize = 21;
  // Elements of a per-thread table: 512 pairs.
  static constexpr int kThreadTableLongs = 1024;

 private:
  std::unique_ptr<JavaSide> java_;
  // Serialises the users of the two scratch buffers: the worker's tasks, and
  // VM death's last collection, which may start while the worker, told to
  // stop, still finishes its iteration.
  std::mutex scratchLock_;
  // The tables (1 MiB in the smallest mode) come zeroed from calloc: glibc
  // maps blocks this large fresh, already zero, so a page is faulted in only
  // when a table first uses it. Zeroing them by hand took some 45 ms of every
  // JVM start.
  struct FreeDeleter {
    void operator()(void* memory) const { std::free(memory); }
  };
  template <typename T>
  using ZeroedArray = std::unique_ptr<T[], FreeDeleter>;
  template <typename T>
  static ZeroedArray<T> zeroedArray(size_t count);
  ZeroedArray<int64_t> globalTableCopy_;
  ZeroedArray<int64_t> replyBuffer_;
  ZeroedArray<std::atomic<uint64_t>> endedThreadsTable_;
  // An entry is a key word and a count word: no single atomic step moves
  // both. Ending threads add under it shared (among themselves the words'
  // atomics suffice); the drain takes it exclusively, so it never frees an
  // entry between an adder's look at the key and its add to the count,
  // which left that count behind an empty key, where it was lost or went to
  // the next key to claim the entry. A waiting drain keeps new adders out.
  ZizoDude::LockFreeRWLock endedThreadsLock_;
  std::mutex statsLock_;
  std::map<ExceptionContextKey, long long> exceptionCounts_;
  ConcurrentSet<long long> filteredExceptions_;
  ConcurrentSet<long long> pendingSnapshotResets_;
  ConcurrentMap<Key::PRequestKeyV5, long long, CompleteRequestKeyComparator> requestKeyToHash_;
  FixedHashKeys fixedHashKeys_;
  int32_t threadMemMode_ = 0;
  int32_t numBuckets_ = 0;
  int32_t numEntries_ = 0;
  int32_t bucketStride_ = 0;
  int32_t tableLongs_ = 0;
};
