// The paged pointer table written at caller-chosen indexes.

#include "jvm/SimpleGrowablePointersArray.h"

#include "support/PageSourceSupport.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

using Zor::SimpleGrowablePointersArray;
using Value = SimpleGrowablePointersArray::Value;

namespace {

// Only the addresses of these elements serve as values, four distinct non-null pointers, so an
// index passed to at() must stay within 0 to 3.
unsigned char bytes[4];
Value at(int i) {
  return &bytes[i];
}
// Dereferences the slot, so the caller must know its index is mapped: get() returns null for an
// index outside the pages.
Value load(Value* slot) {
  return __atomic_load_n(slot, __ATOMIC_ACQUIRE);
}

}  // namespace

TEST(SimpleGrowablePointersArray, PutGrowsToTheIndexAndReturnsItsPage) {
  SimpleGrowablePointersArray array;
  EXPECT_EQ(array.capacity(), 0);
  EXPECT_EQ(array.get(0), nullptr);
  Value* page = array.put(1500, at(0));
  ASSERT_NE(page, nullptr);
  // Index 1500 lies in the third page (1500 / 512 = 2), so three pages are needed, and its slot
  // there is 1500 % 512 = 476.
  EXPECT_EQ(array.capacity(), 3 * 512);
  EXPECT_EQ(page, array.getPage(1500));
  EXPECT_EQ(array.get(1500), page + 1500 % 512);
  EXPECT_EQ(load(array.get(1500)), at(0));
  // The pages below were added on the way and hold nothing yet.
  ASSERT_NE(array.get(0), nullptr);
  EXPECT_EQ(load(array.get(0)), nullptr);
  // 1536 is the first index past the three pages.
  EXPECT_EQ(array.get(1536), nullptr);
  EXPECT_EQ(array.get(-1), nullptr);
  EXPECT_EQ(array.put(-1, at(0)), nullptr);
  EXPECT_EQ(array.size(), 1);
}

TEST(SimpleGrowablePointersArray, SizeCountsSlotsHoldingAValue) {
  SimpleGrowablePointersArray array;
  ASSERT_NE(array.put(3, at(0)), nullptr);
  ASSERT_NE(array.put(3, at(1)), nullptr);  // a replacement, not a new slot
  ASSERT_NE(array.put(4, at(2)), nullptr);
  EXPECT_EQ(array.size(), 2);
  array.remove(3);
  EXPECT_EQ(load(array.get(3)), nullptr);
  EXPECT_EQ(array.size(), 1);
  // Removing an empty slot, or one never mapped, leaves the count alone.
  array.remove(3);
  // 10 is mapped but was never filled, while 5000 lies past the 512 mapped slots.
  array.remove(10);
  array.remove(5000);
  array.remove(-2);
  EXPECT_EQ(array.size(), 1);
  // Storing null empties the slot and lowers the count, yet still returns the page: a non-null
  // result means the slot exists, not that it holds a value.
  ASSERT_NE(array.put(4, nullptr), nullptr);
  EXPECT_EQ(array.size(), 0);
}

TEST(SimpleGrowablePointersArray, PutWithoutMemoryFailsAndChangesNothing) {
  SimpleGrowablePointersArray array;
  ASSERT_NE(array.put(0, at(0)), nullptr);
  {
    PageSourceSupport::FailingPages noMemory(0);
    // Index 600 needs a second page, which cannot be had until this scope ends.
    EXPECT_EQ(array.put(600, at(1)), nullptr);
    EXPECT_FALSE(array.createNewPage());
  }
  EXPECT_EQ(array.size(), 1);
  EXPECT_EQ(array.capacity(), 512);
  EXPECT_NE(array.put(600, at(1)), nullptr);
  EXPECT_EQ(array.capacity(), 1024);
  EXPECT_EQ(array.size(), 2);
}

TEST(SimpleGrowablePointersArray, ConcurrentPutsOfOneSlotCountItOnce) {
  SimpleGrowablePointersArray array;
  constexpr int kThreads = 4;
  // 2000 slots take four pages, and the descending threads start at 1999, so growth itself is
  // contended.
  constexpr int kSlots = 2000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // Every thread fills every slot, from different ends, growing as it goes.
      for (int i = 0; i < kSlots; ++i) array.put(t % 2 == 0 ? i : kSlots - 1 - i, at(t));
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(array.size(), kSlots);
  // Whichever thread wrote a slot last wins, so only non-null can be checked.
  for (int i = 0; i < kSlots; ++i) ASSERT_NE(load(array.get(i)), nullptr) << i;
}
