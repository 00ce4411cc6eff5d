#include <gtest/gtest.h>

#include <cstring>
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
