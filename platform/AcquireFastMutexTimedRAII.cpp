#include "platform/AcquireFastMutexTimedRAII.h"

#include <chrono>

namespace ZizoDude {

AcquireFastMutexTimedRAII::AcquireFastMutexTimedRAII(std::timed_mutex* mutex, long long timeoutMs)
    : mutex(mutex) {
  lock(timeoutMs);
}

AcquireFastMutexTimedRAII::~AcquireFastMutexTimedRAII() {
  unlock();
}

bool AcquireFastMutexTimedRAII::lock(long long timeoutMs) {
  if (held) return held;
#if defined(__SANITIZE_THREAD__)
  // GCC 12's ThreadSanitizer does not intercept pthread_mutex_clocklock, which
  // try_lock_for uses on the steady clock, and then reports every unlock as
  // the unlock of a free mutex. The wall-clock form goes through the
  // intercepted pthread_mutex_timedlock. Production keeps the steady clock,
  // so a clock step cannot stretch the wait.
  held = mutex->try_lock_until(std::chrono::system_clock::now() + std::chrono::milliseconds(timeoutMs));
#else
  held = mutex->try_lock_for(std::chrono::milliseconds(timeoutMs));
#endif
  return held;
}

void AcquireFastMutexTimedRAII::unlock() {
  if (held) {
    mutex->unlock();
    held = false;
  }
}

}  // namespace ZizoDude
