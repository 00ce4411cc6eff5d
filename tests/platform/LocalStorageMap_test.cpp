// The locked map from 64-bit keys to 32-bit values.

#include "platform/LocalStorageMap.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

using ZizoDude::LocalStorageMap;

// add() creates a cell holding 0 and returns its address, while find() gives nullptr for an
// unknown key and does not insert it.
TEST(LocalStorageMap, AddFindAndRemove) {
  LocalStorageMap map;
  EXPECT_TRUE(map.isEmpty());
  EXPECT_EQ(map.find(7), nullptr);
  unsigned int* value = map.add(7);
  ASSERT_NE(value, nullptr);
  EXPECT_EQ(*value, 0u);
  *value = 42;
  // Adding an existing key hands back its cell unchanged.
  EXPECT_EQ(map.add(7), value);
  EXPECT_EQ(*value, 42u);
  EXPECT_EQ(map.find(7), value);
  // Cells stay where they are while other keys come and go.
  for (unsigned long long k = 100; k < 200; ++k) map.add(k);
  EXPECT_EQ(map.find(7), value);
  // Key 7 and the hundred keys 100 to 199; removing 7 and 100 later leaves 99.
  EXPECT_EQ(map.size(), 101);
  EXPECT_FALSE(map.isEmpty());

  unsigned int removed = 0;
  EXPECT_TRUE(map.remove(7, &removed));
  EXPECT_EQ(removed, 42u);
  EXPECT_FALSE(map.remove(7, &removed));
  EXPECT_EQ(map.find(7), nullptr);
  // The pointer for the removed value is optional.
  EXPECT_TRUE(map.remove(100));
  EXPECT_FALSE(map.remove(100));
  EXPECT_EQ(map.size(), 99);
}

TEST(LocalStorageMap, CellsStayWhereTheyAreWhileTheMapGrows) {
  LocalStorageMap map;
  std::vector<unsigned int*> cells;
  for (unsigned long long k = 0; k < 64; ++k) {
    // The product wraps modulo 2^64, and since the multiplier is odd the 64 keys stay distinct
    // while being spread over the whole range.
    cells.push_back(map.add(k * 0x9E3779B97F4A7C15ULL));
    *cells.back() = static_cast<unsigned int>(k);
  }
  for (unsigned long long k = 1000; k < 100000; ++k) map.add(k);
  for (unsigned long long k = 0; k < 64; ++k) {
    EXPECT_EQ(map.find(k * 0x9E3779B97F4A7C15ULL), cells[k]) << k;
    EXPECT_EQ(*cells[k], k);
  }
}

// 0 and 0x100000000 agree in their low 32 bits; if keys were cut to that width the second write
// would replace the first, and key 0 would read 4 instead of 1.
TEST(LocalStorageMap, FullWidthKeysAreDistinct) {
  LocalStorageMap map;
  const unsigned long long keys[] = {0, 1, 0xFFFFFFFFULL, 0x100000000ULL, 0xFFFFFFFFFFFFFFFFULL};
  unsigned int n = 1;
  for (unsigned long long key : keys) *map.add(key) = n++;
  n = 1;
  for (unsigned long long key : keys) EXPECT_EQ(*map.find(key), n++) << key;
}

TEST(LocalStorageMap, FillKeepsExistingValuesOfTheTarget) {
  LocalStorageMap map;
  *map.add(1) = 10;
  *map.add(2) = 20;
  LocalStorageMap::Map out{{2, 99}, {3, 30}};
  // Key 2 is in both maps and keeps the target's 99; key 1 is copied over, and the source keeps
  // its two entries.
  map.fill(out);
  EXPECT_EQ(out, (LocalStorageMap::Map{{1, 10}, {2, 99}, {3, 30}}));
  EXPECT_EQ(map.size(), 2);
}

TEST(LocalStorageMap, FlushIntoExchangesContents) {
  LocalStorageMap map;
  *map.add(5) = 50;
  LocalStorageMap::Map out;
  map.flushInto(out);
  EXPECT_EQ(out, (LocalStorageMap::Map{{5, 50}}));
  EXPECT_TRUE(map.isEmpty());
  LocalStorageMap::Map back{{6, 60}};
  // This is a swap, not an append: the map takes over 6 and hands back its own empty content. A
  // caller that only wants to drain the map must pass an empty one.
  map.flushInto(back);
  EXPECT_TRUE(back.empty());
  ASSERT_NE(map.find(6), nullptr);
  EXPECT_EQ(*map.find(6), 60u);
}

TEST(LocalStorageMap, KeysInAscendingOrderUpToMax) {
  LocalStorageMap map;
  // Keys compare as unsigned; as a signed number the last one would be negative and sort first.
  for (unsigned long long key : {30ULL, 10ULL, 20ULL, 0xFFFFFFFFFFFFFFF0ULL}) map.add(key);
  unsigned long long keys[5] = {};
  EXPECT_EQ(map.fillArrayWithKeys(keys, 5), 4);
  EXPECT_EQ(keys[0], 10u);
  EXPECT_EQ(keys[1], 20u);
  EXPECT_EQ(keys[2], 30u);
  EXPECT_EQ(keys[3], 0xFFFFFFFFFFFFFFF0ULL);
  unsigned long long two[2] = {};
  // The result is the number of keys written, not the size of the map.
  EXPECT_EQ(map.fillArrayWithKeys(two, 2), 2);
  EXPECT_EQ(two[1], 20u);
  EXPECT_EQ(map.fillArrayWithKeys(two, 0), 0);
  EXPECT_EQ(map.fillArrayWithKeys(nullptr, 3), 0);
}

// Each thread adds keys in its own range of 2000 and, at every odd i, removes the even key before
// it. Half survive: 4 * 2000 / 2 = 4000, the odd ones.
TEST(LocalStorageMap, ConcurrentWritersAndReaders) {
  LocalStorageMap map;
  constexpr int kThreads = 4;
  constexpr int kKeys = 2000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kKeys; ++i) {
        unsigned long long key = static_cast<unsigned long long>(t) * kKeys + i;
        unsigned int* cell = map.add(key);
        if (cell != nullptr) __atomic_store_n(cell, static_cast<unsigned int>(key + 1), __ATOMIC_RELEASE);
        if (i % 2 == 1) map.remove(key - 1);
        // Reads in the next thread's range, but does not follow the pointer, since that thread may
        // be removing the key.
        map.find(static_cast<unsigned long long>((t + 1) % kThreads) * kKeys + i);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(map.size(), kThreads * kKeys / 2);
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 1; i < kKeys; i += 2) {
      unsigned long long key = static_cast<unsigned long long>(t) * kKeys + i;
      unsigned int* cell = map.find(key);
      ASSERT_NE(cell, nullptr) << key;
      EXPECT_EQ(*cell, key + 1);
    }
  }
}
