// The agent's memory of the hash keys it handed to TKM.fHTK, per generation
// of the Java table: found only with the key and generation it was given,
// one key a slot, and never a key paired with another writer's generation
// while threads remember keys of one slot at once.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "config/roz/FixedHashKeys.h"

namespace {

// Two keys that share a slot: the second remembered drops the first.
std::pair<long long, long long> keysOfOneSlot() {
  for (long long other = 2; other < 1000000; ++other) {
    FixedHashKeys keys;
    keys.remember(1, 0);
    keys.remember(other, 0);
    if (!keys.contains(1, 0)) return {1, other};
  }
  ADD_FAILURE() << "no two keys share a slot";
  return {1, 2};
}

TEST(FixedHashKeysTest, AKeyIsFoundOnlyWithTheGenerationItWasRememberedWith) {
  FixedHashKeys keys;
  struct Case {
    long long key;
    long long generation;
    bool found;
  } before[] = {{0, 0, false}, {56, 5, false}, {-56, 5, false}};
  // Nothing remembered yet: a zeroed slot matches no key, not even key 0 at
  // generation 0.
  for (const Case& c : before) EXPECT_EQ(c.found, keys.contains(c.key, c.generation)) << c.key;
  keys.remember(56, 5);
  keys.remember(0, 0);
  keys.remember(-7, -3);
  const Case after[] = {{56, 5, true}, {56, 6, false}, {56, 4, false}, {57, 5, false},
                        {0, 0, true},  {0, 5, false},  {-7, -3, true}, {7, -3, false}};
  for (const Case& c : after) {
    EXPECT_EQ(c.found, keys.contains(c.key, c.generation)) << c.key << " at " << c.generation;
  }
  // Remembered again at a later generation: only that one is found.
  keys.remember(56, 6);
  EXPECT_TRUE(keys.contains(56, 6));
  EXPECT_FALSE(keys.contains(56, 5));
}

TEST(FixedHashKeysTest, AKeyTakesItsSlotFromTheKeyThere) {
  const auto [first, second] = keysOfOneSlot();
  FixedHashKeys keys;
  keys.remember(first, 1);
  keys.remember(second, 1);
  EXPECT_FALSE(keys.contains(first, 1));
  EXPECT_TRUE(keys.contains(second, 1));
  keys.remember(first, 1);
  EXPECT_TRUE(keys.contains(first, 1));
  EXPECT_FALSE(keys.contains(second, 1));
}

// Writers remember two keys of one slot, each with generations of its own
// (even for the first key, odd for the second); readers ask for each key
// with the other's generations. A reader that took one writer's key with
// the other's generation would find a pair nobody remembered.
TEST(FixedHashKeysTest, ReadersNeverPairOneWritersKeyWithAnothersGeneration) {
  const auto [first, second] = keysOfOneSlot();
  FixedHashKeys keys;
  std::atomic<bool> stop{false};
  std::atomic<long long> mixed{0};
  std::atomic<long long> found{0};
  std::vector<std::thread> threads;
  for (int w = 0; w < 2; ++w) {
    threads.emplace_back([&, w] {
      const long long key = w == 0 ? first : second;
      for (long long round = 0; round < 200000; ++round) keys.remember(key, 2 * (round % 4) + w);
    });
  }
  for (int r = 0; r < 2; ++r) {
    threads.emplace_back([&] {
      // Some rounds after the writers too: then the slot holds a pair for
      // certain, so a reader that never finds one fails the test as well.
      for (int after = 0; after < 100; after += stop.load(std::memory_order_relaxed) ? 1 : 0) {
        for (long long g = 0; g < 8; ++g) {
          const bool firstHeld = keys.contains(first, g);
          const bool secondHeld = keys.contains(second, g);
          if ((firstHeld && g % 2 == 1) || (secondHeld && g % 2 == 0)) mixed.fetch_add(1);
          if (firstHeld || secondHeld) found.fetch_add(1);
        }
      }
    });
  }
  threads[0].join();
  threads[1].join();
  stop = true;
  threads[2].join();
  threads[3].join();
  EXPECT_EQ(0, mixed.load());
  EXPECT_GT(found.load(), 0);
}

}  // namespace
