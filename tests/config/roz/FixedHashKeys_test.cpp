// The agent's memory of the hash keys it handed to TKM.fHTK, per generation
// of the Java table: found only with the key and generation it was given,
// a few keys a set, a program's keys nearly all kept at once, and never a
// key paired with another writer's generation while threads remember keys
// of one set at once.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

#include "config/roz/FixedHashKeys.h"

namespace {

// n keys (first 1) that share one set.
std::vector<long long> keysOfOneSet(size_t n) {
  std::vector<long long> keys = {1};
  for (long long other = 2; keys.size() < n && other < 10000000; ++other) {
    if (FixedHashKeys::setOf(other) == FixedHashKeys::setOf(1)) keys.push_back(other);
  }
  EXPECT_EQ(n, keys.size()) << "not enough keys share a set";
  return keys;
}

// Hash keys as the capture engine makes them: spread over all 64 bits.
long long spreadKey(uint64_t i) {
  uint64_t z = i * 0x9E3779B97F4A7C15ULL + 0x632BE59BD9B4E019ULL;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
  return static_cast<long long>(z ^ (z >> 31));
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

// A set keeps kWays keys. A key that finds it full takes the way of a key
// remembered with another generation first, else pushes out exactly one
// key; a key remembered again keeps its way and moves nothing.
TEST(FixedHashKeysTest, AKeyTakesAWayOfItsSetOnlyWhenTheSetIsFull) {
  static_assert(FixedHashKeys::kWays == 3, "the steps below fill three ways");
  const std::vector<long long> k = keysOfOneSet(5);
  FixedHashKeys keys;
  const auto heldAt1 = [&] {
    std::vector<bool> held;
    for (long long key : k) held.push_back(keys.contains(key, 1));
    return held;
  };
  for (size_t i = 0; i < 3; ++i) keys.remember(k[i], 1);
  EXPECT_EQ((std::vector<bool>{true, true, true, false, false}), heldAt1());
  // k[1] at an older generation: the next key takes its way.
  keys.remember(k[1], 0);
  keys.remember(k[3], 1);
  EXPECT_EQ((std::vector<bool>{true, false, true, true, false}), heldAt1());
  EXPECT_FALSE(keys.contains(k[1], 0));
  // Full of keys of this generation: k[4] pushes out one of them.
  keys.remember(k[4], 1);
  std::vector<bool> held = heldAt1();
  EXPECT_TRUE(held[4]);
  EXPECT_EQ(2, held[0] + held[2] + held[3]);
  for (int again = 0; again < 3; ++again) {
    keys.remember(k[4], 1);
    EXPECT_EQ(held, heldAt1()) << again;
  }
}

// An exception program throwing at 500 sites hands over 500 keys, round
// after round: nearly every throw finds its key and skips the call. With one
// key a slot of 2,048, about a fifth of them shared a slot with another and
// the pair pushed each other out every round (94-112 calls a round).
TEST(FixedHashKeysTest, AProgramsFiveHundredKeysNearlyAllSkipTheCall) {
  for (uint64_t seed : {0u, 1000u, 7000u}) {
    FixedHashKeys keys;
    int calls = 0;
    for (int round = 0; round < 3; ++round) {
      calls = 0;
      for (uint64_t i = 0; i < 500; ++i) {
        if (keys.contains(spreadKey(seed + i), 3)) continue;
        ++calls;
        keys.remember(spreadKey(seed + i), 3);
      }
    }
    EXPECT_LE(calls, 10) << "seed " << seed;
  }
}

// Writers remember two keys of one set, each with generations of its own
// (even for the first key, odd for the second); readers ask for each key
// with the other's generations. A reader that took one writer's key with
// the other's generation would find a pair nobody remembered.
TEST(FixedHashKeysTest, ReadersNeverPairOneWritersKeyWithAnothersGeneration) {
  const std::vector<long long> pair = keysOfOneSet(2);
  const long long first = pair[0];
  const long long second = pair[1];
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
      // Some rounds after the writers too: then the set holds a pair for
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
