// The written classes' buffers a hook call gives back and the next one
// writes into: reuse, the bound, threads, release.

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "jvm/ClassBytes.h"

namespace {

using Buffer = std::vector<Zor::ClassBytes::u8>;

// The spares belong to the process and are reached through static calls, so a buffer left by one
// test could be handed to the next. They are therefore emptied on both sides of each test.
class ClassBytesSparesTest : public ::testing::Test {
 protected:
  void SetUp() override { Zor::ClassBytes::releaseSpares(); }
  void TearDown() override { Zor::ClassBytes::releaseSpares(); }

  // A hook call that took the written buffer over and ended.
  static void hookCallEnds(Buffer&& written) {
    // Starts with no class behind it, since only the buffer matters here. The move assignment
    // makes the object hold the written buffer, and leaving the function destroys the object,
    // which is when the buffer goes back to the spares.
    Zor::ClassBytes bytes(nullptr, 0, nullptr, nullptr, nullptr);
    bytes = std::move(written);
  }
  // A class of `size` bytes written into a new buffer of exactly that room.
  static Buffer written(size_t size) {
    Buffer buffer;
    // Reserving first means the fill below needs no second allocation and leaves no room beyond
    // `size`. The tests compare spareBytes() and capacity() with exact numbers, so spare room
    // would break their sums.
    buffer.reserve(size);
    buffer.assign(size, 0x5a);
    return buffer;
  }
};

TEST_F(ClassBytesSparesTest, TheNextCallWritesIntoTheBufferTheLastOneGaveBack) {
  // Each way a written buffer's use ends.
  struct Case {
    const char* what;
    void (*end)(Buffer&&);
  } cases[] = {
      {"the hook call ends", [](Buffer&& buffer) { hookCallEnds(std::move(buffer)); }},
      {"its text is asked for",
       [](Buffer&& buffer) {
         Zor::ClassBytes bytes(nullptr, 0, nullptr, nullptr, nullptr);
         bytes = std::move(buffer);
         // Reading the text must return all the bytes and also give up the buffer. The next check
         // runs while `bytes` is still alive, so its destructor cannot be what gave the buffer
         // back.
         EXPECT_EQ(bytes.asString(), std::string(10000, 0x5a));
         EXPECT_GT(Zor::ClassBytes::spareBytes(), 0u) << "given back before the call ends";
       }},
      {"another replacement supersedes it",
       [](Buffer&& buffer) {
         Zor::ClassBytes bytes(nullptr, 0, nullptr, nullptr, nullptr);
         bytes = std::move(buffer);
         bytes = std::string("other");
         EXPECT_GT(Zor::ClassBytes::spareBytes(), 0u) << "given back before the call ends";
       }},
  };
  for (const Case& c : cases) {
    Zor::ClassBytes::releaseSpares();
    Buffer first = written(10000);
    // Moving a vector keeps its allocation, so this address identifies the buffer through every
    // hand-over. It is only compared, never read through.
    const auto* memory = first.data();
    c.end(std::move(first));
    EXPECT_EQ(Zor::ClassBytes::spareBytes(), 10000u) << c.what;

    // Asks for less than the spare's 10000 bytes, so the spare fits although the sizes differ.
    Buffer next = Zor::ClassBytes::writtenBuffer(4000);
    EXPECT_EQ(next.data(), memory) << c.what;
    EXPECT_TRUE(next.empty()) << c.what << ": a spare is handed out with nothing in it";
    EXPECT_EQ(Zor::ClassBytes::spareBytes(), 0u) << c.what << ": a buffer taken is no longer spare";
    // Nothing spare now: the next one is new, with room for what was asked.
    Buffer other = Zor::ClassBytes::writtenBuffer(4000);
    // `next` must still be alive here: it holds the old memory, so the heap cannot return that
    // address for a new buffer.
    EXPECT_NE(other.data(), memory) << c.what;
    EXPECT_GE(other.capacity(), 4000u) << c.what;
  }
}

TEST_F(ClassBytesSparesTest, TheSmallestSpareThatFitsIsTaken) {
  std::vector<const Zor::ClassBytes::u8*> memoryOf;
  // The order matters: 32000 is given back before 16000, so taking the first spare that fits 12000
  // would pick the wrong one.
  for (size_t size : {8000, 32000, 16000}) {
    Buffer buffer = written(size);
    memoryOf.push_back(buffer.data());
    hookCallEnds(std::move(buffer));
  }
  // Asked, in turn: what each fits, smallest first; none fits the last.
  struct Case {
    // With 8000, 32000 and 16000 spare, the first ask for 12000 takes 16000. The second must take
    // 32000, because 8000 is too small. The first ask for 100 takes 8000, and the last finds
    // nothing spare.
    size_t size;
    int taken;  // index in memoryOf, -1 for a new buffer
  } cases[] = {{12000, 2}, {12000, 1}, {100, 0}, {100, -1}};
  // Keeps each buffer alive to the end. A freed one could have its address reused by the heap, and
  // the check for a new buffer would then fail by chance.
  std::vector<Buffer> held;
  for (const Case& c : cases) {
    held.push_back(Zor::ClassBytes::writtenBuffer(c.size));
    EXPECT_GE(held.back().capacity(), c.size);
    if (c.taken >= 0) {
      EXPECT_EQ(held.back().data(), memoryOf[c.taken]) << c.size;
    } else {
      for (const auto* memory : memoryOf) EXPECT_NE(held.back().data(), memory);
    }
  }
}

TEST_F(ClassBytesSparesTest, TheProcessKeepsNoMoreThanItsBound) {
  const size_t bound = Zor::ClassBytes::SPARE_BYTES;
  // Most rows are written in terms of these limits, but the last one gives back five buffers and
  // expects four to stay, so it holds only for four slots.
  const size_t slots = Zor::ClassBytes::SPARE_SLOTS;
  struct Case {
    const char* what;
    std::vector<size_t> sizes;  // given back in this order
    // Both limits are equal in every row below, so together the two checks demand an exact total.
    size_t keptLeast;
    size_t keptMost;
  } cases[] = {
      {"a buffer larger than the bound is freed, the spares stay", {1000, bound + 1}, 1000, 1000},
      {"one buffer of the whole bound is kept", {bound}, bound, bound},
      {"buffers beyond the slots are freed", std::vector<size_t>(slots + 3, 1000), slots * 1000,
       slots * 1000},
      {"a larger buffer pushes smaller ones out",
       {bound / 4, bound / 4, bound / 4, bound / 2 + 1000},
       bound / 4 + bound / 2 + 1000,
       bound / 4 + bound / 2 + 1000},
      {"a smaller buffer does not push larger ones out",
       {bound / 2, bound / 2 - 1000, 2000},
       bound - 1000,
       bound - 1000},
      {"a larger buffer takes a full list's smallest slot", {9000, 5000, 7000, 8000, 6000}, 30000, 30000},
  };
  for (const Case& c : cases) {
    Zor::ClassBytes::releaseSpares();
    // In the row that pushes smaller ones out, three quarters of the bound are held when bound / 2
    // + 1000 arrives. Dropping one quarter still leaves 1000 too many, so a second goes and one
    // quarter stays beside the newcomer. In the row after it, 2000 more would pass the bound by
    // 1000, and being the smallest it is the one freed.
    for (size_t size : c.sizes) hookCallEnds(written(size));
    EXPECT_GE(Zor::ClassBytes::spareBytes(), c.keptLeast) << c.what;
    EXPECT_LE(Zor::ClassBytes::spareBytes(), c.keptMost) << c.what;
  }
  // The last case kept 9000, 7000, 8000 and 6000: 5000 was pushed out.
  Buffer taken = Zor::ClassBytes::writtenBuffer(5000);
  // 6000 is the smallest kept buffer that holds 5000 bytes. Had the 5000 one survived, it would
  // have been taken instead.
  EXPECT_EQ(taken.capacity(), 6000u);
}

TEST_F(ClassBytesSparesTest, ThreadsWritingAtOnceEachGetTheirOwnBuffer) {
  constexpr int kThreads = 6;
  constexpr int kRounds = 3000;
  std::atomic<int> clobbered{0};
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // `t` is captured by value because the loop changes it. The rest is captured by reference and
    // outlives the threads, which are joined below.
    threads.emplace_back([&, t] {
      // Holds every thread until all have been started, so that their rounds overlap.
      while (!go.load()) {
      }
      for (int round = 0; round < kRounds; ++round) {
        // Sizes run from 1000 to 9999 and differ by thread and round, so spares of many sizes
        // change hands.
        const size_t size = 1000 + static_cast<size_t>((round * 7 + t * 131) % 9000);
        Buffer buffer = Zor::ClassBytes::writtenBuffer(size);
        if (!buffer.empty() || buffer.capacity() < size) clobbered.fetch_add(1);
        // Each thread fills with its own value, 1 to 6. Yielding before the read gives another
        // thread time to write into the same memory if it was handed out twice.
        buffer.assign(size, static_cast<Zor::ClassBytes::u8>(t + 1));
        std::this_thread::yield();
        for (Zor::ClassBytes::u8 byte : buffer) {
          if (byte != t + 1) {
            clobbered.fetch_add(1);
            break;
          }
        }
        hookCallEnds(std::move(buffer));
      }
    });
  }
  go.store(true);
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(clobbered.load(), 0);
  // Read after the joins, when no thread can still be giving a buffer back.
  EXPECT_LE(Zor::ClassBytes::spareBytes(), Zor::ClassBytes::SPARE_BYTES);
}

TEST_F(ClassBytesSparesTest, ReleasingFreesEverySpare) {
  std::vector<const Zor::ClassBytes::u8*> memoryOf;
  for (size_t size : {3000, 4000}) {
    Buffer buffer = written(size);
    memoryOf.push_back(buffer.data());
    hookCallEnds(std::move(buffer));
  }
  // Without spares at this point, the zero expected after the release would prove nothing.
  ASSERT_GT(Zor::ClassBytes::spareBytes(), 0u);
  Zor::ClassBytes::releaseSpares();
  EXPECT_EQ(Zor::ClassBytes::spareBytes(), 0u);
  // Held so the heap cannot hand the same memory back to the second ask.
  Buffer first = Zor::ClassBytes::writtenBuffer(100);
  Buffer second = Zor::ClassBytes::writtenBuffer(100);
  EXPECT_EQ(Zor::ClassBytes::spareBytes(), 0u);
  EXPECT_GE(first.capacity(), 100u);
  // The released buffers had room for 3000 and 4000 bytes, so a capacity below 3000 shows that
  // neither was kept and handed out.
  EXPECT_LT(first.capacity(), 3000u) << "a new buffer, sized to the ask";
  EXPECT_LT(second.capacity(), 3000u);
}

}  // namespace
