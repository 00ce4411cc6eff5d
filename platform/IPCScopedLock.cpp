#include "platform/IPCScopedLock.h"

#include "platform/StdException.h"

namespace {
// A negative time-out would turn into an enormous unsigned one.
unsigned long long toTimeout(long ms) {
  return ms < 0 ? 0ULL : static_cast<unsigned long long>(ms);
}
}  // namespace

IPCScopedLock::IPCScopedLock(IPCLock& lock) : lock_(lock), locked_(false) {
  locked_ = lock_.lockImpl() == 0;
}

IPCScopedLock::IPCScopedLock(IPCLock& lock, long ms) : lock_(lock), locked_(false) {
  locked_ = lock_.lockImpl(toTimeout(ms));
}

IPCScopedLock::~IPCScopedLock() {
  if (!locked_) return;
  try {
    lock_.unlockImpl();
  } catch (...) {
    // Nothing may leave a destructor; the descriptor's close releases the
    // lock in the end anyway.
  }
}

void IPCScopedLock::throwIfLocked() const {
  if (locked_) throw StdException("Can't lock a lock which is locked");
}

int IPCScopedLock::lock() {
  throwIfLocked();
  const int result = lock_.lockImpl();
  locked_ = result == 0;
  return result;
}

bool IPCScopedLock::lock(long ms) {
  throwIfLocked();
  locked_ = lock_.lockImpl(toTimeout(ms));
  return locked_;
}

bool IPCScopedLock::try_lock() {
  throwIfLocked();
  locked_ = lock_.tryLockImpl();
  return locked_;
}

int IPCScopedLock::unlock() {
  if (!locked_) throw StdException("Can't unlock a lock which is unlocked");
  const int result = lock_.unlockImpl();
  locked_ = false;
  return result;
}
