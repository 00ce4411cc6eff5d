/*
 * Keeps one process-wide pointer to the calculator in use, with a built-in fallback while it is
 * null.
 */
#include "instrumentation/OriginalIndexCalculator.h"

#include <atomic>

namespace {

// Until hit capture installs its calculator no position has an index.
class NoOriginalIndex : public OriginalIndexCalculator {
 public:
  uint16_t toOriginalInstructionIndex(Zor::StackFrame&, MethodCache&, bool, bool) override {
    return NO_INDEX;
  }
};

NoOriginalIndex leastForm;
std::atomic<OriginalIndexCalculator*> current{nullptr};

}  // namespace

void OriginalIndexCalculator::install(OriginalIndexCalculator* calculator) {
  // Pairs with the acquire load in installed(): a thread that sees the pointer also sees the
  // calculator fully built. The object is not owned here.
  current.store(calculator, std::memory_order_release);
}

OriginalIndexCalculator& OriginalIndexCalculator::installed() {
  OriginalIndexCalculator* c = current.load(std::memory_order_acquire);
  return c != nullptr ? *c : leastForm;
}
