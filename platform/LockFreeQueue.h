#pragma once

#include <list>
#include <memory>

#include "platform/LockyStlQueueImpl.h"

// The agent's queue for handing work between threads. Despite its name it is
// a locked queue: a list under a timed mutex (LockyStlQueueImpl).
template <class T>
class LockFreeQueue {
 public:
  LockFreeQueue() : impl(new LockyStlQueueImpl<T>()) {}
  LockFreeQueue(const LockFreeQueue&) = delete;
  LockFreeQueue& operator=(const LockFreeQueue&) = delete;

  void enqueue(const T& value) { impl->enqueue(value); }
  // The queue must not be empty (std::out_of_range otherwise).
  T dequeue() { return impl->dequeue(); }
  T dequeue(const T& fallback) { return impl->dequeue(fallback); }
  // Waits up to about `timeoutMs` for an element; `fallback` when none came.
  T dequeue(const T& fallback, long long timeoutMs) { return impl->dequeue(fallback, timeoutMs); }
  // Replaces the contents of `out` with every queued element, in order.
  void flushInto(std::list<T>& out) { impl->flushInto(out); }
  // Queues the elements of `in` ahead of those already queued.
  void splice(std::list<T>& in) { impl->splice(in); }
  bool empty() const { return impl->empty(); }
  int size() const { return impl->size(); }
  void closeQueue() { impl->closeQueue(); }

 private:
  const std::unique_ptr<LockFreeQueueImpl<T>> impl;
};
