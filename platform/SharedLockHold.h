#pragma once

#include <shared_mutex>

// Owns one shared acquisition of a reader-writer lock that the creator has
// already taken, and gives it back on destruction. A null lock means nothing
// is held. Container iterators carry one, so that deleting an iterator can
// never release more (or less) than the acquisition it was born with.
class SharedLockHold {
 public:
  explicit SharedLockHold(std::shared_mutex* adopted) noexcept : lock(adopted) {}
  ~SharedLockHold() {
    if (lock != nullptr) lock->unlock_shared();
  }
  SharedLockHold(const SharedLockHold&) = delete;
  SharedLockHold& operator=(const SharedLockHold&) = delete;

  // Takes a new shared acquisition of `lock` and hands it to the result.
  static std::shared_mutex* acquire(std::shared_mutex& lock) {
    lock.lock_shared();
    return &lock;
  }

 private:
  std::shared_mutex* const lock;
};
