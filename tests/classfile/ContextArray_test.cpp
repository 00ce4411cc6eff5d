#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <map>
#include <memory>
#include <new>
#include <thread>
#include <utility>
#include <vector>

#include "classfile/Arena.h"
#include "classfile/Array.h"
#include "classfile/Attribute.h"

namespace {
using RUD::Array;
using RUD::Context;
using RUD::Exception;

// Exceptions made directly, with no pool behind them.
Exception* make(Context* c, const char* name) {
  Exception* e = new Exception(c);
  e->name = RUD::InternedName::stable(name);  // literals only
  return e;
}
}  // namespace

TEST(ContextArray, LookupsPastTheEndGiveThePlaceholder) {
  Context ctx;
  Array<Exception> a(&ctx);
  a.push(make(&ctx, "a"));
  EXPECT_EQ(&a[0], a.begin()[0]);
  EXPECT_EQ(&a[1], &Exception::Invalid);
  EXPECT_EQ(a[1].name, "");
}

TEST(ContextArray, InvalidateEraseAndClear) {
  Context ctx;
  Array<Exception> a(&ctx);
  for (const char* n : {"a", "b", "c"}) {
    a.push(make(&ctx, n));
  }
  a.invalidate(1);
  EXPECT_EQ(a.size(), 3);
  EXPECT_EQ(&a[1], &Exception::Invalid);
  a.invalidate(1);  // a placeholder slot stays as it is
  a.invalidate(7);  // out of range: nothing
  auto next = a.erase(a.begin());
  EXPECT_EQ(a.size(), 2);
  EXPECT_EQ(*next, &Exception::Invalid);
  // clear never deletes the shared placeholder (AddressSanitizer would catch it).
  a.clear();
  EXPECT_TRUE(a.empty());
  EXPECT_EQ(Exception::Invalid.name, "");
}

TEST(ContextArray, TheFirstErrorWins) {
  Context ctx;
  RUD::Contextable element(&ctx);
  element.markError(true, "not an error");
  EXPECT_FALSE(element.hadError());
  element.markError(false, "first");
  element.markError(false, "second");
  EXPECT_TRUE(element.hadError());
  EXPECT_EQ(element.errorMessage(), "first");
  element.clearError();
  EXPECT_FALSE(element.hadError());
  element.markError(false, "third");
  EXPECT_EQ(ctx.message, "third");
}

namespace {
// A minimal element read as one u2.
struct Item : RUD::Contextable {
  explicit Item(Context* c) : Contextable(c) {}
  static Item Invalid;
  uint16_t value = 0;
};
Item Item::Invalid(nullptr);
RUD::ClassBytesStream& operator>>(RUD::ClassBytesStream& s, Item& i) {
  return s >> i.value;
}
}  // namespace

TEST(ContextArray, ReadingStopsAtAnElementCutShort) {
  RUD::ClassBytesStream s(std::vector<unsigned char>{0, 3, 0, 1, 0, 2, 0});
  Context ctx;
  Array<Item> a(&ctx);
  a.setTypedContext(&ctx);
  s >> a;
  EXPECT_TRUE(s.error);
  ASSERT_EQ(a.size(), 2);
  EXPECT_EQ(a[1].value, 2);
  EXPECT_EQ(a[0].context, &ctx);
}

TEST(ContextArray, ArenaBlocksStayDistinctAlignedAndIntactAcrossChunks) {
  RUD::Arena arena(64);
  struct Block {
    unsigned char* p;
    size_t size;
    unsigned char fill;
  };
  std::vector<Block> blocks;
  // Sizes below, at and well above a chunk, with every alignment the model uses.
  const size_t sizes[] = {1, 7, 8, 24, 63, 64, 65, 1000, 5000, 3};
  const size_t aligns[] = {1, 2, 4, 8, 16};
  for (int round = 0; round < 40; ++round) {
    size_t size = sizes[round % 10];
    size_t align = aligns[round % 5];
    auto* p = static_cast<unsigned char*>(arena.allocate(size, align));
    ASSERT_EQ(reinterpret_cast<uintptr_t>(p) % align, 0u) << "round " << round;
    auto fill = static_cast<unsigned char>(round + 1);
    std::memset(p, fill, size);
    blocks.push_back({p, size, fill});
  }
  for (const Block& b : blocks) {
    for (size_t i = 0; i < b.size; ++i) {
      ASSERT_EQ(b.p[i], b.fill) << "a later block overlapped block " << int(b.fill);
    }
  }
}

// The chunks of destroyed arenas are kept for the whole process: each test
// starts from none kept.
struct KeptChunksTest : ::testing::Test {
  void SetUp() override { RUD::Arena::releaseKept(); }
  void TearDown() override { RUD::Arena::releaseKept(); }
};

TEST_F(KeptChunksTest, TheNextArenaTakesTheChunkOfTheOneDestroyed) {
  unsigned char* first;
  {
    RUD::Arena a;
    first = static_cast<unsigned char*>(a.allocate(100, 8));
    EXPECT_EQ(RUD::Arena::keptBytes(), 0u);
  }
  EXPECT_GE(RUD::Arena::keptBytes(), 4096u);
  RUD::Arena b;
  EXPECT_EQ(b.allocate(100, 8), first);
  EXPECT_EQ(RUD::Arena::keptBytes(), 0u);
}

TEST_F(KeptChunksTest, ArenasAliveTogetherNeverShareAKeptChunk) {
  {
    RUD::Arena a;
    a.allocate(3000, 8);
  }
  ASSERT_GT(RUD::Arena::keptBytes(), 0u);
  RUD::Arena b;
  RUD::Arena c;
  auto* p = static_cast<unsigned char*>(b.allocate(3000, 8));
  auto* q = static_cast<unsigned char*>(c.allocate(3000, 8));
  std::memset(p, 0xB, 3000);
  std::memset(q, 0xC, 3000);
  for (size_t i = 0; i < 3000; ++i) {
    ASSERT_EQ(p[i], 0xB) << "byte " << i << " of one arena written through the other";
  }
}

TEST_F(KeptChunksTest, TheSmallestChunkThatFitsIsTakenAndTheNextDoublesFromIt) {
  // Arenas of one chunk each, destroyed in this order, so that the first
  // chunk that fits is never the smallest.
  const size_t kib[] = {512, 8, 100, 64};
  std::map<size_t, unsigned char*> chunkOf;  // by size in KiB
  {
    std::vector<std::unique_ptr<RUD::Arena>> arenas;
    for (size_t size : kib) {
      arenas.push_back(std::make_unique<RUD::Arena>(size * 1024));
      chunkOf[size] = static_cast<unsigned char*>(arenas.back()->allocate(16, 8));
    }
  }
  RUD::Arena d(20 * 1024);
  EXPECT_EQ(d.allocate(16, 8), chunkOf[64]) << "the smallest that fits";
  // The rest of the 64 KiB chunk serves the arena first.
  d.allocate(60 * 1024, 8);
  // Its next chunk doubles from the 64 KiB it took (not from the 20 KiB it
  // asked for): the 512 KiB chunk, not the 100 KiB one.
  EXPECT_EQ(d.allocate(8 * 1024, 8), chunkOf[512]);
  RUD::Arena e;
  EXPECT_EQ(e.allocate(16, 8), chunkOf[8]);
  EXPECT_EQ(RUD::Arena::keptBytes(), 100u * 1024);
}

TEST_F(KeptChunksTest, TheProcessKeepsNoMoreThanItsBound) {
  const size_t chunk = RUD::Arena::KEPT_CHUNK;
  const size_t small = 8 * 1024;
  struct Case {
    const char* what;
    size_t arenas;     // alive together, then destroyed
    size_t request;    // one allocation each
    size_t keptLeast;  // kept after them at least
    size_t keptMost;   // and at most
  } cases[] = {
      {"a chunk larger than one kept goes back", 1, chunk + 1, 0, 0},
      {"the largest chunk kept is kept", 1, chunk - 64, chunk - 64, chunk},
      {"chunks beyond the bytes bound go back", 2 * RUD::Arena::KEPT_BYTES / chunk + 2, chunk - 64,
       RUD::Arena::KEPT_BYTES / 2, RUD::Arena::KEPT_BYTES},
      {"chunks beyond the slots go back", 2 * RUD::Arena::KEPT_SLOTS, small - 64,
       RUD::Arena::KEPT_SLOTS * (small - 64), RUD::Arena::KEPT_SLOTS * small},
  };
  for (const Case& k : cases) {
    RUD::Arena::releaseKept();
    {
      std::vector<std::unique_ptr<RUD::Arena>> arenas;
      for (size_t i = 0; i < k.arenas; ++i) {
        arenas.push_back(std::make_unique<RUD::Arena>(64));
        arenas.back()->allocate(k.request, 8);
      }
    }
    EXPECT_GE(RUD::Arena::keptBytes(), k.keptLeast) << k.what;
    EXPECT_LE(RUD::Arena::keptBytes(), k.keptMost) << k.what;
  }
}

TEST_F(KeptChunksTest, ThreadsMakingAndDestroyingArenasAtOnceEachGetTheirOwnMemory) {
  // Every thread fills what it got with its own byte and checks it before
  // the arena goes: a chunk handed to two arenas at once shows as a byte of
  // another thread. Memory kept never passes the bound.
  constexpr int THREADS = 6;
  std::atomic<int> overwritten{0};
  std::atomic<bool> overBound{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < THREADS; ++t) {
    threads.emplace_back([t, &overwritten, &overBound] {
      const unsigned char mark = static_cast<unsigned char>(t + 1);
      for (int round = 0; round < 200; ++round) {
        RUD::Arena a(1024u << (round % 8));
        std::vector<std::pair<unsigned char*, size_t>> blocks;
        for (size_t size = 512; size <= (16u << (round % 5)) * 1024; size *= 2) {
          auto* p = static_cast<unsigned char*>(a.allocate(size, 8));
          std::memset(p, mark, size);
          blocks.emplace_back(p, size);
        }
        std::this_thread::yield();
        for (const auto& [p, size] : blocks) {
          if (std::count(p, p + size, mark) != static_cast<long>(size)) {
            ++overwritten;
          }
        }
        if (RUD::Arena::keptBytes() > RUD::Arena::KEPT_BYTES) {
          overBound = true;
        }
      }
    });
  }
  for (auto& thread : threads) {
    thread.join();
  }
  EXPECT_EQ(overwritten.load(), 0);
  EXPECT_FALSE(overBound.load());
  EXPECT_GT(RUD::Arena::keptBytes(), 0u);
  RUD::Arena::releaseKept();
  EXPECT_EQ(RUD::Arena::keptBytes(), 0u);
}

TEST_F(KeptChunksTest, ReleasingGivesEveryKeptChunkBack) {
  // Leak detection sees a chunk dropped from the list without being freed.
  {
    RUD::Arena a(64);
    for (size_t size = 1024; size <= 256 * 1024; size *= 2) {
      a.allocate(size, 8);
    }
  }
  EXPECT_GT(RUD::Arena::keptBytes(), 256u * 1024);
  RUD::Arena::releaseKept();
  EXPECT_EQ(RUD::Arena::keptBytes(), 0u);
  RUD::Arena b;
  auto* p = static_cast<unsigned char*>(b.allocate(100, 8));
  std::memset(p, 1, 100);
}

TEST_F(KeptChunksTest, AHeapThatCannotGiveAChunkFirstTakesTheKeptOnesBack) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizer's allocator stops the process on a request it cannot meet";
#else
  {
    RUD::Arena a;
    a.allocate(100, 8);
  }
  ASSERT_GT(RUD::Arena::keptBytes(), 0u);
  RUD::Arena b;
  EXPECT_THROW(b.allocate(size_t(1) << 46, 8), std::bad_alloc);
  EXPECT_EQ(RUD::Arena::keptBytes(), 0u);
  // The arena stays usable.
  auto* p = static_cast<unsigned char*>(b.allocate(100, 8));
  std::memset(p, 1, 100);
#endif
}

TEST(ContextArray, ListsGrowInTheClassMemoryAndWithoutOne) {
  // With a context the list's storage comes from its class's memory, which
  // gives nothing back on growth; without one, from the heap.
  for (bool withContext : {true, false}) {
    Context ctx;
    Array<Exception> a(withContext ? &ctx : nullptr);
    const int n = 300;
    for (int i = 0; i < n; ++i) {
      a.push(make(&ctx, i % 2 == 0 ? "even" : "odd"));
    }
    a.invalidate(0);
    a.compact();
    ASSERT_EQ(a.size(), n - 1) << withContext;
    EXPECT_EQ(a[0].name, "odd");
    EXPECT_EQ(a[n - 2].name, "odd");
    a.erase(a.begin());
    EXPECT_EQ(a[0].name, "even");
  }
}
