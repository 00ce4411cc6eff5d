#pragma once

#include <atomic>
#include <cstdint>

// The age of what a throw report decides from a stack besides the stack
// itself: the class filters, the settings, the bytecode of the classes on it
// (a retransformation keeps a method's jmethodID but moves its
// instructions). Whoever changes one of them advances the epoch, and every
// report remembered before is dropped (hits/ThrowReportMemo). Lives in the
// JVM layer, which sees every retransformation and redefinition.
class ThrowReportEpoch {
 public:
  static uint64_t current() { return epoch().load(std::memory_order_acquire); }
  static void advance() { epoch().fetch_add(1, std::memory_order_acq_rel); }

 private:
  static std::atomic<uint64_t>& epoch() {
    // Starts at 1: a remembered report of epoch 0 is an empty slot.
    static std::atomic<uint64_t> value{1};
    return value;
  }
};
