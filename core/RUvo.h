#pragma once

#include <atomic>
#include <cstdint>

#include "core/RUvoThread.h"

namespace Zor {
class Context;
}

// The class retransformation manager: classes that are already loaded and
// need other instrumentation are queued here, and the worker thread it owns
// retransforms them in one batch every fifth iteration.
//
// Least form of the queue: nothing is queued and a batch finds nothing to
// do. Replaced by the queue and its batches.
class RUvo {
 public:
  RUvo() : worker_(this) {}
  RUvo(const RUvo&) = delete;
  RUvo& operator=(const RUvo&) = delete;

  void start() { worker_.start(); }
  bool started() const { return worker_.started(); }
  // Sets the worker's stop flag only (VM death, hibernation).
  void stop() { worker_.stop(false); }
  void markFullOnLoadFinished() { worker_.markFullOnLoadFinished(); }
  RUvoThread& worker() { return worker_; }

  // One batch; the worker thread only.
  void transformClasses(Zor::Context* ctx) {}

 private:
  RUvoThread worker_;
};
