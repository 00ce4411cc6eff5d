#pragma once

// A reader/writer spin lock in one 32-bit word, small enough to embed in
// every map and slot table. Non-negative: the number of readers inside. Sign
// bit set: a writer holds the lock or waits for the readers still counted in
// the low bits to leave. A waiting writer keeps new readers out, so a steady
// stream of readers cannot starve it. Waiters sleep 1 microsecond on every
// 20th failed attempt: the sections guarded are a few map operations long.

#include <atomic>

namespace ZizoDude {

class LockFreeRWLock {
 public:
  void lockShared();
  void unlockShared();
  void lockExclusive();
  void unlockExclusive();

  // The lock word, for diagnostics.
  int word() const { return word_.load(std::memory_order_acquire); }

 private:
  std::atomic<int> word_{0};
};

// Holds a LockFreeRWLock shared for one scope.
class SharedLockFreeGuard {
 public:
  explicit SharedLockFreeGuard(LockFreeRWLock& lock) : lock_(lock) { lock_.lockShared(); }
  ~SharedLockFreeGuard() { lock_.unlockShared(); }
  SharedLockFreeGuard(const SharedLockFreeGuard&) = delete;
  SharedLockFreeGuard& operator=(const SharedLockFreeGuard&) = delete;

 private:
  LockFreeRWLock& lock_;
};

// Holds a LockFreeRWLock exclusively for one scope.
class ExclusiveLockFreeGuard {
 public:
  explicit ExclusiveLockFreeGuard(LockFreeRWLock& lock) : lock_(lock) { lock_.lockExclusive(); }
  ~ExclusiveLockFreeGuard() { lock_.unlockExclusive(); }
  ExclusiveLockFreeGuard(const ExclusiveLockFreeGuard&) = delete;
  ExclusiveLockFreeGuard& operator=(const ExclusiveLockFreeGuard&) = delete;

 private:
  LockFreeRWLock& lock_;
};

}  // namespace ZizoDude
