#pragma once

#include <atomic>
#include <cstdint>

// The periodic poll, offered by the watchdog every iteration.
//
// Least form: it only notes the offer; polling the collector and handling
// its reply come with the periodic poll, which replaces this class.
class PeriodicPoller {
 public:
  void poll(int64_t iteration) {
    lastIteration_.store(iteration);
    offers_.fetch_add(1);
  }
  int64_t lastIteration() const { return lastIteration_.load(); }
  int64_t offers() const { return offers_.load(); }

 private:
  std::atomic<int64_t> lastIteration_{-1};
  std::atomic<int64_t> offers_{0};
};
