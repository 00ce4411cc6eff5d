#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <set>
#include <string>
#include <utility>

#include "core/RecordingLock.h"
#include "hits/RecordingLocationCalculator.h"

// Whether hits may be recorded at this moment: the lock of hit recording
// (core/RecordingLock.h), shared by every application thread that records a
// hit and taken exclusively by the rare operations that must not run while
// any hit is being recorded (a data-redaction swap, the one-time field-offset
// resolution of the well-known JDK classes, the worker's retransformation
// batches).
//
// A hit that comes while one of them holds the lock waits for it, up to
// HIT_WAIT_MS, and is recorded after it with everything it would have had.
// Past the bound it is dropped: counted (droppedHits) and told in a
// throttled warning, never silently. The bound keeps an application thread
// from waiting on the agent for longer than a user would accept, and ends
// the wait when the exclusive holder needs something the waiting thread
// holds (a class loader's monitor, a class it initialises).
class RecordingStateManager {
 public:
  static constexpr uint64_t WRITER_BIT = RecordingLock::WRITER_BIT;
  // How long a hit waits for an exclusive holder. A retransformation batch
  // lets waiting hits in between its classes, so a hit waits for one
  // class's retransformation, not for the batch: a few milliseconds on a
  // quiet machine; at a load of 18 on 8 cores, 8 throwing threads waited
  // 16 ms at the median and about 1% of them the whole bound. A waiting
  // thread woken at the bound on such a machine ran again up to 23 ms
  // later, which an 80 ms bound carried past 100 ms; the rest to 100 ms is
  // left for that.
  static constexpr int HIT_WAIT_MS = 60;

  // `settings`: what the location calculator reads (null: its switches off);
  // it must outlive the manager.
  explicit RecordingStateManager(const SettingsReader* settings = nullptr);
  RecordingStateManager(const RecordingStateManager&) = delete;
  RecordingStateManager& operator=(const RecordingStateManager&) = delete;

  // Shared acquisition for one hit: true when the caller now holds the lock
  // and must call hitUnlock() once. False without waiting on the thread that
  // holds the lock exclusively (the agent's own work); false after waiting
  // the whole bound, with the hit counted as dropped.
  bool hitLock();
  // Releases one shared hold.
  void hitUnlock() { lock_.unlockShared(); }
  // The lock, for exclusive users (RecordingLock::Exclusive).
  RecordingLock& getLock() { return lock_; }
  // Hits dropped after waiting the whole bound, since the start.
  long long droppedHits() const { return dropped_.load(); }
  // The bound of hitLock's wait; tests give a shorter or longer one.
  void setWaitBound(std::chrono::nanoseconds bound) { waitBound_.store(bound.count()); }

  RecordingLocationCalculator& locationCalculator() { return locationCalculator_; }
  // Whether another native JVM agent was given on the command line. Worked
  // out at the first call: the application object (and this manager with
  // it) is built before the start-up parses the JVM's command line, and the
  // first reader is the registration, well after that.
  bool isAnotherNativeAgentPresent();
  // True at the first non-empty native agent path that does not contain
  // "Quenta" (the agent's own loader); empty entries are skipped.
  static bool otherNativeAgentsPresent();
  static bool otherNativeAgentsPresent(const std::set<std::pair<std::string, std::string>>& nativeAgents);
  // Switched off once, after the agent's post-initialisation step.
  void disableTransformations();
  bool transformationsEnabled() const { return transformationsEnabled_.load(); }

 private:
  RecordingLocationCalculator locationCalculator_;
  RecordingLock lock_;
  std::atomic<int64_t> waitBound_{std::chrono::nanoseconds(std::chrono::milliseconds(HIT_WAIT_MS)).count()};
  std::atomic<long long> dropped_{0};
  // -1 until the first isAnotherNativeAgentPresent(), then 0 or 1.
  std::atomic<int> anotherNativeAgentPresent_{-1};
  std::atomic<bool> transformationsEnabled_{true};
};
