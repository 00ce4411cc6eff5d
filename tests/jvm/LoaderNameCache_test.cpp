// The per-(class loader, name) answers the class-load path reuses.
#include "jvm/LoaderNameCache.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

using Zor::LoaderNameCache;

TEST(LoaderNameCache, AnswersOnlyWhatWasKeptForThatLoaderAndName) {
  LoaderNameCache cache;
  int value = 0;
  EXPECT_FALSE(cache.find(3, "app/Base", &value));
  EXPECT_TRUE(cache.put(3, "app/Base", 7));
  ASSERT_TRUE(cache.find(3, "app/Base", &value));
  EXPECT_EQ(value, 7);
  // Another loader, or a name that only shares a prefix, has no answer.
  for (auto [loader, name] : std::vector<std::pair<int, std::string>>{
           {4, "app/Base"}, {-2, "app/Base"}, {3, "app/Bas"}, {3, "app/Base2"}, {3, ""}}) {
    value = -100;
    EXPECT_FALSE(cache.find(loader, name, &value)) << loader << " " << name;
    EXPECT_EQ(value, -100);
  }
  // Ids and names that would read the same run together stay apart.
  EXPECT_TRUE(cache.put(1, "2x", 1));
  EXPECT_TRUE(cache.put(12, "x", 2));
  ASSERT_TRUE(cache.find(1, "2x", &value));
  EXPECT_EQ(value, 1);
  ASSERT_TRUE(cache.find(12, "x", &value));
  EXPECT_EQ(value, 2);
  // The boot loader's id (-2) is an id like any other; a second put replaces.
  EXPECT_TRUE(cache.put(-2, "java/lang/Throwable", -2));
  EXPECT_TRUE(cache.put(3, "app/Base", 9));
  ASSERT_TRUE(cache.find(3, "app/Base", &value));
  EXPECT_EQ(value, 9);
  EXPECT_EQ(cache.size(), 4u);
}

TEST(LoaderNameCache, LoadersWithoutAnIdAreNeverCached) {
  LoaderNameCache cache;
  EXPECT_FALSE(cache.put(LoaderNameCache::kNoLoaderId, "app/Base", 5));
  int value = 0;
  EXPECT_FALSE(cache.find(LoaderNameCache::kNoLoaderId, "app/Base", &value));
  EXPECT_EQ(cache.size(), 0u);
}

TEST(LoaderNameCache, StopsAddingAtItsCapacityButStillReplaces) {
  LoaderNameCache cache(2);
  EXPECT_TRUE(cache.put(1, "a", 1));
  EXPECT_TRUE(cache.put(1, "b", 2));
  EXPECT_FALSE(cache.put(1, "c", 3));
  int value = 0;
  EXPECT_FALSE(cache.find(1, "c", &value));
  EXPECT_TRUE(cache.put(1, "a", 10));
  ASSERT_TRUE(cache.find(1, "a", &value));
  EXPECT_EQ(value, 10);
  EXPECT_EQ(cache.size(), 2u);
}

TEST(LoaderNameCache, ConcurrentLoadsSeeEveryAnswerKept) {
  LoaderNameCache cache;
  constexpr int kThreads = 4;
  constexpr int kNames = 500;
  std::vector<std::thread> threads;
  std::vector<int> misses(kThreads, 0);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&cache, &misses, t] {
      for (int i = 0; i < kNames; ++i) {
        const std::string name = "p/C" + std::to_string(i);
        cache.put(t, name, i);
        int value = -1;
        if (!cache.find(t, name, &value) || value != i) ++misses[t];
        // Another thread's loader: absent or its own value, never this one's.
        if (cache.find((t + 1) % kThreads, name, &value) && value != i) ++misses[t];
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(misses[t], 0) << t;
  EXPECT_EQ(cache.size(), static_cast<size_t>(kThreads * kNames));
}
