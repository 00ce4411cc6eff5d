/*
 * Drives a first-in, first-out queue shared by producer and consumer threads, and the timed mutex
 * guard that gives up after a set wait. An enqueue or closeQueue() ends a consumer's wait; a
 * dequeue given a fallback returns it when nothing arrives, and one without throws. The threaded
 * tests order their steps with futures and promises, not with sleeps, and bound their waits so
 * that a missed signal becomes a failure.
 */
#include "platform/LockFreeQueue.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <list>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/AcquireFastMutexTimedRAII.h"

// Every member compiles, not only those the tests call.
template class LockFreeQueue<std::string>;
template class LockyStlQueueImpl<std::string>;

namespace {

using Queue = LockFreeQueue<std::string>;
// Ten minutes in milliseconds, far beyond the 30 seconds the tests allow, so a time-out cannot
// pass for a wake-up. If the signal is lost, the future's destructor still waits for the consumer
// to return.
constexpr long long kForever = 600000;  // a consumer wait that only a signal ends
constexpr auto kGenerous = std::chrono::seconds(30);

std::list<std::string> drain(Queue& queue) {
  std::list<std::string> out;
  queue.flushInto(out);
  return out;
}

// The spliced elements keep their own order but go in front, so x, queued first, leaves last; the
// source list is emptied.
TEST(LockFreeQueue, SpliceGoesAheadOfQueuedElements) {
  Queue queue;
  queue.enqueue("x");
  std::list<std::string> in{"a", "b"};
  queue.splice(in);
  EXPECT_TRUE(in.empty());
  EXPECT_EQ(queue.size(), 3);
  EXPECT_EQ(queue.dequeue(), "a");
  EXPECT_EQ(drain(queue), (std::list<std::string>{"b", "x"}));
}

TEST(LockFreeQueue, FlushIntoReplacesWhatTheListHeld) {
  Queue queue;
  for (const char* s : {"1", "2", "3"}) queue.enqueue(s);
  std::list<std::string> out{"old", "older"};
  queue.flushInto(out);
  EXPECT_EQ(out, (std::list<std::string>{"1", "2", "3"}));
  EXPECT_TRUE(queue.empty());
  EXPECT_EQ(queue.size(), 0);
}

TEST(LockFreeQueue, EmptyQueueGivesFallbackOrThrows) {
  Queue queue;
  EXPECT_EQ(queue.dequeue("fallback"), "fallback");
  EXPECT_TRUE(queue.empty());
  EXPECT_THROW(queue.dequeue(), std::out_of_range);
  queue.enqueue("v");
  EXPECT_EQ(queue.dequeue("fallback"), "v");
}

// The division drops the remainder: 99 gives 0 + 3, 120 gives 1 + 3 and 1000 gives 10 + 3.
TEST(LockFreeQueue, LockWaitIsAHundredthOfTheTimeoutPlusThree) {
  struct Case {
    long long timeoutMs, lockWaitMs;
  };
  for (Case c : {Case{0, 3}, Case{99, 3}, Case{100, 4}, Case{120, 4}, Case{1000, 13}}) {
    EXPECT_EQ(LockyStlQueueImpl<int>::lockWaitFor(c.timeoutMs), c.lockWaitMs) << c.timeoutMs;
  }
}

TEST(LockFreeQueue, TimedDequeueWithoutProducerWaitsThenGivesFallback) {
  Queue queue;
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(queue.dequeue("fallback", 40), "fallback");
  // Half of the requested 40 ms is enough to show that the call waited, without depending on exact
  // timing.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(20));
  EXPECT_TRUE(queue.empty());
}

TEST(LockFreeQueue, TimedDequeueReturnsAQueuedElementAtOnce) {
  Queue queue;
  queue.enqueue("ready");
  EXPECT_EQ(queue.dequeue("fallback", kForever), "ready");
}

TEST(LockFreeQueue, EnqueueWakesAWaitingConsumer) {
  Queue queue;
  // The async policy forces a real thread; a deferred call would not start until get().
  auto consumer = std::async(std::launch::async, [&] { return queue.dequeue("fallback", kForever); });
  // Whether the consumer waits already or not, the event set by the enqueue
  // ends its single wait.
  queue.enqueue("work");
  ASSERT_EQ(consumer.wait_for(kGenerous), std::future_status::ready);
  EXPECT_EQ(consumer.get(), "work");
}

TEST(LockFreeQueue, CloseQueueReleasesAWaitingConsumerWithFallback) {
  Queue queue;
  auto consumer = std::async(std::launch::async, [&] { return queue.dequeue("closed", kForever); });
  // This may run before the consumer starts to wait, so the closing has to be remembered and not
  // merely signalled.
  queue.closeQueue();
  ASSERT_EQ(consumer.wait_for(kGenerous), std::future_status::ready);
  EXPECT_EQ(consumer.get(), "closed");
}

TEST(LockFreeQueue, ProducersAndConsumersLoseNothingAndKeepEachProducersOrder) {
  LockFreeQueue<int> queue;
  constexpr int kProducers = 4, kConsumers = 3, kPerProducer = 2000;
  std::atomic<int> consumed{0};
  // Sized before the threads start, so each consumer appends to its own vector without a lock.
  std::vector<std::vector<int>> received(kConsumers);
  std::vector<std::thread> threads;
  // Only so that a lost element fails the test instead of hanging it.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  for (int c = 0; c < kConsumers; ++c) {
    threads.emplace_back([&, c] {
      while (consumed.load() < kProducers * kPerProducer && std::chrono::steady_clock::now() < deadline) {
        // The short wait lets a consumer look at the count again after others have taken the last
        // elements; -1 cannot be a queued value.
        int v = queue.dequeue(-1, 20);
        if (v < 0) continue;
        received[c].push_back(v);
        consumed.fetch_add(1);
      }
    });
  }
  for (int p = 0; p < kProducers; ++p) {
    threads.emplace_back([&, p] {
      // The value carries its producer: 4001 divided by 2000 is producer 2, its element 1.
      for (int i = 0; i < kPerProducer; ++i) queue.enqueue(p * kPerProducer + i);
    });
  }
  for (auto& t : threads) t.join();
  std::vector<int> all;
  for (const auto& values : received) {
    // A consumer sees the elements of one producer in the order they were queued.
    std::vector<int> last(kProducers, -1);
    for (int v : values) {
      EXPECT_GT(v, last[v / kPerProducer]);
      last[v / kPerProducer] = v;
    }
    all.insert(all.end(), values.begin(), values.end());
  }
  std::sort(all.begin(), all.end());
  // After sorting, the values must be exactly 0 to 7999, which exposes duplicates as well as
  // losses; the size is asserted first to keep the indexing in range.
  ASSERT_EQ(all.size(), static_cast<size_t>(kProducers * kPerProducer));
  for (int i = 0; i < kProducers * kPerProducer; ++i) ASSERT_EQ(all[i], i);
  EXPECT_TRUE(queue.empty());
}

TEST(AcquireFastMutexTimedRAII, HoldsAFreeMutexAndReleasesItAtScopeEnd) {
  std::timed_mutex mutex;
  {
    ZizoDude::AcquireFastMutexTimedRAII guard(&mutex, 0);
    EXPECT_TRUE(guard.isHeld());
    EXPECT_TRUE(guard.lock(0));  // already held: nothing more is taken
  }
  // Valid only after the guard's scope has ended, since a thread may not try a timed_mutex it
  // already owns.
  EXPECT_TRUE(mutex.try_lock());
  mutex.unlock();
}

TEST(AcquireFastMutexTimedRAII, GivesUpOnAMutexHeldElsewhereAndRetriesLater) {
  std::timed_mutex mutex;
  std::promise<void> release;
  std::promise<void> taken;
  std::thread owner([&] {
    std::lock_guard<std::timed_mutex> hold(mutex);
    taken.set_value();
    release.get_future().wait();
  });
  // Waits until the owner really has the mutex; otherwise the guard could get it first.
  taken.get_future().wait();
  ZizoDude::AcquireFastMutexTimedRAII guard(&mutex, 3);
  EXPECT_FALSE(guard.isHeld());
  guard.unlock();  // not held: must not unlock the other thread's mutex
  // Must come before the join, because the owner keeps the mutex until this signal.
  release.set_value();
  owner.join();
  EXPECT_TRUE(guard.lock(30000));
  guard.unlock();
  EXPECT_FALSE(guard.isHeld());
  EXPECT_TRUE(mutex.try_lock());
  mutex.unlock();
}

}  // namespace
