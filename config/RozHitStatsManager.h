#pragma once

#include <cstdint>

namespace Zor {
class Context;
class Thread;
}  // namespace Zor

// ---------------------------------------------------------------------------
// Least form of the capture engine's hit-statistics manager: it keeps the
// thread memory mode that sizes its tables but allocates no tables and keeps
// no counts. Replaced, not wrapped, when the statistics subsystem lands.
// ---------------------------------------------------------------------------
class RozHitStatsManager {
 public:
  // Without tables until init().
  RozHitStatsManager() = default;
  RozHitStatsManager(const RozHitStatsManager&) = delete;
  RozHitStatsManager& operator=(const RozHitStatsManager&) = delete;

  // The thread memory mode 0 to 3 selects the size of the tables; any other
  // mode is warned about ("NHM: invalid thread.mem.mode. Falling back to
  // default.") and taken as 0.
  void init(int32_t threadMemMode);
  // Logs the counts of exceptions the capture engine filtered out (none in
  // this form).
  void printFilteredExceptionsStats(Zor::Context* context);
  // Keeps the hit counts of a thread that ends (none in this form).
  void addEndedThreadStats(Zor::Thread&) {}
  // Starts the next counting period of the per-location hit counts (none in
  // this form).
  void resetHitCounts(Zor::Context*) {}

  bool initialized() const { return initialized_; }
  int32_t threadMemMode() const { return threadMemMode_; }

 private:
  bool initialized_ = false;
  int32_t threadMemMode_ = 0;
};
