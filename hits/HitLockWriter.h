#pragma once

#include <mutex>

// The writer side of the hit lock, held for one scope by the operations that
// must not run while a hit is being recorded.
//
// Least form: serialises the exclusive users with one process-wide mutex;
// no hit takes the lock yet. Replaced by the recording state's exclusive
// lock when hit recording lands.
class HitLockWriter {
 public:
  HitLockWriter() { mutex().lock(); }
  ~HitLockWriter() { mutex().unlock(); }
  HitLockWriter(const HitLockWriter&) = delete;
  HitLockWriter& operator=(const HitLockWriter&) = delete;

 private:
  static std::mutex& mutex() {
    static std::mutex writers;
    return writers;
  }
};
