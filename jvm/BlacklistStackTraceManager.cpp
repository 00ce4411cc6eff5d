/*
 * Counts marks per stack hash and hands newly blacklisted and expired hashes to Java in batches.
 * The mark that reaches the threshold queues the hash as pending, and unmark requests are queued
 * as well. handlePending drains both queues, files new hashes in buckets keyed by expiry time,
 * collects the buckets that are due, resets their counters and publishes both lists in one call.
 * Marking threads touch just the counters and queues; the buckets and the exempt set are changed
 * by the publishing thread.
 */
#include "jvm/BlacklistStackTraceManager.h"

#include "jvm/Array.h"
#include "jvm/Configuration.h"
#include "jvm/ContextState.h"
#include "jvm/VMInstance.h"
#include "platform/TimerUtil.h"

#include <unistd.h>

#include <atomic>
#include <string>

namespace Zor {

namespace Classes {
const std::vector<Member>& __BST::members() {
  static const std::vector<Member> list = {ZOR_ROW_MEMBERS(ZOR_BST_ROWS)};
  return list;
}
}  // namespace Classes

namespace {

constexpr useconds_t kCasRetryMicros = 3000;

// Counter accesses here all go through this view, so increments and the reset in handlePending
// cannot overwrite each other.
std::atomic<unsigned int>* atomicCount(unsigned int* cell) {
  // The storage map keeps a value's address until its key is removed (never,
  // for mark counts), and marking threads change it concurrently.
  return reinterpret_cast<std::atomic<unsigned int>*>(cell);
}

}  // namespace

BlacklistStackTraceManager* BlacklistStackTraceManager::instance() {
  // Never destroyed: the worker thread may publish while the process exits.
  static BlacklistStackTraceManager* manager = new BlacklistStackTraceManager();
  return manager;
}

bool BlacklistStackTraceManager::init(Context* ctx) {
  if (Classes::__BST::_initialized) return true;
  return Classes::__BST::initialize(ctx);
}

void BlacklistStackTraceManager::markStackHash(long long hash) {
  if (hash == 0) return;
  const auto key = static_cast<unsigned long long>(hash);
  unsigned int* count = markCounts_.find(key);
  if (count == nullptr) {
    VM::Instance::inst()->zorInfo("BSTM: Marking stack hash: " + std::to_string(hash) + " for the first time",
                                  false);
    count = markCounts_.add(key);
    if (count == nullptr) return;
  }
  // fetch_add returns the value before the addition, so the mark that sees 99 is the hundredth and
  // queues the hash. Later marks see 100 or more and do not queue it again until expiry resets the
  // counter.
  if (atomicCount(count)->fetch_add(1) == kMarksToBlacklist - 1) pending_.add(key);
}

void BlacklistStackTraceManager::unmarkStackHash(long long hash) {
  if (hash == 0) return;
  // Queued because exempt_ is a plain set without a lock; handlePending fills it.
  unmarkRequests_.add(static_cast<unsigned long long>(hash));
}

unsigned int BlacklistStackTraceManager::marks(long long hash) {
  unsigned int* count = markCounts_.find(static_cast<unsigned long long>(hash));
  return count != nullptr ? atomicCount(count)->load() : 0;
}

size_t BlacklistStackTraceManager::blacklisted() const {
  size_t n = 0;
  for (const auto& bucket : expiryBuckets_) n += bucket.second.size();
  return n;
}

void BlacklistStackTraceManager::handlePending(Context* ctx) {
  handlePending(ctx, ZizoDude::TimerUtil::epochTimeMillis());
}

void BlacklistStackTraceManager::handlePending(Context* ctx, long long now) {
  // Without the binding nothing is drained, so queued hashes wait for a later call.
  if (!Classes::__BST::_initialized) return;
  if (timeout_ < 0) timeout_ = VM::Instance::inst()->config()->blacklistStackHashTimeout();
  if (!timeoutLogged_) {
    timeoutLogged_ = true;
    VM::Instance::inst()->zorInfo("BSTM: Stack hash timeout: " + std::to_string(timeout_) + "ms", false);
  }

  // Exemptions are taken first, so a hash both unmarked and pending in this round is not
  // published.
  if (!unmarkRequests_.isEmpty()) {
    ZizoDude::LocalStorageMap::Map unmarked;
    unmarkRequests_.flushInto(unmarked);
    for (const auto& entry : unmarked) exempt_.insert(static_cast<long long>(entry.first));
  }

  std::vector<long long> added;
  // With now at 1000000 and a time-out of 600000 ms the bucket key is 1600000, and Java is told 10
  // minutes.
  const long long expiry = now + timeout_;
  if (!pending_.isEmpty()) {
    ZizoDude::LocalStorageMap::Map moved;
    pending_.flushInto(moved);
    std::vector<long long>& bucket = expiryBuckets_[expiry];
    for (const auto& entry : moved) {
      const auto hash = static_cast<long long>(entry.first);
      if (exempt_.count(hash) != 0) continue;
      bucket.push_back(hash);
      added.push_back(hash);
    }
    if (bucket.empty()) expiryBuckets_.erase(expiry);
  }

  std::vector<long long> removed;
  // The map is ordered by expiry, so the walk ends at the first bucket still in the future. Due
  // buckets stay in the map until after publishing, so a failed array allocation leaves them to be
  // collected again.
  for (auto it = expiryBuckets_.begin(); it != expiryBuckets_.end() && it->first <= now; ++it) {
    for (long long hash : it->second) {
      if (exempt_.count(hash) != 0) continue;
      removed.push_back(hash);
      // A failed exchange reloads seen with the current value, so the next attempt tests against
      // that.
      unsigned int* count = markCounts_.find(static_cast<unsigned long long>(hash));
      if (count == nullptr) continue;
      // Marking threads may be counting it up meanwhile.
      unsigned int seen = atomicCount(count)->load();
      while (!atomicCount(count)->compare_exchange_strong(seen, 0)) usleep(kCasRetryMicros);
    }
  }

  if (added.empty() && removed.empty()) return;
  Array<Long> addedArray(ctx, static_cast<int>(added.size()), false);
  Array<Long> removedArray(ctx, static_cast<int>(removed.size()), false);
  if (addedArray == Null || removedArray == Null) {
    VM::Instance::inst()->zorError("BSTM: Failed to initialize array for Blacklist Stack Trace Manager",
                                   false);
    // The hashes taken out of pending this time go back, to be published by
    // a later call; left in their bucket they would expire and be reported
    // as removed without ever having been reported as added.
    auto bucket = expiryBuckets_.find(expiry);
    if (bucket != expiryBuckets_.end() && !added.empty()) {
      // New hashes were appended last, so cutting the tail removes just those: a bucket of 5 with
      // 2 added returns to 3.
      bucket->second.resize(bucket->second.size() - added.size());
      if (bucket->second.empty()) expiryBuckets_.erase(bucket);
    }
    for (long long hash : added) pending_.add(static_cast<unsigned long long>(hash));
    return;
  }
  addedArray.copyFrom(reinterpret_cast<const jlong*>(added.data()), static_cast<int>(added.size()));
  removedArray.copyFrom(reinterpret_cast<const jlong*>(removed.data()), static_cast<int>(removed.size()));
  auto* publish = static_cast<StaticVoidMethod*>(Classes::__BST::methods[Classes::__BST::kUpdateBlacklist]);
  (*publish)(ctx, addedArray.reference(), removedArray.reference(),
             static_cast<jint>(timeoutMinutes(timeout_)));
  ContextState::clearError(ctx);
  // upper_bound gives the first key above now, so a bucket keyed exactly now goes too, as in the
  // loop above.
  expiryBuckets_.erase(expiryBuckets_.begin(), expiryBuckets_.upper_bound(now));
}

}  // namespace Zor
