// The hit lock: shared holds for hits, the exclusive side for the rare
// operations that must not overlap a recording, and the other-agent flag.
#include "hits/RecordingStateManager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "config/AgentLogLines.h"
#include "platform/LogCapture.h"

namespace {

using Word = RecordingStateManager::LockWord;

// Spins until `done` holds; the other thread makes progress without any
// timing assumption.
template <class Done>
void waitUntil(Done done) {
  while (!done()) std::this_thread::yield();
}

TEST(RecordingStateLock, HitsCountUpAndDown) {
  RecordingStateManager manager;
  ASSERT_TRUE(manager.hitLock());
  ASSERT_TRUE(manager.hitLock());
  EXPECT_EQ(manager.getLock()->load(), 2u);
  manager.hitUnlock();
  manager.hitUnlock();
  EXPECT_EQ(manager.getLock()->load(), 0u);
}

TEST(RecordingStateLock, WithTheWriterBitSetAHitIsRefusedAndTheWordKept) {
  for (uint64_t word : {RecordingStateManager::WRITER_BIT, RecordingStateManager::WRITER_BIT | 3u}) {
    RecordingStateManager manager;
    manager.getLock()->store(word);
    EXPECT_FALSE(manager.hitLock()) << word;
    EXPECT_EQ(manager.getLock()->load(), word);
  }
}

TEST(RecordingStateLock, FiveLostSwapsRefuseAHitWithoutAWriter) {
  Word word{0};
  int swaps = 0;
  auto losing = [&swaps](Word& w, uint64_t& expected, uint64_t) {
    ++swaps;
    expected = w.load();
    return false;
  };
  EXPECT_FALSE(RecordingStateManager::hitLock(word, losing));
  EXPECT_EQ(swaps, 5);
  EXPECT_EQ(word.load(), 0u);

  // A swap that wins at the fifth attempt still takes the lock.
  swaps = 0;
  auto lateWin = [&swaps](Word& w, uint64_t& expected, uint64_t desired) {
    if (++swaps < 5) return false;
    return w.compare_exchange_strong(expected, desired);
  };
  EXPECT_TRUE(RecordingStateManager::hitLock(word, lateWin));
  EXPECT_EQ(word.load(), 1u);
}

TEST(RecordingStateLock, AWriterWaitsForTheThirdUnlockAndLeavesZero) {
  RecordingStateManager manager;
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(manager.hitLock());

  std::atomic<int> pauses{0};
  std::atomic<bool> inside{false};
  std::atomic<bool> release{false};
  std::thread writer([&] {
    RecordingStateManager::ExclusiveLock lock(manager.getLock(), [&pauses] {
      ++pauses;
      std::this_thread::yield();
    });
    inside = true;
    waitUntil([&] { return release.load(); });
  });

  waitUntil([&] { return (manager.getLock()->load() & RecordingStateManager::WRITER_BIT) != 0; });
  EXPECT_FALSE(manager.hitLock()) << "new hits are refused once the writer claimed the word";
  manager.hitUnlock();
  manager.hitUnlock();
  // The writer reads the word 20 times between pauses: two more pauses
  // mean it saw the count of one left and still waits.
  const int seen = pauses.load();
  waitUntil([&] { return pauses.load() >= seen + 2; });
  EXPECT_FALSE(inside.load());
  EXPECT_EQ(manager.getLock()->load(), RecordingStateManager::WRITER_BIT | 1u);

  manager.hitUnlock();
  waitUntil([&] { return inside.load(); });
  EXPECT_EQ(manager.getLock()->load(), RecordingStateManager::WRITER_BIT);
  EXPECT_FALSE(manager.hitLock());
  release = true;
  writer.join();
  EXPECT_EQ(manager.getLock()->load(), 0u);
  EXPECT_TRUE(manager.hitLock());
  manager.hitUnlock();
}

TEST(RecordingStateLock, TwoWritersTakeTurns) {
  RecordingStateManager manager;
  std::atomic<int> insideNow{0};
  std::atomic<int> overlaps{0};
  std::atomic<int> hits{0};
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int w = 0; w < 2; ++w) {
    threads.emplace_back([&] {
      for (int round = 0; round < 200; ++round) {
        RecordingStateManager::ExclusiveLock lock(manager.getLock(), [] { std::this_thread::yield(); });
        if (insideNow.fetch_add(1) != 0) ++overlaps;
        if ((manager.getLock()->load() & ~RecordingStateManager::WRITER_BIT) != 0) ++overlaps;
        insideNow.fetch_sub(1);
      }
    });
  }
  // Hits keep coming meanwhile; each one they let in is balanced.
  std::thread hitter([&] {
    while (!stop.load()) {
      if (manager.hitLock()) {
        ++hits;
        manager.hitUnlock();
      }
    }
  });
  for (auto& t : threads) t.join();
  stop = true;
  hitter.join();
  EXPECT_EQ(overlaps.load(), 0);
  EXPECT_EQ(manager.getLock()->load(), 0u);
}

TEST(RecordingStateAgents, OnlyAgentsOutsideTheLoaderCount) {
  using Agents = std::set<std::pair<std::string, std::string>>;
  const std::vector<std::pair<Agents, bool>> cases = {
      {{}, false},
      {{{"/opt/v/libQuenta.so", "a=1"}}, false},
      {{{"/opt/v/libQuenta.so", ""}, {"/other/Quenta/libx.so", ""}}, false},
      {{{"", "x"}, {"/opt/v/libQuenta.so", ""}}, false},
      {{{"/opt/v/libQuenta.so", ""}, {"jdwp", "transport=dt_socket"}}, true},
      {{{"/opt/v/libQuenta.so", ""}, {"/opt/yourkit/libyjpagent.so", ""}}, true},
      {{{"", ""}, {"hprof", ""}}, true},
  };
  for (const auto& [agents, expected] : cases) {
    std::string shown;
    for (const auto& agent : agents) shown += "[" + agent.first + "] ";
    EXPECT_EQ(RecordingStateManager::otherNativeAgentsPresent(agents), expected) << shown;
  }
}

TEST(RecordingStateAgents, DisablingTransformationsLogsOnce) {
  TestApplicationServices services("RecordingStateTest");
  RecordingStateManager manager;
  EXPECT_TRUE(manager.transformationsEnabled());
  manager.disableTransformations();
  EXPECT_FALSE(manager.transformationsEnabled());
  EXPECT_EQ(agentLogTexts(services.capture()),
            std::vector<std::string>{"RSM: RS xformations are now disabled."});
}

}  // namespace
