// The one-word reader/writer spin lock.

#include "platform/LockFreeRWLock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using ZizoDude::LockFreeRWLock;

namespace {

// Waits, within a generous limit, for a condition another thread brings
// about; false when it never came.
template <typename Condition>
bool eventually(Condition condition) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
  return true;
}

}  // namespace

TEST(LockFreeRWLock, WordCountsReadersAndMarksTheWriter) {
  LockFreeRWLock lock;
  lock.lockShared();
  lock.lockShared();
  EXPECT_EQ(lock.word(), 2);
  lock.unlockShared();
  lock.unlockShared();
  EXPECT_EQ(lock.word(), 0);
  lock.lockExclusive();
  EXPECT_EQ(lock.word(), INT_MIN);
  lock.unlockExclusive();
  EXPECT_EQ(lock.word(), 0);
}

// A reader holds the lock; a writer arrives and waits; a second reader
// arrives after it. The second reader must wait for the writer to finish,
// not slip in ahead of it.
TEST(LockFreeRWLock, WaitingWriterGoesBeforeLaterReaders) {
  LockFreeRWLock lock;
  std::mutex orderMutex;
  std::vector<std::string> order;
  auto record = [&](const char* who) {
    std::lock_guard<std::mutex> guard(orderMutex);
    order.push_back(who);
  };

  lock.lockShared();
  std::thread writer([&] {
    lock.lockExclusive();
    record("writer");
    lock.unlockExclusive();
  });
  ASSERT_TRUE(eventually([&] { return lock.word() == (INT_MIN | 1); }));

  std::atomic<bool> readerIn{false};
  std::thread reader([&] {
    lock.lockShared();
    readerIn = true;
    record("reader");
    lock.unlockShared();
  });
  // Give the late reader every chance to get in wrongly; it never may while
  // the first reader is still inside.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(readerIn.load());
  EXPECT_EQ(lock.word(), INT_MIN | 1);

  lock.unlockShared();
  writer.join();
  reader.join();
  EXPECT_EQ(order, (std::vector<std::string>{"writer", "reader"}));
  EXPECT_EQ(lock.word(), 0);
}

// Writers change two plain counters together; readers must always see them
// equal. Under ThreadSanitizer a lock that lets a reader in beside a writer
// also shows as a data race.
TEST(LockFreeRWLock, WritersExcludeEveryoneReadersShare) {
  LockFreeRWLock lock;
  long first = 0;
  long second = 0;
  std::atomic<int> torn{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 5000; ++i) {
        lock.lockExclusive();
        ++first;
        ++second;
        lock.unlockExclusive();
      }
    });
  }
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 5000; ++i) {
        ZizoDude::SharedLockFreeGuard guard(lock);
        if (first != second) torn.fetch_add(1);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(torn.load(), 0);
  EXPECT_EQ(first, 15000);
  EXPECT_EQ(second, 15000);
  EXPECT_EQ(lock.word(), 0);
}
