#pragma once

// Puts a limit on the time an application thread spends building the
// snapshot of one hit: a hit whose processing took longer than the
// threshold is abandoned, and its thread is excluded from snapshot
// processing for a time-out (kept in the thread's "pST$" field). Without
// both capture-engine settings positive nothing is ever abandoned.

#include <cstdint>

namespace Zor {
class Thread;
namespace Classes {
struct Thread;
}
}  // namespace Zor

class SnapshotProcessingManager {
 public:
  SnapshotProcessingManager() = default;
  ~SnapshotProcessingManager() = default;
  SnapshotProcessingManager(const SnapshotProcessingManager&) = delete;
  SnapshotProcessingManager& operator=(const SnapshotProcessingManager&) = delete;

  // Reads "roz-snapshot-duration-threshold" and "roz-snapshot-duration-
  // timeout" once, at start-up; enabled when both are above 0.
  void initSnapshotDurationThreshold();
  // Whether the hit that thread started processing at startMillis (epoch
  // milliseconds) is to be abandoned: while the thread is excluded, or when
  // the processing has taken longer than the threshold (which then excludes
  // the thread). Never for a start of 0 or less.
  bool handleExceededDurationThreshold(Zor::Thread& thread, int64_t startMillis);
  // Whether now - startMillis is above the threshold.
  bool shouldLockThread(int64_t startMillis) const;
  // Excludes the thread until now + time-out.
  void lockThread(Zor::Classes::Thread& thread);

  bool enabled() const { return enabled_; }
  int64_t threshold() const { return threshold_; }
  int32_t timeout() const { return timeout_; }

 private:
  bool enabled_ = false;
  int64_t threshold_ = 0;
  int32_t timeout_ = 0;
};
