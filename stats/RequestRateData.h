#pragma once

#include <cstdint>
#include <mutex>

// One request key's daily snapshot budget: at most maxPerDay admissions per
// UTC day, the later ones of a day spaced 86400000 / maxPerDay ms apart (the
// first two of a window may come together).
//
// Every hit of the key runs updateHit on its own application thread, and the
// collector's reset requests run reset on the sender thread; each operation
// reads and then writes several members, so one small lock per key makes
// each call whole. It is held for a few comparisons and stores, never across
// a call out, and keys never share one.
class RequestRateData {
 public:
  // A window starting now (the epoch clock).
  RequestRateData();
  // A window starting at `now` (epoch milliseconds, UTC).
  explicit RequestRateData(long long now);
  RequestRateData(const RequestRateData&) = delete;
  RequestRateData& operator=(const RequestRateData&) = delete;

  // A new window at `now` with the configured budget.
  void reset(long long now);
  // Whether a hit at `now` may take a snapshot; counts it when it may.
  bool updateHit(long long now);
  // Gives back one admission (never below 0); the spacing stays.
  void decreaseHitCount();

  int32_t maxPerDay() const;
  long long windowEnd() const;
  long long nextAllowed() const;
  int32_t windowCount() const;
  bool firstInWindow() const;

  // AgentSettings::maxSnapshotsPerDay of the application's settings, read at
  // each window start; a test sets its own.
  static int32_t (*maxSnapshotsPerDay)();
  static void useConfiguredMaximum();

 private:
  void startWindow(long long now);

  mutable std::mutex lock_;
  int32_t maxPerDay_ = 0;
  long long windowEnd_ = 0;
  long long nextAllowed_ = 0;
  int32_t windowCount_ = 0;
  bool firstInWindow_ = true;
};
