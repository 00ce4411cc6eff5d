#pragma once

#include <mutex>

namespace ZizoDude {

// Scope guard that takes a timed mutex for at most a given time, so that a
// consumer never blocks behind a producer for longer than it can afford.
class AcquireFastMutexTimedRAII {
 public:
  AcquireFastMutexTimedRAII(std::timed_mutex* mutex, long long timeoutMs);
  ~AcquireFastMutexTimedRAII();
  AcquireFastMutexTimedRAII(const AcquireFastMutexTimedRAII&) = delete;
  AcquireFastMutexTimedRAII& operator=(const AcquireFastMutexTimedRAII&) = delete;

  // When not held, tries again for up to `timeoutMs`; returns whether held.
  bool lock(long long timeoutMs);
  void unlock();
  bool isHeld() const { return held; }

 private:
  std::timed_mutex* const mutex;
  bool held = false;
};

}  // namespace ZizoDude
