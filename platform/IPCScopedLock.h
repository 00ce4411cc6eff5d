#pragma once

#include "platform/IPCLock.h"

// Holds an IPCLock for a scope. `locked` says whether this scope holds the
// lock now; only a lock that was really obtained is released again.
class IPCScopedLock {
 public:
  // Blocks until the lock is held. When flock fails (a bad descriptor, no
  // locks on the file system) the scope does not hold the lock: check
  // isLocked().
  explicit IPCScopedLock(IPCLock& lock);
  // Tries for up to ms milliseconds; check isLocked() afterwards.
  IPCScopedLock(IPCLock& lock, long ms);
  ~IPCScopedLock();
  IPCScopedLock(const IPCScopedLock&) = delete;
  IPCScopedLock& operator=(const IPCScopedLock&) = delete;

  // Each of the three throws StdException "Can't lock a lock which is locked"
  // while this scope holds the lock.
  // Blocking; the flock result (0 when held).
  int lock();
  // Timed; true when held.
  bool lock(long ms);
  // One attempt; true when held.
  bool try_lock();
  // The flock result; throws "Can't unlock a lock which is unlocked" when the
  // scope does not hold the lock.
  int unlock();

  bool isLocked() const { return locked_; }

 private:
  void throwIfLocked() const;

  IPCLock& lock_;
  bool locked_;
};
