#include "platform/AcquireFastMutexTimedRAII.h"

#include <chrono>

namespace ZizoDude {

AcquireFastMutexTimedRAII::AcquireFastMutexTimedRAII(std::timed_mutex* mutex, long long timeoutMs)
    : mutex(mutex) {
  lock(timeoutMs);
}

AcquireFastMutexTimedRAII::~AcquireFastMutexTimedRAII() { unlock(); }

bool AcquireFastMutexTimedRAII::lock(long long timeoutMs) {
  if (!held) held = mutex->try_lock_for(std::chrono::milliseconds(timeoutMs));
  return held;
}

void AcquireFastMutexTimedRAII::unlock() {
  if (held) {
    mutex->unlock();
    held = false;
  }
}

}  // namespace ZizoDude
