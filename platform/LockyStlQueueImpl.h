#pragma once

#include <Poco/Event.h>

#include <list>
#include <memory>
#include <mutex>
#include <stdexcept>

#include "platform/AcquireFastMutexTimedRAII.h"

template <class T>
class LockFreeQueueImpl {
 public:
  virtual ~LockFreeQueueImpl() = default;
  virtual void enqueue(const T& value) = 0;
  virtual T dequeue() = 0;
  virtual T dequeue(const T& fallback) = 0;
  virtual T dequeue(const T& fallback, long long timeoutMs) = 0;
  virtual void flushInto(std::list<T>& out) = 0;
  virtual void splice(std::list<T>& in) = 0;
  virtual bool empty() const = 0;
  virtual int size() const = 0;
  virtual void closeQueue() = 0;
};

// A list under one timed mutex, with an auto-reset event that every enqueue
// sets so that one consumer can wait for work with a time-out. The event is a
// wake-up hint, not a count: a burst of enqueues wakes one waiter, and a
// signal nobody waited for ends the next timed wait at once.
template <class T>
class LockyStlQueueImpl final : public LockFreeQueueImpl<T> {
 public:
  LockyStlQueueImpl() : event(new Poco::Event(Poco::Event::EVENT_AUTORESET)), mutex(new std::timed_mutex()) {}
  ~LockyStlQueueImpl() override = default;
  LockyStlQueueImpl(const LockyStlQueueImpl&) = delete;
  LockyStlQueueImpl& operator=(const LockyStlQueueImpl&) = delete;

  // How long the timed removal waits for the mutex: a hundredth of its
  // time-out plus 3 ms, so even a time-out of 0 survives a short enqueue.
  static long long lockWaitFor(long long timeoutMs) { return timeoutMs / 100 + 3; }

  void enqueue(const T& value) override {
    std::lock_guard<std::timed_mutex> guard(*mutex);
    items.push_back(value);
    event->set();
  }

  // Throws std::out_of_range on an empty queue instead of reading past the
  // end of the list; callers check empty() first.
  T dequeue() override {
    std::lock_guard<std::timed_mutex> guard(*mutex);
    if (items.empty()) throw std::out_of_range("dequeue from an empty queue");
    return takeHead();
  }

  T dequeue(const T& fallback) override {
    std::lock_guard<std::timed_mutex> guard(*mutex);
    if (items.empty()) return fallback;
    return takeHead();
  }

  // Never waits on the event while holding the mutex, and waits on it at most
  // once: on lock contention or a still-empty queue the caller gets `fallback`.
  T dequeue(const T& fallback, long long timeoutMs) override {
    const long long lockWaitMs = lockWaitFor(timeoutMs);
    ZizoDude::AcquireFastMutexTimedRAII guard(mutex.get(), lockWaitMs);
    if (!guard.isHeld()) return fallback;
    if (items.empty()) {
      guard.unlock();
      event->tryWait(static_cast<long>(timeoutMs));
      if (!guard.lock(lockWaitMs) || items.empty()) return fallback;
    }
    return takeHead();
  }

  void flushInto(std::list<T>& out) override {
    std::lock_guard<std::timed_mutex> guard(*mutex);
    out.clear();
    out.splice(out.end(), items);
  }

  // Puts `in` ahead of the queued elements, in its order; sets no event.
  void splice(std::list<T>& in) override {
    std::lock_guard<std::timed_mutex> guard(*mutex);
    items.splice(items.begin(), in);
  }

  bool empty() const override {
    std::lock_guard<std::timed_mutex> guard(*mutex);
    return items.empty();
  }

  int size() const override {
    std::lock_guard<std::timed_mutex> guard(*mutex);
    return static_cast<int>(items.size());
  }

  // Releases one consumer waiting in the timed dequeue (used at shut-down).
  void closeQueue() override { event->set(); }

 private:
  T takeHead() {
    T head = std::move(items.front());
    items.pop_front();
    return head;
  }

  // Destroyed in reverse order: the mutex, then the event, then the elements.
  std::list<T> items;
  const std::unique_ptr<Poco::Event> event;
  const std::unique_ptr<std::timed_mutex> mutex;
};
