#pragma once

#include <atomic>
#include <cstdint>

// One request key's hit counts since they were last zeroed: every hit that
// reached admission, and those the hit handler decided to handle. Each
// change is one atomic read-modify-write, so hits of one key on many threads
// are counted exactly. No floor: a decrement after a reset reports -1.
class RequestHitStats {
 public:
  RequestHitStats() = default;
  RequestHitStats(const RequestHitStats&) = delete;
  RequestHitStats& operator=(const RequestHitStats&) = delete;

  int32_t totalCount() const { return total_.load(std::memory_order_relaxed); }
  int32_t handledCount() const { return handled_.load(std::memory_order_relaxed); }
  int32_t incrementTotalCount() { return total_.fetch_add(1) + 1; }
  int32_t incrementHandledCount() { return handled_.fetch_add(1) + 1; }
  int32_t decrementTotalCount() { return total_.fetch_sub(1) - 1; }
  int32_t decrementHandledCount() { return handled_.fetch_sub(1) - 1; }
  void reset() {
    total_.store(0);
    handled_.store(0);
  }
  // Takes away counts that a report carried, keeping the hits counted since.
  void takeAway(int32_t total, int32_t handled) {
    total_.fetch_sub(total);
    handled_.fetch_sub(handled);
  }

 private:
  std::atomic<int32_t> total_{0};
  std::atomic<int32_t> handled_{0};
};
