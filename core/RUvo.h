#pragma once

#include <atomic>

// The class retransformation manager, which owns the worker thread.
//
// Least form: it remembers that it was started and starts no thread (the
// worker's tasks have their own issue). Replaced by the retransformation
// manager and its worker.
class RUvo {
 public:
  bool started() const { return started_.load(); }
  void start() { started_.store(true); }

 private:
  std::atomic<bool> started_{false};
};
